// Parsing of a typical chip-card record: a 70 template of fifteen elements. The target is well
// under a microsecond per record.
#include <benchmark/benchmark.h>

#include <string_view>

#include "app/emv/emv_tlv.hpp"

namespace {

cvnlib::Bytes FromHex(std::string_view s) {
  cvnlib::Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) {
    auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    out.push_back(static_cast<uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
  }
  return out;
}

// 5A, 5F24, 5F25, 5F28, 5F34, 9F07, 8E, 8C, 8D, 9F0D, 9F0E, 9F0F, 9F08, 9F4A, 5F30.
const cvnlib::Bytes kRecord = FromHex(
    "70817F5A0847617390010100105F24032512315F25031901015F280208405F3401019F0702FF008E0E000000"
    "000000000042031E031F008C159F02069F03069F1A0295055F2A029A039C019F37048D0C910A8A0295059F37"
    "049F4C089F0D05B0509C88009F0E0500000000009F0F05B0709C98009F080200969F4A01825F30020201");

void BM_EmvTlvParseRecord(benchmark::State& state) {
  for (auto _ : state) {
    app::hw::emv::TlvMap m = app::hw::emv::TlvParse(kRecord);
    benchmark::DoNotOptimize(m.size());
  }
}
BENCHMARK(BM_EmvTlvParseRecord);

}  // namespace
