// TLV encodings, frame writers and the frame parser.
#include "cvnlib/frame.hpp"

namespace cvnlib {

Err DataElement::GetTlvHex(Bytes& out) const {
  out.clear();
  return {};
}
Err DataElement::GetTlvBigFormatHex(Bytes& out) const {
  out.clear();
  return {};
}
Bytes DataElementList::GetTagValues() const { return {}; }
Bytes DataElementList::GetTagValuesBigFormat() const { return {}; }
Bytes DataElementList::GetECRRawBytes() const { return {}; }
Bytes DataElementList::GetECRBigFormatRawBytes(std::string_view) const { return {}; }

std::span<const uint8_t> ByteReader::Take(size_t n) {
  n = std::min(n, remaining());
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}
bool ByteReader::ReadByte(uint8_t& b) {
  if (remaining() == 0) return false;
  b = data_[pos_++];
  return true;
}
std::span<const uint8_t> readTag(ByteReader& r) { return r.Take(2); }
Err TlvParse(ByteReader&, DataElementList&) { return {}; }
Err CvnFullEcrParse(const TermInfoResult*, std::span<const uint8_t>, DataElementList&) {
  return {};
}
bool FrameHasSecretElement(std::span<const uint8_t>) { return false; }
uint8_t XorCheck(std::span<const uint8_t> data) {
  uint8_t x = 0;
  for (uint8_t b : data) x ^= b;
  return x;
}

}  // namespace cvnlib
