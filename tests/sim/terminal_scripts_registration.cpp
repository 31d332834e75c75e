// Registration scripts of the simulated terminal.
#include "sim/terminal_scripts_registration.hpp"

namespace sim::reg {

namespace {
constexpr uint8_t kVersion = dialogue::kTerminalVersion;

// The request is taken and acknowledged before one frame with the same command goes back. Awaiting
// the ACK makes the script fail if the bridge refuses the answer.
Script Answer(uint8_t command, Elements reply) {
  Script s;
  s.steps.push_back(Expect(command, Reply::Ack));
  s.steps.push_back(SendFrame(Frame(kVersion, command, std::move(reply)), Await::Ack));
  return s;
}
}  // namespace

Script PingWithFacts() {
  return Answer(kCmdPing, {{"DB27", "000"},
                           {"D602", kModel},
                           {"D609", kFirmware},
                           {"D700", kAppName},
                           {"D701", kAppVersion},
                           {"DBA6", kSerial}});
}

Script InitReply(uint8_t command, const std::string& code, const std::string& serial) {
  Elements e = {{"DB27", code}};
  // An empty serial leaves DBA6 out altogether instead of sending it with no value.
  if (!serial.empty()) e.emplace_back("DBA6", serial);
  return Answer(command, std::move(e));
}

Script TokenSyncReply(Elements elements) { return Answer(kCmdTokenSync, std::move(elements)); }

// Steps of b follow those of a. The result keeps a's loop flag, and b's is dropped.
Script Then(Script a, const Script& b) {
  for (const auto& step : b.steps) a.steps.push_back(step);
  return a;
}

Script NormalRegistration() {
  Script s = Then(PingWithFacts(), InitReply(kCmdInit, "000"));
  // Each OneReply takes one request, so the two key downloads need two of them.
  s = Then(std::move(s), ops::OneReply(kCmdWorkingKey, ops::ReplyElements()));
  s = Then(std::move(s), ops::OneReply(kCmdWorkingKey, ops::ReplyElements()));
  return Then(std::move(s), ops::OneReply(kCmdReboot, ops::ReplyElements()));
}

}  // namespace sim::reg
