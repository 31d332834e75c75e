// Packing and parsing of a kiosk sale request (0200) with chip data in the ISO 8583 layout.
#include <benchmark/benchmark.h>

#include "app/iso_host/iso_layout.hpp"

namespace {

namespace iso = cvnlib::iso8583;
using app::hw::OstraISO;

OstraISO SaleRequest() {
  OstraISO r;
  r.PAN = iso::Llnumeric("4000123456789012");
  r.Proccode = iso::Numeric("000000");
  r.Amount = iso::Numeric("15000");
  r.STAN = iso::Numeric("124");
  r.F12 = iso::Numeric("103016");
  r.F13 = iso::Numeric("1221");
  r.F14 = iso::Numeric("2512");
  r.F22 = iso::Numeric("051");
  r.F23 = iso::Numeric("001");
  r.F25 = iso::Numeric("00");
  r.Track2 = iso::Llnumeric("4000123456789012D25122011234567890");
  r.Termname = iso::Alphanumeric("13100101");
  r.MerchandID = iso::Alphanumeric("MERCHANT01");
  r.F49 = iso::Alphanumeric("496");
  r.F52 = iso::Binary(iso::ByteString{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0});
  iso::ByteString chip(100);
  // The cast keeps the low eight bits: i = 36 gives 252, i = 37 gives 259, stored as 3. The 100
  // bytes all differ.
  for (size_t i = 0; i < chip.size(); ++i) chip[i] = static_cast<uint8_t>(i * 7);
  r.F55 = iso::Lllvar(chip);
  return r;
}

// The kiosk's reply parser, with the request's own MTI registered too.
iso::Parser RequestParser() {
  iso::Parser p;
  // Must agree with the MTIEncode set on the messages below, since this parser reads what they
  // pack.
  p.MTIEncode = 1;
  const OstraISO body = app::hw::mti0200body();
  (void)p.Register("0200", &body);
  return p;
}

void BM_PackSaleRequest(benchmark::State& state) {
  OstraISO r = SaleRequest();
  // Lives outside the loop, so each pass hands Bytes the same buffer object instead of a new one.
  iso::ByteString out;
  for (auto _ : state) {
    iso::Message m;
    m.MTI = "0200";
    m.MTIEncode = 1;
    // The message only points at the request, so r has to outlive every m that uses it.
    m.Data = &r;
    if (m.Bytes(out)) state.SkipWithError("pack failed");
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_PackSaleRequest);

void BM_ParseSaleRequest(benchmark::State& state) {
  OstraISO r = SaleRequest();
  iso::Message m;
  m.MTI = "0200";
  m.MTIEncode = 1;
  m.Data = &r;
  iso::ByteString raw;
  (void)m.Bytes(raw);
  // Registration happens once, before timing starts; the loop measures Parse alone, on bytes
  // packed once above.
  const iso::Parser parser = RequestParser();
  for (auto _ : state) {
    iso::ParseResult p = parser.Parse(raw);
    if (p.error) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(p.message->Data);
  }
  // Passes times the packed size lets the library report throughput in bytes per second beside the
  // time per parse.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ParseSaleRequest);

// The goal: pack plus parse under 2 microseconds.
void BM_PackAndParseSaleRequest(benchmark::State& state) {
  OstraISO r = SaleRequest();
  const iso::Parser parser = RequestParser();
  // Shared by both halves of a pass: Bytes fills it and Parse then reads it, so packing has to
  // come first.
  iso::ByteString raw;
  for (auto _ : state) {
    // The message is set up anew inside the loop, so filling its fields counts towards the pack
    // and parse time, while building the request and the parser does not.
    iso::Message m;
    m.MTI = "0200";
    m.MTIEncode = 1;
    m.Data = &r;
    if (m.Bytes(raw)) state.SkipWithError("pack failed");
    iso::ParseResult p = parser.Parse(raw);
    if (p.error) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(p.message->Data);
  }
}
BENCHMARK(BM_PackAndParseSaleRequest);

}  // namespace
