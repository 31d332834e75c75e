// Fuzzes the ISO 8583 reply parser with the kiosk's four templates, and the same bytes through a
// parser of ASCII MTIs and hexadecimal bitmaps; what parses packs again without growing.
#include <cstddef>
#include <cstdint>
#include <span>

#include "app/iso_host/iso_layout.hpp"
#include "cvnlib/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace iso = cvnlib::iso8583;
  static const iso::Parser* text_parser = [] {
    cvnlib::SetLogOutput([](std::string_view) {});
    app::hw::PrepareProtocol60();
    auto* p = new iso::Parser();
    p->MTIEncode = 0;
    p->BitmapEncode = 1;
    const app::hw::OstraISO body = app::hw::mti0200body();
    for (const char* mti : {"0100", "0210", "0220", "0810"}) (void)p->Register(mti, &body);
    return p;
  }();
  const std::span<const uint8_t> raw(data, size);
  for (const iso::Parser* parser : {app::hw::IsoParser().get(), text_parser}) {
    iso::ParseResult r = parser->Parse(raw);
    if (!r.message) continue;
    if (!dynamic_cast<app::hw::OstraISO*>(r.message->Data)) __builtin_trap();
    iso::Message again = *r.message;
    iso::ByteString out;
    const iso::Error e = again.Bytes(out);
    if (!r.error && !e && out.size() > size) __builtin_trap();
  }
  return 0;
}
