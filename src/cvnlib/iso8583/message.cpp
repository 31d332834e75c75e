/*
 * Packs and parses whole ISO 8583 messages: the MTI, a bitmap, then the fields that the bitmap
 * announces, in ascending order. IndexMembers turns the text attributes of a record's members into
 * descriptions, and Serve uses these to find the object behind a field number, for packing and
 * loading alike. Parser picks a template by MTI, sets up a new record and lets Message::Load fill
 * it. Expected failures are returned as plain texts, while exceptions caught in the Message and
 * Parser methods come back as critical errors.
 */
#include "cvnlib/iso8583/message.hpp"

#include <exception>

#include "cvnlib/format.hpp"
#include "cvnlib/log.hpp"
#include "cvnlib/strings.hpp"

namespace cvnlib::iso8583 {

namespace {

constexpr std::string_view kCritical = "Critical error:";
constexpr size_t kBitmapSize = 8;

std::string Critical(const std::exception& e) { return std::string(kCritical) + e.what(); }

// Writes a fault and the place that raised it to the process-wide log.
void LogFault(const std::exception& e) {
  // Other standard exceptions can arrive here too; they carry no origin, hence the fallback text.
  const auto* fault = dynamic_cast<const Fault*>(&e);
  WriteLogLine(Format("Error: %s\n%s", e.what(), fault ? fault->Where() : "(no location)"));
}

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a bitmap written as hexadecimal text.
Error DecodeHexBitmap(std::span<const uint8_t> text, uint8_t* bitmap) {
  // Needs an even number of characters and room for half as many bytes in `bitmap`. The position
  // in the error counts from 1.
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexValue(text[i]);
    const int low = HexValue(text[i + 1]);
    if (high < 0 || low < 0) {
      return Format("invalid hexadecimal byte in the bitmap at character %d",
                    i + (high < 0 ? 1 : 2));
    }
    bitmap[i / 2] = static_cast<uint8_t>(high << 4 | low);
  }
  return std::nullopt;
}

bool BitSet(const uint8_t* bitmap, int field) {
  // Field 1 is the highest bit of the first byte. Field 11 gives byte 10 / 8 = 1 and shift 7 - 2 =
  // 5, so mask 0x20.
  return (bitmap[(field - 1) / 8] >> (7 - (field - 1) % 8) & 1) != 0;
}

void SetBit(uint8_t* bitmap, int field) {
  bitmap[(field - 1) / 8] |= static_cast<uint8_t>(1 << (7 - (field - 1) % 8));
}

}  // namespace

const fieldInfo* FieldInfos::Find(int field) const {
  if (field >= 1 && field <= kMaxField) {
    // A slot holds the position in infos_ plus one, so 0 can mean that the field is not there.
    // Numbers outside the table are searched one by one below.
    const uint16_t slot = slot_[static_cast<size_t>(field)];
    return slot ? &infos_[slot - 1u] : nullptr;
  }
  for (const fieldInfo& info : infos_) {
    if (info.Index == field) return &info;
  }
  return nullptr;
}

void FieldInfos::Put(const fieldInfo& info) {
  // A second description for the same number replaces the first in its place, so the order of the
  // list and the slots stay valid.
  if (fieldInfo* known = const_cast<fieldInfo*>(Find(info.Index))) {
    *known = info;
    return;
  }
  infos_.push_back(info);
  // Layouts have far fewer than 65535 members.
  if (info.Index >= 1 && info.Index <= kMaxField) {
    // Taken after the push, so the size is the new entry's position plus one, as Find expects.
    slot_[static_cast<size_t>(info.Index)] = static_cast<uint16_t>(infos_.size());
  }
}

