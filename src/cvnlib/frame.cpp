// TLV encodings, frame writers and the frame parser. The parser reads through a bounded
// reader or checks every offset against the frame's size before it touches a byte.
#include "cvnlib/frame.hpp"

#include <algorithm>

#include "cvnlib/mask.hpp"

namespace cvnlib {

namespace {

// Offsets of a normal frame.
constexpr size_t kOffLen = 1;
constexpr size_t kOffClass = 4;
constexpr size_t kOffCommand = 5;
constexpr size_t kOffTlv = 6;
// LEN counts VER, CLASS and COMMAND besides the TLV bytes.
constexpr uint32_t kLenHeader = 3;
// The big frame's LEN of old terminal software counts two bytes more.
constexpr uint32_t kLenHeaderOldBig = 5;
constexpr std::string_view kOldBigVersionLimit = "32";

constexpr const char* kErrDataFormat = "Data Format Error";
constexpr const char* kErrDataFormatSize = "Data Format Size Error";
constexpr const char* kErrDataSize = "Data Size Error";
constexpr const char* kErrProtocol = "ECR Protocol Error";

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The tag text read as hex digits; false for an odd count or a bad digit.
bool TagBytes(std::string_view tag, Bytes& out) {
  out.clear();
  if (tag.size() % 2 != 0) return false;
  for (size_t i = 0; i < tag.size(); i += 2) {
    int a = HexVal(tag[i]), b = HexVal(tag[i + 1]);
    if (a < 0 || b < 0) return false;
    out.push_back(static_cast<uint8_t>((a << 4) | b));
  }
  return true;
}

Err ParseErr(std::string text) { return NewErrByCode(kErrEcrParse, std::move(text)); }

}  // namespace

// ---------------------------------------------------------------- TLV encodings

Err DataElement::GetTlvHex(Bytes& out) const {
  out.clear();
  if (Length >= 256) {
    LOGError("TAG Convert Len too Long %s :  255 > %d", Tag, Length);
    return NewErrByCode(kErrTlvEncode, kErrDataFormatSize);
  }
  Bytes tag;
  if (!TagBytes(Tag, tag) || Length < 0) {
    // The encoding as the writer would have put it, for the log.
    std::string text = Format("%s%02X%X", Tag, Length, Raw);
    if (IsSecretTag(Tag)) text = MaskValue(text);
    LOGError("TAG Convert Fail %s : %s", Tag, text);
    LOGError("Append Data Tag %s, Len %02X, Data: %02X", Tag, Length, text);
    return NewErrByCode(kErrTlvEncode, kErrDataFormat);
  }
  out = std::move(tag);
  out.push_back(static_cast<uint8_t>(Length));
  if (Length > 0) out.insert(out.end(), Raw.begin(), Raw.end());
  return std::nullopt;
}

Err DataElement::GetTlvBigFormatHex(Bytes& out) const {
  out.clear();
  if (Length > kTlvBigMaxLength || Length < 0) return NewErrByCode(kErrTlvEncode, kErrDataSize);
  Bytes tag;
  if (!TagBytes(Tag, tag)) return NewErrByCode(kErrTlvEncode, kErrDataFormat);
  out = std::move(tag);
  const uint32_t n = static_cast<uint32_t>(Length);
  out.push_back(static_cast<uint8_t>(n >> 24));
  out.push_back(static_cast<uint8_t>(n >> 16));
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  if (Length > 0) out.insert(out.end(), Raw.begin(), Raw.end());
  return std::nullopt;
}

namespace {

// Every element's TLV bytes in the given form, one after another; an element that cannot be
// written is logged and left out.
Bytes JoinTlv(const std::vector<DataElement>& elements, Err (DataElement::*tlv)(Bytes&) const) {
  Bytes all, one;
  for (const DataElement& e : elements) {
    if (Err err = (e.*tlv)(one)) {
      LOGError("TAG Convert Fail %s : %s", e.Tag, err->Error());
      continue;
    }
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

}  // namespace

Bytes DataElementList::GetTagValues() const { return JoinTlv(Elements, &DataElement::GetTlvHex); }

Bytes DataElementList::GetTagValuesBigFormat() const {
  return JoinTlv(Elements, &DataElement::GetTlvBigFormatHex);
}

// ---------------------------------------------------------------- frame writers

Bytes DataElementList::GetECRRawBytes() const {
  const Bytes tlv = GetTagValues();
  if (tlv.size() > kEcrMaxTlvBytes) {
    // LEN has 16 bits: a longer message would go out with a wrong length.
    LOGError("ECR frame too long %d > %d", tlv.size(), kEcrMaxTlvBytes);
    return {};
  }
  const uint32_t len = static_cast<uint32_t>(tlv.size()) + kLenHeader;
  Bytes f;
  f.reserve(tlv.size() + 7);
  f.push_back(kEcrSOH);
  f.push_back(static_cast<uint8_t>(len >> 8));
  f.push_back(static_cast<uint8_t>(len));
  f.push_back(EcrVersion);
  f.push_back(EcrClass);
  f.push_back(EcrCommand);
  f.insert(f.end(), tlv.begin(), tlv.end());
  f.push_back(XorCheck(std::span<const uint8_t>(f).subspan(1)));
  return f;
}

Bytes DataElementList::GetECRBigFormatRawBytes(std::string_view termVersion) const {
  const Bytes tlv = GetTagValuesBigFormat();
  const bool plain =
      termVersion == "0" || VersionOrdinal(termVersion) > VersionOrdinal(kOldBigVersionLimit);
  const uint32_t len = static_cast<uint32_t>(tlv.size()) + (plain ? kLenHeader : kLenHeaderOldBig);
  Bytes f;
  f.reserve(tlv.size() + 9);
  f.push_back(kEcrSOH);
  f.push_back(static_cast<uint8_t>(len >> 24));
  f.push_back(static_cast<uint8_t>(len >> 16));
  f.push_back(static_cast<uint8_t>(len >> 8));
  f.push_back(static_cast<uint8_t>(len));
  f.push_back(EcrVersion);
  f.push_back(EcrClass);
  f.push_back(EcrCommand);
  f.insert(f.end(), tlv.begin(), tlv.end());
  f.push_back(XorCheck(std::span<const uint8_t>(f).subspan(1)));
  return f;
}

// ---------------------------------------------------------------- readers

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

Err TlvParse(ByteReader& r, DataElementList& list) {
  // Room for every element at once: a first walk over the tags and lengths counts them.
  size_t count = 0;
  for (ByteReader ahead = r;; ++count) {
    uint8_t len = 0;
    if (readTag(ahead).empty() || !ahead.ReadByte(len) || ahead.remaining() < len) break;
    (void)ahead.Take(len);
  }
  list.Elements.reserve(list.Elements.size() + count);
  for (;;) {
    auto tag = readTag(r);
    if (tag.empty()) break;
    uint8_t len = 0;
    if (!r.ReadByte(len)) break;
    static constexpr char kHexUpper[] = "0123456789ABCDEF";
    std::string tag_text;
    tag_text.reserve(2 * tag.size());
    for (uint8_t b : tag) {
      tag_text.push_back(kHexUpper[b >> 4]);
      tag_text.push_back(kHexUpper[b & 0x0F]);
    }
    if (r.remaining() < len) {
      const Bytes tagb(tag.begin(), tag.end());
      auto rest = r.Take(r.remaining());
      if (IsSecretTag(tag_text)) {
        LOGWarn("!!!TAG %s%X %02d != %d %s", "", tagb, len, rest.size(),
                MaskValue(Format("%X", rest)));
      } else {
        LOGWarn("!!!TAG %s%X %02d != %d %X", "", tagb, len, rest.size(), rest);
      }
      break;
    }
    auto value = r.Take(len);
    DataElement e;
    e.Tag = std::move(tag_text);
    e.Raw.assign(value.begin(), value.end());
    e.Value.assign(value.begin(), value.end());
    e.Length = len;
    e.TermInfo = list.TermInfo;
    list.Elements.push_back(std::move(e));
  }
  return std::nullopt;
}

uint8_t XorCheck(std::span<const uint8_t> data) {
  uint8_t x = 0;
  for (uint8_t b : data) x ^= b;
  return x;
}

bool FrameHasSecretElement(std::span<const uint8_t> frame) {
  if (frame.size() <= kOffTlv) return false;
  DataElementList l;
  ByteReader r(frame.subspan(kOffTlv));
  (void)TlvParse(r, l);
  return l.HasSecretElement();
}

Err CvnFullEcrParse(const TermInfoResult* /*ctx*/, std::span<const uint8_t> frame,
                    DataElementList& list) {
  const size_t size = frame.size();
  if (size == 0) return ParseErr("TLV size Zero");
  if (frame[0] != kEcrSOH) {
    return ParseErr(Format("sohByte 0x01 ees oor baina %X %d", frame[0], size - 1));
  }
  if (size < kOffLen + 2) return ParseErr("ECR Protocol Error packet size");
  const uint16_t len = static_cast<uint16_t>((frame[1] << 8) | frame[2]);
  if (size < 4) return ParseErr(kErrProtocol);
  const uint8_t ver = frame[3];
  if (ver > kEcrMaxVersion) {
    LOGError("ecrVersion 0x01 or 0x02 or 0x6ees oor baina %X packet Size %02X", ver, len);
    return ParseErr(Format("ecrVersion 0x01 or 0x02 ees oor baina %X", ver));
  }
  // Offsets are computed in 16 bits, as the length field is.
  const uint16_t need = static_cast<uint16_t>(len - 1);
  if (size < need) {
    LOGError("ecrVersion 0x01 or 0x02 ees oor baina %d < %d", size, len);
    return ParseErr(kErrProtocol);
  }
  // VER 0 and 1 carry the check byte last; the terminal's VER 2 to 6 frames carry it one
  // byte earlier and one more byte after it.
  const uint16_t pos = static_cast<uint16_t>(ver <= 1 ? len + 3 : len + 2);
  if (size <= pos) {
    LOGError("LRC ecrVersion Protocol Error %d > %d", pos + 1, size);
    return ParseErr(kErrProtocol);
  }
  const uint8_t computed = pos > 1 ? XorCheck(frame.subspan(1, pos - 1)) : 0;
  if (computed != frame[pos]) {
    const uint16_t shown_len = len;
    if (FrameHasSecretElement(frame)) {
      LOGDebug("Data [%d] readBuf %s", shown_len, MaskValue(Format("%X", frame)));
    } else {
      LOGDebug("Data [%d] readBuf %X", shown_len, frame);
    }
    return ParseErr(Format("ECR LRC CHECK FAIL %X != %X", frame[pos], computed));
  }
  if (size <= kOffClass) return ParseErr("read Byte. Error reading EcrClass: EOF");
  list.EcrClass = frame[kOffClass];
  if (size <= kOffCommand) return ParseErr("read Byte. Error reading EcrCommand: EOF");
  list.EcrCommand = frame[kOffCommand];
  if (size > kOffTlv) {
    ByteReader r(frame.subspan(kOffTlv));
    (void)TlvParse(r, list);
  }
  return std::nullopt;
}

}  // namespace cvnlib
