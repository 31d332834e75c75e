// Fuzzes the parser of received terminal frames, and everything a parsed frame goes through
// next: displays, the result map, the debug dump and the frame writer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "cvnlib/data_element.hpp"
#include "cvnlib/frame.hpp"
#include "cvnlib/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    cvnlib::SetGlLibRunMode("DEV");  // the debug lines run too
    return true;
  }();
  (void)quiet;
  cvnlib::DataElementList list;
  list.EcrVersion = 1;
  if (cvnlib::CvnFullEcrParse(nullptr, std::span<const uint8_t>(data, size), list)) return 0;
  cvnlib::StringMap m;
  list.GetJSON(m);
  list.GetJSONOutside(m);
  (void)list.ShowTagsText("F");
  // Every parsed element has a two-byte tag and at most 255 bytes: it must encode again.
  for (const auto& e : list.Elements) {
    cvnlib::Bytes tlv;
    if (e.GetTlvHex(tlv) || tlv.size() != 3 + e.Raw.size()) __builtin_trap();
  }
  cvnlib::Bytes again = list.GetECRRawBytes();
  cvnlib::DataElementList back;
  back.EcrVersion = 1;
  if (!again.empty() && (cvnlib::CvnFullEcrParse(nullptr, again, back) ||
                         back.Elements.size() != list.Elements.size())) {
    __builtin_trap();
  }
  return 0;
}
