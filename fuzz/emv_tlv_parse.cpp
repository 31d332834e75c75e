// Fuzzes the chip card's BER-TLV parser and what reads its results: data object lists, the
// trace displays and the status-word texts. Every value must lie inside the parsed bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/emv/emv_data.hpp"
#include "app/emv/emv_tlv.hpp"
#include "cvnlib/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    cvnlib::SetGlLibRunMode("DEV");
    return true;
  }();
  (void)quiet;
  using namespace app::hw::emv;
  const std::span<const uint8_t> in(data, size);
  const TlvMap m = TlvParse(in);
  if (size == 0 && !m.empty()) __builtin_trap();
  std::string previous;
  DataElementList list;
  for (const auto& e : m.entries()) {
    const std::string key = m.KeyOf(e);
    if (e.Offset + static_cast<size_t>(e.Size) > size) __builtin_trap();
    if (!previous.empty() && !(previous < key)) __builtin_trap();  // sorted, one per key
    previous = key;
    if (!m.Find(key)) __builtin_trap();
    if (e.Constructed) continue;
    list.Set(key, m.ValueOf(e));
  }
  for (DataElement& e : list.Elements) {
    (void)e.GetTagList();
    (void)e.DisplayValue();
    // The same bytes under each display kind, with a recorded length longer than the value.
    for (const char* tag : {"8E", "9F38", "5F20", "90", "9F02", "DF01"}) {
      DataElement d = e;
      d.Tag = tag;
      d.Length = d.Length * 3 + 9;
      (void)d.DisplayValue();
    }
    uint64_t v = 0;
    (void)DecodeInteger(e.Raw, v);
    list.ShowElement(e.Tag);
  }
  if (size >= 2) (void)GetSwDetail(data[0], data[1]);
  return 0;
}
