// Dialogue scripts of the simulated terminal.
#include "sim/terminal_scripts_dialogue.hpp"

namespace sim::dialogue {

namespace {

constexpr uint8_t kCmdSale = 0x01;
constexpr uint8_t kCmdWalletOrder = 0x94;

// Closes the sale scripts in this file; the amount is the one HostRequest asks for.
FrameSpec Approved(uint8_t command) {
  return Frame(kTerminalVersion, command,
               {{"DB27", "000"}, {"D603", "Approved"}, {"DD01", "15.00"}});
}

}  // namespace

Elements TerminalFacts() {
  return {{"D602", "Q80"},
          {"D609", "FW-9.1"},
          {"D700", "CVNAPP"},
          {"D701", "281"},
          {"DBA6", "RDR-0001"}};
}

// Extras are appended, not merged: an extra DD01 becomes a second entry after the 15.00 one, and
// does not replace it.
FrameSpec HostRequest(const std::string& operation, Elements extra, uint8_t command) {
  Elements e = {{"DBA7", operation}, {"DD01", "15.00"}};
  for (auto& f : TerminalFacts()) e.push_back(std::move(f));
  for (auto& x : extra) e.push_back(std::move(x));
  return Frame(kTerminalVersion, command, std::move(e));
}

FrameSpec ReplyFrame(uint8_t command, const std::string& subCmd, Elements elements) {
  if (!subCmd.empty()) elements.insert(elements.begin(), {"D001", subCmd});
  return Frame(kTerminalVersion, command, std::move(elements));
}

// Every request adds two steps between the opening Expect and the final reply. One 0x06 request
// within a sale gives four: expect 0x01, send 0x06, expect 0x06, send 0x01.
Script ServedDialogue(uint8_t requestCommand, const std::vector<FrameSpec>& requests,
                      const FrameSpec& finalReply) {
  Script s;
  s.steps.push_back(Expect(requestCommand, Reply::Ack));
  for (const auto& r : requests) {
    s.steps.push_back(SendFrame(r, Await::Ack));
    // The answer is matched by the request's own command, so one dialogue may mix requests of
    // different commands.
    s.steps.push_back(Expect(r.command, Reply::Ack));
  }
  s.steps.push_back(SendFrame(finalReply, Await::Ack));
  return s;
}

Script SaleWithHostRequest(const std::string& operation, Elements extra) {
  return ServedDialogue(kCmdSale, {HostRequest(operation, std::move(extra))}, Approved(kCmdSale));
}

Script ReplyInFrames(uint8_t requestCommand, const std::vector<FrameSpec>& frames) {
  Script s;
  s.steps.push_back(Expect(requestCommand, Reply::Ack));
  // No closing frame is added here, so the caller's list has to contain it, in its place at the
  // end.
  for (const auto& f : frames) s.steps.push_back(SendFrame(f, Await::Ack));
  return s;
}

FrameSpec WalletOrder(const std::string& step, const std::string& version, Elements extra) {
  Elements e = {{"DBA7", step},       {"DB81", "CV-W1"},  {"DB2B", "Test merchant"},
                {"DB29", "13100101"}, {"DB2A", "M0001"},  {"DD01", "1500.00"},
                {"DD16", "60"},       {"DD17", "000000"}, {"DD18", "2026-12-21"},
                {"DBA6", "RDR-0001"}, {"D602", "Q80"},    {"D700", "CVNAPP"}};
  // An empty version leaves D701 out altogether; no empty element is sent.
  if (!version.empty()) e.push_back({"D701", version});
  for (auto& x : extra) e.push_back(std::move(x));
  // An Elements pair holds just a tag and a value, so the element that needs a form of its own is
  // added to the finished spec, behind the extras.
  FrameSpec f = Frame(kTerminalVersion, kCmdWalletOrder, std::move(e));
  // The trace number as the terminal packs it: BCD without the amount factor.
  f.elements.push_back({"DB0B", "000123", ElementSpec::Form::Hex});
  return f;
}

Script SaleWithWalletOrder(const FrameSpec& order, const std::vector<Reply>& statusReplies,
                           bool answered) {
  Script s;
  s.steps.push_back(Expect(kCmdSale, Reply::Ack));
  s.steps.push_back(SendFrame(order, Await::Ack));
  // Status frames and the answer share command 0x94 and are told apart by position alone. With two
  // status replies and an answer, three 0x94 frames are expected and the third counts as the
  // answer, so the list must match the number of status frames the bridge sends.
  for (Reply r : statusReplies) s.steps.push_back(Expect(kCmdWalletOrder, r));
  // Without an answer the script ends after the last status reply, and the sale gets no final
  // reply.
  if (answered) {
    s.steps.push_back(Expect(kCmdWalletOrder, Reply::Ack));
    s.steps.push_back(SendFrame(Approved(kCmdSale), Await::Ack));
  }
  return s;
}

}  // namespace sim::dialogue
