// Fuzzes the lenient TLV reader and the displays of every data type (BLOCK values nest), and
// feeds the element values to the text encoders and number readers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cvnlib/data_element.hpp"
#include "cvnlib/frame.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/tag_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    cvnlib::SetGlLibRunMode("DEV");
    return true;
  }();
  (void)quiet;
  cvnlib::DataElementList list;
  cvnlib::ByteReader r(std::span<const uint8_t>(data, size));
  (void)cvnlib::TlvParse(r, list);
  if (r.remaining() != 0) __builtin_trap();  // the reader always consumes its input

  cvnlib::StringMap m;
  list.GetJSON(m);
  (void)list.HasSecretElement();
  // What was read encodes back to the bytes it was read from.
  cvnlib::Bytes tlv = list.GetTagValues();
  if (tlv.size() > size || !std::equal(tlv.begin(), tlv.end(), data)) __builtin_trap();

  cvnlib::DataElementList built;
  for (const auto& e : list.Elements) {
    // The same bytes under every type of the table.
    for (const char* tag : {"DB04", "D781", "DB0B", "DB28", "DB2B", "D690", "DB0C", "DB0D", "D680",
                            "DB86", "DB27", "ABCD"}) {
      cvnlib::DataElement d = e;
      d.Tag = tag;
      (void)d.DisplayValue();
    }
    const std::string text = e.Value;
    (void)built.AddDynamicElement(e.Tag, text);
    (void)built.AddBcdFromString("DB04", text);
    cvnlib::DataElementList limited;
    limited.AddStrByteLimit("BB04", text, 7);
    limited.AddStrByteSplit("DD02", text, 5);
    // No element exceeds its limit, whatever bytes the text holds.
    for (const auto& l : limited.Elements) {
      if (l.Raw.size() > (l.Tag == "BB04" ? 7u : 5u)) __builtin_trap();
    }
    (void)cvnlib::BcdFromUint(text, 6, true);
    int64_t cents = 0;
    (void)cvnlib::parseCents(text, cents);
    (void)cvnlib::VersionOrdinal(text);
    double v = 0;
    (void)cvnlib::AmountStrToFloat(text, "mn", v);
  }
  (void)built.ShowTagsText("F");
  return 0;
}
