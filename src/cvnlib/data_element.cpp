// Encoders, displays and conversions of terminal message elements. Amounts are converted
// exactly on their decimal text; no binary floating point stands between text and BCD.
#include "cvnlib/data_element.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "cvnlib/frame.hpp"
#include "cvnlib/mask.hpp"
#include "cvnlib/tag_table.hpp"

namespace cvnlib {

namespace {

// Texts of the display and the encoders.
constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr const char* kErrBcdData = "BCD Data Error";
constexpr const char* kErrNumberConvert = "373";
constexpr int kBlockMaxDepth = 100;  // a value nests at most 255 / 3 blocks in a frame
// Each level of JSON text inside a JSON string escapes the level below once more, so nested
// blocks are shown as JSON text down to this depth only, deeper ones as hex.
constexpr int kBlockJsonDepth = 4;
// A block's JSON text longer than this is shown as the hex of its bytes instead.
constexpr size_t kBlockDisplayBudget = 64 * 1024;
constexpr size_t kNoBudget = static_cast<size_t>(-1);
constexpr size_t kBigDisplayCut = 50;

// --- exact decimal text ---

// value = digits * 10^exp, digits without leading or trailing zeros ("" for zero).
struct Decimal {
  bool neg = false;
  std::string digits;
  int64_t exp = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal floating-point text: optional sign, digits with an optional point (at
// least one digit), optional exponent. Nothing else, no blanks.
bool ParseDecimal(std::string_view s, Decimal& d) {
  d = Decimal{};
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) d.neg = s[i++] == '-';
  std::string mant;
  int64_t frac_digits = 0;
  bool seen_digit = false, seen_point = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (IsDigit(c)) {
      seen_digit = true;
      mant.push_back(c);
      if (seen_point) ++frac_digits;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (!seen_digit) return false;
  int64_t e = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    if (i >= s.size()) return false;
    for (; i < s.size(); ++i) {
      if (!IsDigit(s[i])) return false;
      // Beyond a billion the exponent only saturates what it already does.
      if (e < 1'000'000'000) e = e * 10 + (s[i] - '0');
    }
    if (eneg) e = -e;
  }
  if (i != s.size()) return false;
  size_t first = mant.find_first_not_of('0');
  if (first == std::string::npos) {
    d.digits.clear();
    d.exp = 0;
    return true;
  }
  size_t last = mant.find_last_not_of('0');
  d.digits = mant.substr(first, last - first + 1);
  d.exp = e - frac_digits + static_cast<int64_t>(mant.size() - 1 - last);
  return true;
}

// The failure text of a number that does not read, in the words of the usual converters.
std::string SyntaxFailure(std::string_view func, std::string_view text) {
  return Format("strconv.%s: parsing %q: invalid syntax", func, text);
}
std::string RangeFailure(std::string_view func, std::string_view text) {
  return Format("strconv.%s: parsing %q: value out of range", func, text);
}

// The lowest `count` digits of the integer part of d * 10^shift (cut toward zero), padded
// with leading zeros to `count`.
std::string LowIntegerDigits(const Decimal& d, int64_t shift, size_t count) {
  std::string out(count, '0');
  if (d.digits.empty() || count == 0) return out;
  const int64_t e = d.exp + shift;
  const int64_t len = static_cast<int64_t>(d.digits.size());
  // Integer digits: digits[0 .. len + min(e, 0)) followed by max(e, 0) zeros.
  const int64_t kept = e >= 0 ? len : len + e;
  if (kept <= 0) return out;
  const int64_t zeros = e > 0 ? e : 0;
  // Fill from the right.
  int64_t pos = static_cast<int64_t>(count) - 1;
  for (int64_t z = 0; z < zeros && pos >= 0; ++z) --pos;  // zeros already in place
  for (int64_t k = kept - 1; k >= 0 && pos >= 0; --k, --pos) out[pos] = d.digits[k];
  return out;
}

// The integer nearest to d * 100, an exact half going to the even neighbour; false when the
// magnitude does not fit in a signed 64-bit count.
bool RoundCentsHalfEven(const Decimal& d, int64_t& cents) {
  cents = 0;
  if (d.digits.empty()) return true;
  const int64_t e = d.exp + 2;
  const int64_t len = static_cast<int64_t>(d.digits.size());
  std::string int_digits;
  char first_dropped = '0';
  bool more_dropped = false;
  if (e >= 0) {
    if (len + e > 19) return false;
    int_digits = d.digits + std::string(static_cast<size_t>(e), '0');
  } else {
    const int64_t k = -e;  // digits after the point
    if (k < len) {
      int_digits = d.digits.substr(0, static_cast<size_t>(len - k));
      first_dropped = d.digits[static_cast<size_t>(len - k)];
      more_dropped = len - k + 1 < len;  // the rest holds a non-zero digit (no trailing 0)
    } else if (k == len) {
      first_dropped = d.digits[0];
      more_dropped = len > 1;
    } else {
      first_dropped = '0';  // below a half: rounds to zero
    }
  }
  if (int_digits.size() > 19) return false;
  uint64_t mag = 0;
  for (char c : int_digits) {
    uint64_t next = mag * 10 + static_cast<uint64_t>(c - '0');
    if (mag > (std::numeric_limits<uint64_t>::max() - 9) / 10) return false;
    mag = next;
  }
  bool up = first_dropped > '5' || (first_dropped == '5' && (more_dropped || (mag & 1) != 0));
  if (up) ++mag;
  if (mag > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  cents = d.neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  return true;
}

// --- UTF-8 ---

bool IsCont(uint8_t b) { return (b & 0xC0) == 0x80; }

// The size of the valid UTF-8 sequence at data[pos], or 0 when the byte starts none.
size_t Utf8SeqLen(std::span<const uint8_t> s, size_t pos) {
  const size_t n = s.size() - pos;
  const uint8_t b = s[pos];
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return n >= 2 && IsCont(s[pos + 1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (n < 3) return 0;
    const uint8_t b1 = s[pos + 1];
    const uint8_t lo = b == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && IsCont(s[pos + 2]) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (n < 4) return 0;
    const uint8_t b1 = s[pos + 1];
    const uint8_t lo = b == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && IsCont(s[pos + 2]) && IsCont(s[pos + 3]) ? 4 : 0;
  }
  return 0;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The text cut into characters, an invalid byte standing as U+FFFD (three bytes).
template <class F>
void ForEachChar(std::string_view text, F&& f) {
  auto s = AsBytes(text);
  for (size_t i = 0; i < s.size();) {
    size_t l = Utf8SeqLen(s, i);
    if (l == 0) {
      f(kUtf8Replacement);
      i += 1;
    } else {
      f(text.substr(i, l));
      i += l;
    }
  }
}

std::string ToText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// --- hex ---

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

std::string HexUpper(std::span<const uint8_t> b) {
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s.push_back(kHexUpper[x >> 4]);
    s.push_back(kHexUpper[x & 0xF]);
  }
  return s;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%#U" of a byte taken as a code point, as the usual hex decoder names a bad byte.
std::string InvalidByteText(uint8_t b) {
  std::string s = Format("encoding/hex: invalid byte: U+%04X", static_cast<unsigned>(b));
  bool printable = (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b != 0xAD);
  if (printable) {
    std::string ch;
    if (b < 0x80) {
      ch.push_back(static_cast<char>(b));
    } else {
      ch.push_back(static_cast<char>(0xC0 | (b >> 6)));
      ch.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
    s += " '" + ch + "'";
  }
  return s;
}

// Decodes hex digits; on a bad digit or an odd length returns the failure text and keeps
// the bytes decoded before it.
ParseFailure DecodeHexText(std::string_view s, Bytes& out) {
  out.clear();
  size_t j = 1;
  for (; j < s.size(); j += 2) {
    int a = HexVal(s[j - 1]), b = HexVal(s[j]);
    if (a < 0) return InvalidByteText(static_cast<uint8_t>(s[j - 1]));
    if (b < 0) return InvalidByteText(static_cast<uint8_t>(s[j]));
    out.push_back(static_cast<uint8_t>((a << 4) | b));
  }
  if (s.size() % 2 == 1) {
    if (HexVal(s[j - 1]) < 0) return InvalidByteText(static_cast<uint8_t>(s[j - 1]));
    return std::string("encoding/hex: odd length hex string");
  }
  return std::nullopt;
}

// --- JSON text of a string map, as the usual encoder writes it (HTML-safe) ---

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  auto b = AsBytes(s);
  for (size_t i = 0; i < b.size();) {
    uint8_t c = b[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHexLower[c >> 4]);
          out.push_back(kHexLower[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHexLower[c >> 4]);
            out.push_back(kHexLower[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t l = Utf8SeqLen(b, i);
    if (l == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (l == 3 && c == 0xE2 && b[i + 1] == 0x80 && (b[i + 2] == 0xA8 || b[i + 2] == 0xA9)) {
      out += b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, l));
    }
    i += l;
  }
  out.push_back('"');
}

std::string JsonObjectText(const StringMap& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {  // std::map: keys in ascending byte order
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, k);
    out.push_back(':');
    AppendJsonString(out, v);
  }
  out.push_back('}');
  return out;
}

// --- type names ---

bool TypeIs(std::string_view type, std::string_view upper, std::string_view lower) {
  return type == upper || type == lower;
}

// The fixed length of a row, or -1 for "n" (and for a row without a length).
int RowLength(const TagDef& row) {
  if (row.Len.empty() || row.Len == "n") return -1;
  int n = 0;
  auto [p, ec] = std::from_chars(row.Len.data(), row.Len.data() + row.Len.size(), n);
  if (ec != std::errc() || p != row.Len.data() + row.Len.size() || n < 0) return -1;
  return n;
}

DataElement MakeElement(std::string_view tag, Bytes raw, std::string value,
                        const std::shared_ptr<const TermInfoResult>& ti) {
  DataElement e;
  e.Tag = std::string(tag);
  e.Length = static_cast<int32_t>(raw.size());
  e.Raw = std::move(raw);
  e.Value = std::move(value);
  e.TermInfo = ti;
  return e;
}

Bytes BcdFromDecimalText(std::string_view text, int length, bool times100, bool secret) {
  if (length <= 0) return {};
  Bytes out(static_cast<size_t>(length), 0);
  Decimal d;
  if (!ParseDecimal(text, d)) {
    LOGError("BcdFromUint ParseFloat : %s", secret ? MaskValue(text) : std::string(text));
    return out;
  }
  if (d.neg || d.digits.empty()) return out;  // a count of zero or below
  std::string low = LowIntegerDigits(d, times100 ? 2 : 0, static_cast<size_t>(length) * 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<uint8_t>(((low[2 * i] - '0') << 4) | (low[2 * i + 1] - '0'));
  }
  return out;
}

std::string DisplayImpl(const DataElement& e, bool mask_secrets, int depth);
bool HasSecretImpl(const DataElementList& l, int depth, bool (*secret)(std::string_view tag));

// Secret for a dump: every secret tag and every row marked MaskAllStar.
bool IsDumpSecret(std::string_view tag) {
  return IsSecretTag(tag) || LookupTagDef(tag).MaskAllStar;
}

// The value of an element inside a block, for any reader: a block's text goes whole into
// results, replies and log lines alike, so a card number in it keeps only its first six and
// last four digits (as a reply's card number does) and card data is shown as asterisks.
std::string MaskedCardValue(std::string_view tag, std::string v) {
  if (IsCardNumberTag(tag)) return MaskPan(v);
  if (IsCardDataTag(tag)) return MaskValue(v);
  return v;
}

// Fills the map; false as soon as the keys and values together pass `budget` bytes.
bool GetJSONImpl(const DataElementList& l, StringMap& m, bool outside, bool mask_secrets, int depth,
                 size_t budget) {
  size_t used = 0;
  for (const DataElement& e : l.Elements) {
    const TagDef& row = LookupTagDef(e.Tag);
    if (outside && row.Internal) continue;
    std::string v = DisplayImpl(e, mask_secrets, depth);
    if (mask_secrets && (IsSecretTag(e.Tag) || row.MaskAllStar)) {
      v = MaskValue(v);
    } else if (depth > 0) {
      v = MaskedCardValue(e.Tag, std::move(v));
    }
    used += row.JSONKey.size() + v.size();
    if (used > budget) return false;
    auto it = m.find(row.JSONKey);
    if (row.AppendJSON && it != m.end()) {
      it->second += v;
    } else {
      m[row.JSONKey] = std::move(v);
    }
  }
  return true;
}

std::string DisplayNbcd(std::span<const uint8_t> raw, size_t frac_bytes) {
  std::string head =
      raw.size() == frac_bytes ? std::string("00") : HexUpper(raw.first(raw.size() - frac_bytes));
  bool neg = !head.empty() && head[0] == 'D';
  if (neg) head.erase(0, 1);
  auto frac = raw.last(frac_bytes);
  if (std::any_of(frac.begin(), frac.end(), [](uint8_t b) { return b != 0; })) {
    head += "." + HexUpper(frac);
  }
  size_t nz = head.find_first_not_of('0');
  head = nz == std::string::npos ? std::string() : head.substr(nz);
  if (head.empty()) head = "0.00";
  if (head[0] == '.') head = "0" + head;
  return neg ? "-" + head : head;
}

std::string DisplayImpl(const DataElement& e, bool mask_secrets, int depth) {
  if (!HasTagDef(e.Tag)) return HexDump(e.Raw);
  const TagDef& row = LookupTagDef(e.Tag);
  if (e.Length == 0) {
    LOGDebug("Skipped Zero sized tag %s [%d]", e.Tag, e.Length);
    return {};
  }
  if (e.Length < 0 || static_cast<size_t>(e.Length) != e.Raw.size()) {
    LOGError("Skipped Tag Size Data Size diffrent %s [%d != %d]", e.Tag, e.Length, e.Raw.size());
    return {};
  }
  const std::string& t = row.DataType;
  const std::span<const uint8_t> raw(e.Raw);
  auto too_short = [&](size_t need) {
    if (raw.size() >= need) return false;
    LOGError("Tag Size too short %s %s [%d < %d]", e.Tag, t, raw.size(), need);
    return true;
  };
  if (TypeIs(t, "BCD", "bcd") || TypeIs(t, "HEX", "hex")) return HexUpper(raw);
  if (TypeIs(t, "NBCD", "nbcd")) return DisplayNbcd(raw, 1);
  if (TypeIs(t, "NBCD4", "nbcd4")) return too_short(2) ? std::string() : DisplayNbcd(raw, 2);
  if (TypeIs(t, "ASCII", "ascii") || t == "str") return ToText(raw);
  if (TypeIs(t, "UNICODE", "unicode")) return e.ReadUnicodeBOM();
  if (TypeIs(t, "BLOCK", "block")) {
    DataElementList inner;
    inner.TermInfo = e.TermInfo;
    ByteReader r(raw);
    (void)TlvParse(r, inner);
    if (depth < kBlockJsonDepth) {
      StringMap m;
      if (GetJSONImpl(inner, m, false, mask_secrets, depth + 1, kBlockDisplayBudget)) {
        std::string text = JsonObjectText(m);
        if (text.size() <= kBlockDisplayBudget) return text;
      }
    }
    // Too deep or too long for JSON text; the hex would show a secret inside in clear (a card
    // number or card data to any reader, the other secrets in a dump).
    if (HasSecretImpl(inner, depth + 1, IsCardTag) ||
        (mask_secrets && HasSecretImpl(inner, depth + 1, IsDumpSecret))) {
      return MaskValue(HexUpper(raw));
    }
    return HexUpper(raw);
  }
  if (t == "HHMMSS") {
    return too_short(3) ? std::string() : Format("%02X:%02X:%02X", raw[0], raw[1], raw[2]);
  }
  if (t == "MMDD") return too_short(2) ? std::string() : Format("%02X/%02X", raw[0], raw[1]);
  if (t == "YYYYMMDDhhmmss") {
    if (raw.size() != 14) {
      LOGError("Date Type Size 14 baih estoi %s [%d != %d]", e.Tag, e.Length, raw.size());
      return {};
    }
    std::string s = ToText(raw);
    return Format("%04s-%02s-%02s %02s:%02s:%02s", s.substr(0, 4), s.substr(4, 2), s.substr(6, 2),
                  s.substr(8, 2), s.substr(10, 2), s.substr(12, 2));
  }
  if (t == "byte") return "\n" + HexDump(raw);
  return Format("[%s] !!!!! %X", t, raw);
}

bool HasSecretImpl(const DataElementList& l, int depth, bool (*secret)(std::string_view tag)) {
  for (const DataElement& e : l.Elements) {
    if (secret(e.Tag)) return true;
    const TagDef& row = LookupTagDef(e.Tag);
    if (TypeIs(row.DataType, "BLOCK", "block")) {
      // Deeper than any real message: taken as holding a secret rather than searched on.
      if (depth >= kBlockMaxDepth) return true;
      DataElementList inner;
      ByteReader r(e.Raw);
      (void)TlvParse(r, inner);
      if (HasSecretImpl(inner, depth + 1, secret)) return true;
    }
  }
  return false;
}

// A decimal whole number as text ("%d" reading); false when it is none.
bool ParseInt64(std::string_view s, int64_t& v) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || (s[0] == '+')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// ---------------------------------------------------------------- DataElement

std::string DataElement::DisplayValue() const { return DisplayImpl(*this, false, 0); }

std::string DataElement::ReadUnicodeBOM() const {
  std::string out;
  out.reserve(Raw.size());
  ForEachChar(std::string_view(reinterpret_cast<const char*>(Raw.data()), Raw.size()),
              [&](std::string_view c) { out.append(c); });
  return out;
}

// ---------------------------------------------------------------- builders

void DataElementList::AddStringElement(std::string_view tag, std::string_view text) {
  const TagDef& row = LookupTagDef(tag);
  std::string value(text);
  int n = RowLength(row);
  // A text longer than the row's length is kept whole: request values are checked against
  // the table before a request is built.
  if (n > 0 && value.size() < static_cast<size_t>(n)) {
    value.insert(0, static_cast<size_t>(n) - value.size(), ' ');
  }
  Bytes raw(value.begin(), value.end());
  Elements.push_back(MakeElement(tag, std::move(raw), std::move(value), TermInfo));
}

Bytes DataElementList::AddDynamicElement(std::string_view tag, std::string_view text) {
  const TagDef& row = LookupTagDef(tag);
  const std::string& t = row.DataType;
  int n = RowLength(row);
  const int length = n >= 0 ? n : static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
  const bool secret = IsSecretTag(tag);
  if (TypeIs(t, "NBCD", "nbcd")) {
    if (AddBcdFromString(tag, text)) return {};
  } else if (TypeIs(t, "BCD", "bcd") || TypeIs(t, "NBCD4", "nbcd4")) {
    Elements.push_back(MakeElement(tag, BcdFromDecimalText(text, length, true, secret),
                                   std::string(text), TermInfo));
  } else if (TypeIs(t, "HEX", "hex")) {
    Bytes raw;
    if (ParseFailure f = DecodeHexText(text, raw)) {
      if (secret) {
        LOGError("Decode Err : %s %s", "encoding/hex: invalid hex text", MaskValue(text));
      } else {
        LOGError("Decode Err : %s %s", *f, text);
      }
    }
    Elements.push_back(MakeElement(tag, std::move(raw), std::string(text), TermInfo));
  } else if (TypeIs(t, "ASCII", "ascii") || t == "str" || TypeIs(t, "UNICODE", "unicode")) {
    AddStringElement(tag, text);
  } else {
    Elements.push_back(
        MakeElement(tag, Bytes(text.begin(), text.end()), std::string(text), TermInfo));
  }
  Bytes tlv;
  if (Elements.back().GetTlvHex(tlv)) return {};
  return tlv;
}

Err DataElementList::AddBcdFromString(std::string_view tag, std::string_view text) {
  Decimal d;
  int64_t cents = 0;
  if (!ParseDecimal(text, d)) {
    LOGWarn("Tag %s: Conv error %s ", tag,
            IsSecretTag(tag) ? MaskValue(text) : SyntaxFailure("ParseFloat", text));
    return NewErrByCode(kErrTlvEncode, kErrBcdData);
  }
  if (!RoundCentsHalfEven(d, cents)) {
    LOGWarn("Tag %s: Conv error %s ", tag,
            IsSecretTag(tag) ? MaskValue(text) : RangeFailure("ParseFloat", text));
    return NewErrByCode(kErrTlvEncode, kErrBcdData);
  }
  AddBcdElement(tag, cents);
  return std::nullopt;
}

void DataElementList::AddBcdElement(std::string_view tag, int64_t value) {
  std::string digits;
  if (value < 0) {
    uint64_t mag = static_cast<uint64_t>(-(value + 1)) + 1;  // no overflow at the minimum
    std::string m = std::to_string(mag);
    digits = "D" + std::string(m.size() < 11 ? 11 - m.size() : 0, '0') + m;
  } else {
    std::string m = std::to_string(value);
    digits = std::string(m.size() < 12 ? 12 - m.size() : 0, '0') + m;
  }
  if (digits.size() % 2 == 1) digits.insert(0, 1, '0');
  Bytes raw;
  (void)DecodeHexText(digits, raw);  // digits and "D" are all hex digits
  Elements.push_back(MakeElement(tag, std::move(raw), std::move(digits), TermInfo));
}

void DataElementList::AddStrByteLimit(std::string_view tag, std::string_view text, int limit) {
  if (text.empty()) return;
  const size_t cap = limit > 0 ? static_cast<size_t>(limit) : 0;
  std::string out;
  bool full = false;
  // A replaced invalid byte is counted as the three bytes it becomes.
  ForEachChar(text, [&](std::string_view c) {
    if (full) return;
    if (out.size() + c.size() > cap) {
      full = true;
      return;
    }
    out.append(c);
  });
  Bytes raw(out.begin(), out.end());
  Elements.push_back(MakeElement(tag, std::move(raw), std::move(out), TermInfo));
}

void DataElementList::AddStrByteSplit(std::string_view tag, std::string_view text, int limit) {
  if (text.empty()) {
    LOGDebug("Skipped Zero tag %s [%d]", tag, limit);
    return;
  }
  if (limit <= 0) {
    LOGError("Skipped tag %s, split limit [%d]", tag, limit);
    return;
  }
  const size_t cap = static_cast<size_t>(limit);
  std::string cur;
  auto flush = [&] {
    Bytes raw(cur.begin(), cur.end());
    Elements.push_back(MakeElement(tag, std::move(raw), cur, TermInfo));
    cur.clear();
  };
  ForEachChar(text, [&](std::string_view c) {
    if (c.size() > cap) {
      // One character longer than a whole element cannot be sent in any element.
      LOGWarn("Skipped character of %d bytes in tag %s [%d]", c.size(), tag, limit);
      return;
    }
    if (cur.size() + c.size() > cap) flush();
    cur.append(c);
  });
  if (!cur.empty()) flush();
}

void DataElementList::AddDataByteSplit(std::string_view tag, std::span<const uint8_t> data,
                                       int limit) {
  if (data.empty()) return;
  if (limit <= 0) {
    LOGError("Skipped tag %s, split limit [%d]", tag, limit);
    return;
  }
  for (size_t off = 0; off < data.size(); off += static_cast<size_t>(limit)) {
    auto chunk = data.subspan(off, std::min(static_cast<size_t>(limit), data.size() - off));
    Elements.push_back(
        MakeElement(tag, Bytes(chunk.begin(), chunk.end()), ToText(chunk), TermInfo));
  }
}

void DataElementList::AddExtraPrintBlock(std::string_view text, std::string_view style,
                                         std::string_view fontSize, std::string_view align) {
  int64_t count = 1;
  if (const DataElement* e = Find("BB01")) {
    int64_t prev = 0;
    if (ParseInt64(e->Value, prev) && prev < std::numeric_limits<int64_t>::max()) {
      count = prev + 1;
    }
  }
  SetValue("BB01", std::to_string(count));
  DataElementList line;
  line.TermInfo = TermInfo;
  line.AddStrByteLimit("BB02", style, 1);
  line.AddStrByteLimit("BB03", fontSize, 1);
  line.AddStrByteLimit("BB04", text, 200);
  line.AddStrByteLimit("BB05", align, 200);
  AddBytesElement("BB00", line.GetTagValues());
}

void DataElementList::SetValue(std::string_view tag, std::string_view text) {
  for (DataElement& e : Elements) {
    if (e.Tag == tag) {
      e.Value = std::string(text);
      e.Raw.assign(text.begin(), text.end());
      e.Length = static_cast<int32_t>(e.Raw.size());
      return;
    }
  }
  Elements.push_back(
      MakeElement(tag, Bytes(text.begin(), text.end()), std::string(text), TermInfo));
}

void DataElementList::AddBytesElement(std::string_view tag, std::span<const uint8_t> raw) {
  Elements.push_back(MakeElement(tag, Bytes(raw.begin(), raw.end()), ToText(raw), TermInfo));
}

// ---------------------------------------------------------------- readers

const DataElement* DataElementList::Find(std::string_view tag) const {
  for (const DataElement& e : Elements) {
    if (e.Tag == tag) return &e;
  }
  return nullptr;
}

std::string DataElementList::GetValueByFormat(std::string_view tag) const {
  const DataElement* e = Find(tag);
  return e ? e->DisplayValue() : std::string();
}

Err DataElementList::GetValueByFormatUint100(std::string_view tag, int64_t& cents) const {
  cents = 0;
  const DataElement* e = Find(tag);
  if (!e) return std::nullopt;
  if (ParseFailure f = parseCents(e->DisplayValue(), cents)) {
    cents = 0;
    return NewErrByCode(kErrNumberConvert, "Number convert %s", *f);
  }
  return std::nullopt;
}

void DataElementList::GetJSON(StringMap& m) const {
  (void)GetJSONImpl(*this, m, false, false, 0, kNoBudget);
}

void DataElementList::GetJSONOutside(StringMap& m) const {
  (void)GetJSONImpl(*this, m, true, false, 0, kNoBudget);
}

bool DataElementList::HasSecretElement() const { return HasSecretImpl(*this, 0, IsDumpSecret); }

std::string DataElementList::ShowTagsText(std::string_view prefix) const {
  const bool big = PType == ECRProtocolType::Big;
  std::string s = Format("%s Show Result START [%02X][%02X] v[%02X] [%d] -----------------\n",
                         prefix, EcrClass, EcrCommand, EcrVersion, Elements.size());
  for (const DataElement& e : Elements) {
    const TagDef& row = LookupTagDef(e.Tag);
    std::string v = DisplayImpl(e, true, 0);
    if (IsSecretTag(e.Tag) || row.MaskAllStar) {
      v = MaskValue(v);
    } else if (big && e.Length > static_cast<int32_t>(kBigDisplayCut)) {
      v = v.substr(0, std::min(v.size(), kBigDisplayCut)) + "...";
    }
    s += Format("%s %-4s[%02d] - %s [Value: %s]\n", prefix, e.Tag, e.Length, row.Name, v);
  }
  // A frame that holds a secret is not dumped: its hex would show the secret in clear.
  const bool secret = HasSecretElement();
  if (big) {
    Bytes frame = GetECRBigFormatRawBytes("33");
    std::string hex;
    if (secret) {
      hex = "<masked>";
    } else if (frame.size() < 251) {
      hex = HexUpper(frame);
    } else {
      hex = Format("%02X...%02X", std::span<const uint8_t>(frame).first(250), frame.back());
    }
    s += Format("%s BIG ECR  [%d] %s\n", prefix, frame.size(), hex);
  } else {
    Bytes frame = GetECRRawBytes();
    if (secret) {
      s += Format("%s ECR  [%d] %s\n", prefix, frame.size(), "<masked>");
    } else {
      s += Format("%s ECR  [%d] %02X\n", prefix, frame.size(), frame);
    }
  }
  s += Format("%s Show Result END [%d] -----------------\n", prefix, Elements.size());
  return s;
}

void DataElementList::ShowTags(std::string_view prefix) const {
  if (!LogEnabled(LogLevel::Debug)) return;
  LOGDebug("%s", ShowTagsText(prefix));
}

// ---------------------------------------------------------------- free functions

Bytes BcdFromUint(std::string_view text, int length, bool times100) {
  return BcdFromDecimalText(text, length, times100, false);
}

ParseFailure parseCents(std::string_view text, int64_t& cents) {
  cents = 0;
  std::string_view int_part = text, frac = "00";
  size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    int_part = text.substr(0, dot);
    frac = text.substr(dot + 1);
    if (frac.find('.') != std::string_view::npos || frac.size() != 2) {
      return Format("format error: %s", text);
    }
  }
  // The whole part: an optional sign and digits within 56 bits.
  constexpr int64_t kMax = (int64_t{1} << 55) - 1, kMin = -(int64_t{1} << 55);
  std::string_view digits = int_part;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit)) {
    return SyntaxFailure("ParseInt", int_part);
  }
  uint64_t mag = 0;
  for (char c : digits) {
    mag = mag * 10 + static_cast<uint64_t>(c - '0');
    if (mag > static_cast<uint64_t>(kMax) + 1) return RangeFailure("ParseInt", int_part);
  }
  if ((!neg && mag > static_cast<uint64_t>(kMax)) || (neg && mag > static_cast<uint64_t>(-kMin))) {
    return RangeFailure("ParseInt", int_part);
  }
  if (!IsDigit(frac[0]) || !IsDigit(frac[1])) return SyntaxFailure("ParseInt", frac);
  const int64_t whole = neg ? -static_cast<int64_t>(mag) : static_cast<int64_t>(mag);
  const int64_t f = (frac[0] - '0') * 10 + (frac[1] - '0');
  cents = whole * 100 + (!text.empty() && text[0] == '-' ? -f : f);
  return std::nullopt;
}

std::string VersionOrdinal(std::string_view version) {
  std::string vo;
  vo.reserve(version.size() + 8);
  size_t j = std::string::npos;  // the count byte of the current digit run
  for (char b : version) {
    if (!IsDigit(b)) {
      vo.push_back(b);
      j = std::string::npos;
      continue;
    }
    if (j == std::string::npos) {
      vo.push_back('\0');
      j = vo.size() - 1;
    }
    if (vo[j] == 1 && vo[j + 1] == '0') {
      vo[j + 1] = b;  // a leading zero gives way
      continue;
    }
    // A run of more than 255 digits keeps its first 255: no version text has one.
    if (static_cast<uint8_t>(vo[j]) == 0xFF) continue;
    vo.push_back(b);
    vo[j] = static_cast<char>(static_cast<uint8_t>(vo[j]) + 1);
  }
  return vo;
}

Err AmountStrToFloat(std::string_view text, std::string_view lang, double& value) {
  value = 0;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto lower = [](std::string_view x) {
    std::string r(x);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
  };
  const std::string l = lower(s);
  if (l == "inf" || l == "infinity") {
    value =
        neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return std::nullopt;
  }
  if (l == "nan" && s.size() == text.size()) {
    value = std::numeric_limits<double>::quiet_NaN();
    return std::nullopt;
  }
  Decimal d;
  if (!ParseDecimal(text, d)) {
    return NewLangErrByCode(lang, kErrNumberConvert, SyntaxFailure("ParseFloat", text));
  }
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero; too large is out of range.
    const int64_t magnitude = d.exp + static_cast<int64_t>(d.digits.size());
    if (magnitude > 0) {
      value = 0;
      return NewLangErrByCode(lang, kErrNumberConvert, RangeFailure("ParseFloat", text));
    }
    v = 0;
  } else if (ec != std::errc() || p != s.data() + s.size()) {
    return NewLangErrByCode(lang, kErrNumberConvert, SyntaxFailure("ParseFloat", text));
  }
  value = neg ? -v : v;
  return std::nullopt;
}

std::string HexDump(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 15) / 16 * 79);  // 79 characters a line
  for (size_t off = 0; off < data.size(); off += 16) {
    const size_t n = std::min<size_t>(16, data.size() - off);
    for (int shift = 28; shift >= 0; shift -= 4) {
      out.push_back(kHexLower[(off >> shift) & 0xF]);
    }
    out += "  ";
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        uint8_t b = data[off + i];
        out.push_back(kHexLower[b >> 4]);
        out.push_back(kHexLower[b & 0xF]);
        out.push_back(' ');
      } else {
        out += "   ";
      }
      if (i == 7) out.push_back(' ');
    }
    out += " |";
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = data[off + i];
      out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
    }
    out += "|\n";
  }
  return out;
}

}  // namespace cvnlib
