// Encoding and parsing of a typical sale reply frame, and its conversion to the result map.
#include <benchmark/benchmark.h>

#include "cvnlib/data_element.hpp"
#include "cvnlib/frame.hpp"
#include "cvnlib/tag_table.hpp"

namespace {

// Builds the one reply that all three benchmarks share: sixteen elements, ten of them strings,
// three raw bytes, two dynamic and one BCD amount, so the timings cover each kind of Add call used
// here.
cvnlib::DataElementList SaleReply() {
  cvnlib::DataElementList l;
  l.EcrVersion = 1;
  l.EcrClass = 0x01;
  l.EcrCommand = 0x01;
  l.AddStringElement("DB27", "000");
  (void)l.AddBcdFromString("DB04", "125000.50");
  l.AddStringElement("DB25", "635412789654");
  l.AddStringElement("DB26", "A1B2C3");
  l.AddStringElement("DB29", "13001234");
  l.AddStringElement("DB2A", "000130012345678");
  l.AddDynamicElement("DB0B", "123");
  l.AddDynamicElement("DB3C", "7");
  l.AddBytesElement("DB0C", std::vector<uint8_t>{0x13, 0x15, 0x09});
  l.AddBytesElement("DB0D", std::vector<uint8_t>{0x12, 0x21});
  // Cyrillic takes two bytes a letter in UTF-8, so these 17 characters make 33 bytes of value;
  // lengths count bytes, not letters.
  l.AddStringElement("DB2B", "Номин супермаркет");
  l.AddStringElement("D603", "Гүйлгээ амжилттай");
  l.AddStringElement("DB16", "C");
  l.AddStringElement("DB81", "CV2026122100001");
  l.AddStringElement("D602", "Q80");
  l.AddBytesElement("DB02", std::vector<uint8_t>{0x42, 0x42, 0x42, 0x00, 0x00, 0x00, 0x42, 0x42});
  return l;
}

void BM_EncodeSaleReply(benchmark::State& state) {
  // The tag table is loaded before SaleReply adds elements by tag, and outside the loop, so its
  // cost stays out of the timing.
  cvnlib::LoadTagDefs();
  const cvnlib::DataElementList l = SaleReply();
  for (auto _ : state) {
    // A new buffer is returned on each pass, so its allocation is part of the measured time.
    cvnlib::Bytes f = l.GetECRRawBytes();
    benchmark::DoNotOptimize(f.data());
  }
}
BENCHMARK(BM_EncodeSaleReply);

void BM_ParseSaleReply(benchmark::State& state) {
  cvnlib::LoadTagDefs();
  const cvnlib::Bytes frame = SaleReply().GetECRRawBytes();
  for (auto _ : state) {
    // A fresh list per pass keeps one parse's elements from piling onto the next.
    cvnlib::DataElementList l;
    l.EcrVersion = 1;
    if (cvnlib::CvnFullEcrParse(nullptr, frame, l)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(l.Elements.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ParseSaleReply);

// Repeats the parse of BM_ParseSaleReply and adds the map; the difference between the two results
// is the cost of the conversion.
void BM_ParseAndConvertSaleReply(benchmark::State& state) {
  cvnlib::LoadTagDefs();
  const cvnlib::Bytes frame = SaleReply().GetECRRawBytes();
  for (auto _ : state) {
    cvnlib::DataElementList l;
    l.EcrVersion = 1;
    if (cvnlib::CvnFullEcrParse(nullptr, frame, l)) state.SkipWithError("parse failed");
    cvnlib::StringMap m;
    l.GetJSONOutside(m);
    benchmark::DoNotOptimize(m.size());
  }
}
BENCHMARK(BM_ParseAndConvertSaleReply);

}  // namespace
