// Forwarding routes of the simulated host.
#include "sim/host_sim_forwarding.hpp"

#include <atomic>
#include <memory>

#include "cvnlib/data_element.hpp"
#include "cvnlib/format.hpp"
#include "cvnlib/frame.hpp"
#include "sim/host_sim.hpp"

namespace sim {

// The list is a function-local static, built on the first call, so the returned reference stays
// valid for later callers.
const std::vector<std::string>& ForwardingPaths() {
  static const std::vector<std::string> paths = {
      "/v1/echo_test",  "/v1/download_key",  "/v1/sale",
      "/v1/void",       "/v1/refund",        "/v1/cashback",
      "/v1/settlement", "/v1/preauth",       "/v1/preauth_completion",
      "/v1/reversal",   "/v1/preauth_cancel"};
  return paths;
}

// Copies the view into a Bytes value first, because the %X formatting is given bytes here, not
// text.
std::string HexOf(std::string_view bytes) {
  return cvnlib::Format("%X", cvnlib::Bytes(bytes.begin(), bytes.end()));
}

// Elements are added in the order given, and the result is the hex of the whole raw frame, not
// just of its elements.
std::string EcrFrameHex(uint8_t klass, uint8_t command,
                        const std::vector<std::pair<std::string, std::string>>& elements) {
  cvnlib::DataElementList m;
  m.EcrVersion = 1;
  m.EcrClass = klass;
  m.EcrCommand = command;
  for (const auto& [tag, value] : elements) m.AddStringElement(tag, value);
  return cvnlib::Format("%X", m.GetECRRawBytes());
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decoding stops at the first pair that holds a non-hex character and keeps what came before:
// "41zz42" gives the single byte 0x41. An odd last digit is dropped, so "4A5" gives 0x4A.
cvnlib::Bytes FromHex(std::string_view text) {
  cvnlib::Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

void AddForwardingRoutes(HostSim& host) {
  // One counter is shared by all the handlers, which keep it alive after this function returns.
  // The ids form one sequence across paths: a sale followed by an ECR request gets "H-1" and then
  // "E-2". It is atomic so that handlers running at the same time still draw different numbers.
  auto counter = std::make_shared<std::atomic<int>>(0);
  for (const auto& path : ForwardingPaths()) {
    host.Route(path, [path, counter](const HostRequest&, HostSim&) {
      const int n = ++*counter;
      return HostReply::Sealed({{"DB98", HexOf(path + " reply")},
                                {"_id", "H-" + std::to_string(n)},
                                {"resp_code", "000"},
                                {"resp_msg", "Approved"}});
    });
  }
  host.Route("/v1/ecr", [counter](const HostRequest& r, HostSim&) {
    // The number is drawn before the frame is parsed, so a refused frame uses one up too.
    const int n = ++*counter;
    std::string hex;
    // A body that did not open, or has no text "ecr_data", leaves hex empty, and the parser is
    // then given zero bytes.
    if (r.opened.is_object() && r.opened.contains("ecr_data") && r.opened["ecr_data"].is_string())
      hex = r.opened["ecr_data"].get<std::string>();
    cvnlib::DataElementList request;
    const cvnlib::Bytes raw = FromHex(hex);
    // A true result means the parse failed.
    if (cvnlib::CvnFullEcrParse(nullptr, raw, request)) {
      return HostReply::Ng({{"code", "B13"}, {"body", "ISO Decode error"}});
    }
    return HostReply::Sealed({{"_id", "E-" + std::to_string(n)},
                              {"ecr_data", EcrFrameHex(request.EcrClass, request.EcrCommand,
                                                       {{"DB27", "000"}, {"D603", "Approved"}})}});
  });
}

}  // namespace sim
