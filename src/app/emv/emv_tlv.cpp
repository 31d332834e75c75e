/*
 * Card answers are walked once by a cursor that SkipTag and readTagLen advance, and TlvParse
 * records elements as offsets into the map's own copy of the bytes. The entries are then sorted by
 * key and thinned to one per key, which is what lets Find use a binary search. CompareKey defines
 * the order for the sort, the thinning and the search, so a change to it reaches all three. KeyOf
 * and Find convert between tag bytes and key text.
 */
#include "app/emv/emv_tlv.hpp"

#include <algorithm>
#include <limits>

#include "app/emv/emv_trace.hpp"

namespace app::hw::emv {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& out, std::span<const uint8_t> data) {
  for (uint8_t b : data) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
}

// Bit 6 of a tag's first byte marks a constructed data object.
constexpr uint8_t kConstructedBit = 0x20;
constexpr uint8_t kMultiByteTag = 0x1F;
constexpr uint8_t kMoreTagBytes = 0x80;

// Advances past one tag; returns its first position (the tag is [start, r.pos)).
size_t SkipTag(TlvReader& r) {
  const size_t start = r.pos;
  if (r.done()) return start;
  const uint8_t first = r.data[r.pos++];
  // For 9F 38 the low five bits of 9F are all ones, so the loop reads on; 38 has bit 8 clear and
  // ends the tag.
  if ((first & kMultiByteTag) == kMultiByteTag) {
    while (!r.done()) {
      const uint8_t b = r.data[r.pos++];
      if ((b & kMoreTagBytes) == 0) break;
    }
  }
  return start;
}

}  // namespace

Bytes readTag(TlvReader& r) {
  const size_t start = SkipTag(r);
  return Bytes(r.data.begin() + static_cast<std::ptrdiff_t>(start),
               r.data.begin() + static_cast<std::ptrdiff_t>(r.pos));
}

TagLen readTagLen(TlvReader& r) {
  TagLen out;
  if (r.done()) {
    out.End = true;
    return out;
  }
  const uint8_t l = r.data[r.pos++];
  // 81 90 gives length 144 and 82 01 00 gives length 256; a first byte of 7F is simply length 127.
  if (l == 0x81) {
    out.Size = 2;
    if (!r.done()) out.Length = r.data[r.pos++];
  } else if (l == 0x82) {
    out.Size = 3;
    if (r.left() >= 2) {
      out.Length = static_cast<uint32_t>(r.data[r.pos]) << 8 | r.data[r.pos + 1];
      r.pos += 2;
    } else {
      r.pos = r.data.size();  // a half length is as missing as none
    }
  } else {
    out.Size = 1;
    out.Length = l;
  }
  return out;
}

