// Scripts of the simulated terminal for the bridge's operations, one per command family: one
// reply, a host request to forward, a reply in parts, a wallet order, the kiosk PIN-buffer and
// card-removal requests, and the PING answer with the terminal's serial.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/terminal_scripts_dialogue.hpp"
#include "sim/terminal_sim.hpp"

namespace sim::ops {

using Elements = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kReplyTraceNo = "000042";
inline constexpr const char* kReplyVersion = "281";  // D701, an internal tag
inline constexpr const char* kPinBuffer = "9F1A2B3C4D5E6F70";

// A final reply: DB27 `code`, D603, DB0B and the internal D701 (left out of outside results).
Elements ReplyElements(const std::string& code = "000", Elements extra = {});

// The request of `command` is acknowledged and answered with one final frame.
Script OneReply(uint8_t command, Elements reply);
// The request is acknowledged; the terminal sends a host request (0x06) naming `operation`,
// expects the bridge's answer, then sends the final frame.
Script WithHostRequest(uint8_t command, const std::string& operation, Elements reply);
// The reply in `parts` frames with D001 "PART<n>", then the closing frame with an empty D001.
Script ReplyInParts(uint8_t command, const std::vector<Elements>& parts, Elements closing);
// The request is acknowledged; the terminal raises a wallet order (0x94, version `version`),
// acknowledges `statusFrames` status frames, expects the bridge's answer, then replies.
Script WithWalletOrder(uint8_t command, int statusFrames, Elements reply,
                       const std::string& version = "281");
// The request is acknowledged; the terminal reports its PIN buffer (0x68) and then that the
// card may be removed (0x69), each answered by the bridge, then replies.
Script WithPinBufferAndCardRemoval(uint8_t command, Elements reply);
// PING (0x70) answered with the terminal's serial in DBA6. The bridge closes a probed port
// right after its ACK and may drop the unread byte when it opens the port again, so the
// answer waits for no acknowledgement.
Script PingReply(const std::string& serial);
// PING answered with `serial`, then the echo test (0x80) with one host request ("ECHO").
Script PingThenEcho(const std::string& serial);

}  // namespace sim::ops