// Works in two passes: the first turns each member's texts into a description, the second links
// the members that share a field number. An entry of -1 ends such a chain.
LayoutIndex IndexMembers(const Record& data) {
  LayoutIndex index;
  index.last.fill(-1);
  index.previous.assign(data.MemberCount(), -1);
  std::vector<MemberDescription>& out = index.members;
  out.resize(data.MemberCount());
  for (size_t i = 0; i < out.size(); ++i) {
    const MemberText text = data.MemberAt(i);
    MemberDescription& d = out[i];
    if (text.field.empty()) {
      d.skip = true;
      continue;
    }
    const auto index = ParseWhole<int>(text.field);
    if (!index) {
      // The fault is only noted here, because it matters only if the member is present in a
      // record; IndexOf makes that check and throws.
      d.fault = "value of field must be numeric";
      continue;
    }
    d.Index = *index;
    if (!text.length.empty()) {
      const auto length = ParseWhole<int>(text.length);
      if (!length) {
        d.fault = "value of length must be numeric";
        continue;
      }
      d.Length = *length;
    }
    if (!text.encode.empty()) {
      // Exactly one comma separates the head's encoding from the value's: "bcd,ascii" means a BCD
      // head and an ASCII value. Without a comma, or with several, the first word is the value's
      // encoding and LenEncode is not touched.
      const size_t comma = text.encode.find(',');
      const bool two_words = comma != std::string_view::npos &&
                             text.encode.find(',', comma + 1) == std::string_view::npos;
      if (two_words) {
        d.LenEncode = EncodingOf(text.encode.substr(0, comma));
        d.Encode = EncodingOf(text.encode.substr(comma + 1));
      } else {
        d.Encode = EncodingOf(text.encode.substr(0, comma));
      }
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    const MemberDescription& d = out[i];
    if (d.skip) continue;
    if (!d.fault.empty()) {
      index.faulty.push_back(static_cast<int>(i));
    } else if (d.Index >= 1 && d.Index <= LayoutIndex::kMaxField) {
      // Each member points back to the one before it with the same number. If members 2 and 5 both
      // describe field 7, last[7] is 5, previous[5] is 2 and previous[2] is -1. The old `last`
      // must be saved before it is overwritten.
      int& last = index.last[static_cast<size_t>(d.Index)];
      index.previous[i] = last;
      last = static_cast<int>(i);
    }
  }
  return index;
}

namespace {

const LayoutIndex& IndexOf(Record* data) {
  if (!data) throw Fault("data must be a struct");
  const LayoutIndex& index = data->Index();
  // A present member whose attributes are no numbers spoils the whole description.
  for (int i : index.faulty) {
    if (data->FieldAt(static_cast<size_t>(i))) {
      throw Fault(index.members[static_cast<size_t>(i)].fault);
    }
  }
  return index;
}

// The present field object that serves field `n`, and its description.
struct Served {
  Iso8583Type* field = nullptr;
  const MemberDescription* d = nullptr;
};
Served Serve(Record& data, const LayoutIndex& index, int n) {
  // Walks from the last declared member to the first, so a later member takes precedence and an
  // earlier one serves only when the later ones are absent.
  for (int i = index.last[static_cast<size_t>(n)]; i >= 0;
       i = index.previous[static_cast<size_t>(i)]) {
    if (Iso8583Type* f = data.FieldAt(static_cast<size_t>(i))) {
      return {f, &index.members[static_cast<size_t>(i)]};
    }
  }
  return {};
}

}  // namespace

FieldInfos parseFields(Record* data) {
  const LayoutIndex& index = IndexOf(data);
  FieldInfos infos;
  infos.reserve(index.members.size());
  for (size_t i = 0; i < index.members.size(); ++i) {
    const MemberDescription& d = index.members[i];
    if (d.skip) continue;
    Iso8583Type* field = data->FieldAt(i);
    if (!field) continue;
    // Members come in declaration order and Put replaces duplicates, so the last present member
    // wins, the same choice that Serve makes.
    infos.Put(fieldInfo{d.Index, d.Encode, d.LenEncode, d.Length, field});
  }
  return infos;
}

void initStruct(Record& data) { data.InitAll(); }

Error encodeMti(std::string_view mti, int mtiEncode, ByteString& out) {
  if (mti.empty()) return std::string("MTI is required");
  if (mti.size() != 4 || !ParseWhole<unsigned>(mti)) return std::string("MTI is invalid");
  // "0200" becomes the two bytes 02 00 with code 1. Any other code writes four characters here,
  // while decodeMti accepts only 0 and 1.
  if (mtiEncode == 1) {
    out = bcd(mti);
  } else {
    out.assign(mti.begin(), mti.end());
  }
  return std::nullopt;
}

Error decodeMti(std::span<const uint8_t> raw, int encode, std::string& mti) {
  const size_t need = encode == 1 ? 2 : 4;
  // The size is checked first, so both reads below are within the data.
  if (raw.size() < need) return std::string("bad MTI raw data");
  if (encode == 0) {
    mti.assign(raw.begin(), raw.begin() + 4);
  } else if (encode == 1) {
    mti = Unpack(raw.first(2));
  } else {
    return std::string("invalid encode type");
  }
  return std::nullopt;
}

Error Message::Bytes(ByteString& out) {
  out.clear();
  try {
    ByteString mti;
    if (auto e = encodeMti(MTI, MTIEncode, mti)) return e;
    const LayoutIndex& index = IndexOf(Data);
    const int last = SecondBitmap ? 128 : 64;
    uint8_t bitmap[2 * kBitmapSize] = {};
    // The highest bit tells the reader that a second bitmap of 8 bytes follows the first.
    if (SecondBitmap) bitmap[0] |= 0x80;
    // Kept per thread so that repeated packing reuses their room. A field's Bytes must therefore
    // not pack another Message on the same thread, as that would clear `fields` halfway.
    thread_local ByteString fields, scratch;
    fields.clear();
    // Field 1 is the secondary bitmap's bit, never a field of its own.
    for (int n = 2; n <= last; ++n) {
      const Served s = Serve(*Data, index, n);
      // An absent or empty field leaves its bit clear and adds no bytes, so bitmap and data stay
      // in step.
      if (!s.field || s.field->IsEmpty()) continue;
      SetBit(bitmap, n);
      if (auto e = s.field->Bytes(s.d->Encode, s.d->LenEncode, s.d->Length, scratch)) return e;
      fields.insert(fields.end(), scratch.begin(), scratch.end());
    }
    // The bitmap is complete only after the loop, which is why the fields are collected apart and
    // `out` is filled from here on. An error inside the loop thus leaves `out` empty.
    const std::span<const uint8_t> map(bitmap, SecondBitmap ? 2 * kBitmapSize : kBitmapSize);
    out.reserve(mti.size() + 2 * map.size() + fields.size());
    out.insert(out.end(), mti.begin(), mti.end());
    if (BitmapEncode == 1) {
      const std::string hex = UpperHex(map);
      out.insert(out.end(), hex.begin(), hex.end());
    } else {
      out.insert(out.end(), map.begin(), map.end());
    }
    out.insert(out.end(), fields.begin(), fields.end());
    return std::nullopt;
  } catch (const std::exception& e) {
    out.clear();
    return Critical(e);
  }
}

Error Message::Load(std::span<const uint8_t> raw) {
  try {
    // Parser::Parse has already decoded the MTI to choose the template and sets it beforehand; its
    // bytes are still skipped below.
    if (MTI.empty()) {
      if (auto e = decodeMti(raw, MTIEncode, MTI)) return e;
    }
    size_t pos = MTIEncode == 1 ? 2 : 4;
    uint8_t bitmap[2 * kBitmapSize] = {};
    size_t map_size = kBitmapSize;
    if (BitmapEncode == 1) {
      if (auto e = DecodeHexBitmap(Take(raw, pos, 2 * kBitmapSize), bitmap)) return e;
      // The first 16 characters have to be decoded before it is known whether 16 more follow. If
      // so, all 32 are decoded again from the start.
      if (bitmap[0] & 0x80) {
        map_size = 2 * kBitmapSize;
        if (auto e = DecodeHexBitmap(Take(raw, pos, 4 * kBitmapSize), bitmap)) return e;
      }
      pos += 2 * map_size;
    } else {
      auto map = Take(raw, pos, kBitmapSize);
      if (map[0] & 0x80) {
        map_size = 2 * kBitmapSize;
        map = Take(raw, pos, map_size);
      }
      std::copy(map.begin(), map.end(), bitmap);
      pos += map_size;
    }
    if (map_size > kBitmapSize) SecondBitmap = true;
    const LayoutIndex& index = IndexOf(Data);
    const int last = static_cast<int>(map_size) * 8;
    for (int n = 2; n <= last; ++n) {
      if (!BitSet(bitmap, n)) continue;
      const Served s = Serve(*Data, index, n);
      // An unknown field ends the parse, because without a description its size, and so the start
      // of the next field, cannot be known.
      if (!s.field) return Format("field %d not defined", n);
      size_t consumed = 0;
      if (auto e =
              s.field->Load(raw.subspan(pos), s.d->Encode, s.d->LenEncode, s.d->Length, consumed)) {
        return Format("field %d: %s", n, *e);
      }
      // A field's Load must not report more bytes than it was given, or the next subspan would
      // start beyond the data.
      pos += consumed;
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    LogFault(e);
    return Critical(e);
  }
}

Error Parser::Register(std::string_view mti, const Record* tmpl) {
  try {
    if (mti.size() != 4) return std::string("MTI must be a 4 digit numeric field");
    if (!tmpl) throw Fault("data must be a struct");
    // Registering the same MTI again replaces the earlier template.
    Templates.insert_or_assign(std::string(mti), tmpl->NewRecord());
    return std::nullopt;
  } catch (const std::exception& e) {
    return Critical(e);
  }
}

ParseResult Parser::Parse(std::span<const uint8_t> raw) const {
  try {
    std::string mti;
    if (auto e = decodeMti(raw, MTIEncode, mti)) return {std::nullopt, e};
    auto it = Templates.find(mti);
    if (it == Templates.end()) {
      return {std::nullopt, "no template registered for MTI: " + mti};
    }
    // Loading works on a record made for this call, so the registered template is not filled with
    // message data.
    std::shared_ptr<Record> data = it->second->NewRecord();
    initStruct(*data);
    ParseResult result;
    result.message.emplace();
    Message& m = *result.message;
    m.MTI = mti;
    m.MTIEncode = MTIEncode;
    m.BitmapEncode = BitmapEncode;
    // The plain pointer has to be taken before the move on the next line, which leaves `data`
    // empty.
    m.Data = data.get();
    m.Owned = std::move(data);
    // When Load returns an error, the result still holds the message with the fields read up to
    // that point; the failures before it return no message.
    result.error = m.Load(raw);
    return result;
  } catch (const std::exception& e) {
    LogFault(e);
    return {std::nullopt, Critical(e)};
  }
}

}  // namespace cvnlib::iso8583