namespace {

// Keys order as their texts do: templates ("_" sorts after every hex digit) after primitives,
// tags by their bytes (upper-case hex keeps the byte order, and a prefix sorts first).
int CompareKey(bool ca, std::span<const uint8_t> a, bool cb, std::span<const uint8_t> b) {
  if (ca != cb) return ca ? 1 : -1;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Lower-case digits are refused, so a lookup with "9f38" finds nothing.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string TlvMap::KeyOf(const Entry& e) const {
  std::string key;
  key.reserve(1 + 2 * e.TagSize);
  if (e.Constructed) key += '_';
  AppendHex(key, TagOf(e));
  return key;
}

// The key text is turned back into tag bytes, so no entry's text has to be built for the
// comparison. An empty key, an odd number of digits or a non-hex character gives nullopt. The
// returned span points into data_ and must not outlive it.
std::optional<std::span<const uint8_t>> TlvMap::Find(std::string_view key) const {
  const bool constructed = !key.empty() && key[0] == '_';
  if (constructed) key.remove_prefix(1);
  if (key.empty() || key.size() % 2 != 0) return std::nullopt;
  // Tags of up to 16 bytes are decoded on the stack; a longer key takes the heap buffer instead.
  uint8_t small[16];
  Bytes large;
  uint8_t* tag = small;
  if (key.size() / 2 > sizeof small) {
    large.resize(key.size() / 2);
    tag = large.data();
  }
  for (size_t i = 0; i < key.size(); i += 2) {
    const int hi = HexNibble(key[i]), lo = HexNibble(key[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    tag[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  const std::span<const uint8_t> want(tag, key.size() / 2);
  // The 0 is a placeholder the lambda ignores; the real target is the captured pair of constructed
  // and want. The search relies on the order TlvParse leaves in entries_.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), 0, [&](const Entry& e, int) {
    return CompareKey(e.Constructed, TagOf(e), constructed, want) < 0;
  });
  if (it == entries_.end() || CompareKey(it->Constructed, TagOf(*it), constructed, want) != 0) {
    return std::nullopt;
  }
  return ValueOf(*it);
}

// The result is a copy and may outlive the map. An absent tag and a present tag of length zero
// both come back empty; Find or Contains tells them apart.
Bytes TlvMap::Get(std::string_view key) const {
  auto v = Find(key);
  return v ? Bytes(v->begin(), v->end()) : Bytes();
}

// For example, 70 03 5A 01 12 gives two entries: "_70" with value 5A 01 12, and "5A" with value
// 12.
TlvMap TlvParse(std::span<const uint8_t> data) {
  TlvMap m;
  if (data.empty()) return m;
  // Offsets are 32-bit; no card answer comes near that size.
  data = data.first(std::min<size_t>(data.size(), std::numeric_limits<uint32_t>::max()));
  // The reader must run over this copy, not the caller's bytes, because the offsets stored below
  // are later applied to data_.
  m.data_.assign(data.begin(), data.end());
  m.entries_.reserve(24);
  TlvReader r(m.data_);
  uint32_t order = 0;
  for (;;) {
    const size_t tag_start = SkipTag(r);
    // SkipTag stays in place only at the end of the input, so this is the normal way out.
    if (r.pos == tag_start) break;
    const size_t tag_end = r.pos;
    const TagLen len = readTagLen(r);
    if (len.End) break;
    const bool constructed = (r.data[tag_start] & kConstructedBit) != 0;
    const size_t take = std::min<size_t>(len.Length, r.left());
    // A template that claims more than is left is kept with the shorter size, and its children are
    // still parsed.
    if (!constructed && take < len.Length) break;
    TlvMap::Entry e;
    e.TagOffset = static_cast<uint32_t>(tag_start);
    e.TagSize = static_cast<uint32_t>(tag_end - tag_start);
    e.Offset = static_cast<uint32_t>(r.pos);
    e.Size = static_cast<uint32_t>(take);
    e.Order = order++;
    e.Constructed = constructed;
    if constexpr (kTlvTrace) {
      TraceTlvElement(r.data.subspan(tag_start, e.TagSize), len.Length,
                      r.data.subspan(r.pos, take));
    }
    m.entries_.push_back(e);
    // A template's bytes are not consumed: its children follow as entries of the same map.
    if (!constructed) r.pos += take;
  }
  // One entry per key, the latest arrival winning.
  auto less = [&m](const TlvMap::Entry& a, const TlvMap::Entry& b) {
    const int c = CompareKey(a.Constructed, m.TagOf(a), b.Constructed, m.TagOf(b));
    // std::sort is not stable, so Order has to break ties to put the latest arrival last in its
    // run of equal keys.
    return c != 0 ? c < 0 : a.Order < b.Order;
  };
  std::sort(m.entries_.begin(), m.entries_.end(), less);
  auto same_key = [&m](const TlvMap::Entry& a, const TlvMap::Entry& b) {
    return CompareKey(a.Constructed, m.TagOf(a), b.Constructed, m.TagOf(b)) == 0;
  };
  size_t w = 0;
  for (size_t i = 0; i < m.entries_.size(); ++i) {
    // Skipping an entry whose successor has the same key leaves the last of each run. The
    // compaction works in place because w never passes i.
    if (i + 1 < m.entries_.size() && same_key(m.entries_[i + 1], m.entries_[i])) continue;
    m.entries_[w++] = m.entries_[i];
  }
  m.entries_.resize(w);
  return m;
}

// Bytes 01 02 give 258. The value is zeroed first, so it is 0 after the error too.
cvnlib::Err DecodeInteger(std::span<const uint8_t> data, uint64_t& value) {
  value = 0;
  if (data.size() > 8) return PlainError("don't support more than 64 bit");
  for (uint8_t b : data) value = value << 8 | b;
  return std::nullopt;
}

cvnlib::BaseErrorType PlainError(std::string text) {
  cvnlib::BaseErrorType e;
  e.Message = std::move(text);
  return e;
}

std::string ErrorText(const cvnlib::BaseErrorType& e) {
  return e.Code.empty() ? e.Message : e.Error();
}

std::string HexUpper(std::span<const uint8_t> data) {
  std::string out;
  out.reserve(2 * data.size());
  AppendHex(out, data);
  return out;
}

}  // namespace app::hw::emv
