// Scripts of the simulated terminal for whole dialogues: a sale that asks the host through the
// bridge, a settlement reply in parts, a withdrawn part, PIN buffer and card-removal requests,
// ECR frames and wallet orders whose status frames the terminal acknowledges or refuses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/terminal_sim.hpp"

namespace sim::dialogue {

using Elements = std::vector<std::pair<std::string, std::string>>;

inline constexpr uint8_t kTerminalVersion = 1;

// The terminal's facts it reports with a host request (D602, D609, D700, D701, DBA6).
Elements TerminalFacts();

// The terminal's host request (command 0x06 unless given) naming the host operation in DBA7.
FrameSpec HostRequest(const std::string& operation, Elements extra = {}, uint8_t command = 0x06);
// A frame of the request's command: a part when `subCmd` is not empty, else the final reply
// (without D001).
FrameSpec ReplyFrame(uint8_t command, const std::string& subCmd, Elements elements);

// The bridge's request is acknowledged; then each of `requests` is sent (awaiting the bridge's
// ACK) and its answer of the same command expected and acknowledged; then the final reply.
Script ServedDialogue(uint8_t requestCommand, const std::vector<FrameSpec>& requests,
                      const FrameSpec& finalReply);
// A sale (0x01) whose terminal sends one host request, then the approved reply.
Script SaleWithHostRequest(const std::string& operation = "SALE", Elements extra = {});
// The request acknowledged, then the frames sent one after the other (each awaiting ACK),
// none of them answered.
Script ReplyInFrames(uint8_t requestCommand, const std::vector<FrameSpec>& frames);

// The wallet order frame (0x94): order data, step `step` ("EWCHECK"...), terminal version.
FrameSpec WalletOrder(const std::string& step, const std::string& version, Elements extra = {});
// A sale whose terminal sends a wallet order and answers its status frames with `statusReplies`
// (one per frame, in order); unless `answered` is false the bridge's answer of the order is
// then expected (and acknowledged) and the final reply sent.
Script SaleWithWalletOrder(const FrameSpec& order, const std::vector<Reply>& statusReplies,
                           bool answered = true);

}  // namespace sim::dialogue
