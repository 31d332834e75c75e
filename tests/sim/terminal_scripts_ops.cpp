// Operation scripts of the simulated terminal.
#include "sim/terminal_scripts_ops.hpp"

namespace sim::ops {

namespace {

// Taken from the dialogue scripts, so frames built here and there carry the same version.
constexpr uint8_t kVersion = dialogue::kTerminalVersion;
constexpr uint8_t kCmdHostRequest = 0x06;
constexpr uint8_t kCmdPinBuffer = 0x68;
constexpr uint8_t kCmdCardRemoval = 0x69;
constexpr uint8_t kCmdWalletOrder = 0x94;
constexpr uint8_t kCmdPing = 0x70;
constexpr uint8_t kCmdEcho = 0x80;

}  // namespace

// Any code but "000" gives the text "Declined". Extras go behind the four standard elements and do
// not replace them.
Elements ReplyElements(const std::string& code, Elements extra) {
  Elements e = {{"DB27", code},
                {"D603", code == "000" ? "Approved" : "Declined"},
                {"DB0B", kReplyTraceNo},
                {"D701", kReplyVersion}};
  for (auto& x : extra) e.push_back(std::move(x));
  return e;
}

Script OneReply(uint8_t command, Elements reply) {
  Script s;
  s.steps.push_back(Expect(command, Reply::Ack));
  s.steps.push_back(SendFrame(Frame(kVersion, command, std::move(reply)), Await::Ack));
  return s;
}

// HostRequest puts its fixed DD01 amount of 15.00 into the request whatever the command, so an
// echo carries it too.
Script WithHostRequest(uint8_t command, const std::string& operation, Elements reply) {
  return dialogue::ServedDialogue(command, {dialogue::HostRequest(operation, {}, kCmdHostRequest)},
                                  Frame(kVersion, command, std::move(reply)));
}

Script ReplyInParts(uint8_t command, const std::vector<Elements>& parts, Elements closing) {
  std::vector<FrameSpec> frames;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Parts are numbered from 1: two parts go out as PART1 and PART2, then the closing frame
    // without D001. With no parts only the closing frame is sent.
    frames.push_back(dialogue::ReplyFrame(command, "PART" + std::to_string(i + 1), parts[i]));
  }
  frames.push_back(dialogue::ReplyFrame(command, "", std::move(closing)));
  return dialogue::ReplyInFrames(command, frames);
}

// Works like SaleWithWalletOrder for any command, with every status frame acknowledged. The count
// must match what the bridge sends, because the answer has the same command: statusFrames = 2
// expects three 0x94 frames.
Script WithWalletOrder(uint8_t command, int statusFrames, Elements reply,
                       const std::string& version) {
  Script s;
  s.steps.push_back(Expect(command, Reply::Ack));
  s.steps.push_back(SendFrame(dialogue::WalletOrder("EWCHECK", version), Await::Ack));
  for (int i = 0; i < statusFrames; ++i) s.steps.push_back(Expect(kCmdWalletOrder, Reply::Ack));
  s.steps.push_back(Expect(kCmdWalletOrder, Reply::Ack));  // the answer of the order
  s.steps.push_back(SendFrame(Frame(kVersion, command, std::move(reply)), Await::Ack));
  return s;
}

// The terminal makes two requests of its own before the final reply, PIN buffer first and card
// removal second. Each must be answered with a frame of its own command before the script moves
// on.
Script WithPinBufferAndCardRemoval(uint8_t command, Elements reply) {
  Script s;
  s.steps.push_back(Expect(command, Reply::Ack));
  s.steps.push_back(SendFrame(
      Frame(kVersion, kCmdPinBuffer, {{"E007", "16"}, {"E008", kPinBuffer}, {"E009", "08"}}),
      Await::Ack));
  s.steps.push_back(Expect(kCmdPinBuffer, Reply::Ack));
  s.steps.push_back(SendFrame(Frame(kVersion, kCmdCardRemoval, {}), Await::Ack));
  s.steps.push_back(Expect(kCmdCardRemoval, Reply::Ack));
  s.steps.push_back(SendFrame(Frame(kVersion, command, std::move(reply)), Await::Ack));
  return s;
}

Script PingReply(const std::string& serial) {
  Script s;
  s.steps.push_back(Expect(kCmdPing, Reply::Ack));
  // No ACK is awaited for this reply, so a script that continues after it, as PingThenEcho does,
  // goes straight to its next step.
  s.steps.push_back(
      SendFrame(Frame(kVersion, kCmdPing, {{"DB27", "000"}, {"DBA6", serial}}), Await::None));
  return s;
}

// Both exchanges form one script, so the ping has to come first. Its two steps are followed by the
// four of the echo: expect 0x80, send the host request, expect its answer, send the final reply.
Script PingThenEcho(const std::string& serial) {
  Script s = PingReply(serial);
  Script echo = WithHostRequest(kCmdEcho, "ECHO", ReplyElements());
  for (auto& step : echo.steps) s.steps.push_back(std::move(step));
  return s;
}

}  // namespace sim::ops
