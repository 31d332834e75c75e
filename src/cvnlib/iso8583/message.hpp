// ISO 8583 messages: a layout (template record) whose members are field objects described by one
// table per layout, the message that packs such a record behind its MTI and bitmaps, and the
// parser that turns received bytes into a fresh record of the template registered for the MTI.
//
// A layout is a struct deriving from Layout<Self> with std::optional<FieldType> members (an
// absent member is an absent field object) and a static Members() table naming each member's
// attributes as text, in declaration order:
//
//   struct Reply : Layout<Reply> {
//     std::optional<Numeric> STAN;
//     std::optional<Alphanumeric> Respcode;
//     static std::span<const MemberRow<Reply>> Members();
//   };
//   ... Member<&Reply::STAN>("STAN", "11", "6", "bcd"), Member<&Reply::Respcode>(...)
//
// Attributes: `field` (decimal field number; a member without one is skipped), `length` (decimal
// defined length; absent means none) and `encode` (one word: the value encoding with an ASCII
// head; two words "head,value"; absent: ASCII for both). A later member with the same field
// number replaces an earlier one.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cvnlib/iso8583/encoding.hpp"
#include "cvnlib/iso8583/fields.hpp"

namespace cvnlib::iso8583 {

// A member's attributes as written in its layout's table.
struct MemberText {
  std::string_view name;
  std::string_view field;
  std::string_view length;
  std::string_view encode;
};

// A member's parsed attributes; `fault` set when they are no numbers.
struct MemberDescription {
  bool skip = false;  // no field number
  int Index = 0;
  int Encode = 0;
  int LenEncode = 0;
  int Length = -1;
  std::string fault;
};

// A layout's table parsed: each member's attributes and, by field number, the members that
// carry it, the later first (a layout parses its table once).
struct LayoutIndex {
  static constexpr int kMaxField = 128;
  std::vector<MemberDescription> members;
  std::array<int, kMaxField + 1> last;  // by field number, the last member carrying it; -1 none
  std::vector<int> previous;  // by member, the member before it with the same number; -1 none
  std::vector<int> faulty;    // members whose attributes are no numbers
};
LayoutIndex IndexMembers(const class Record& data);

// A template record, seen through its layout's table.
class Record {
 public:
  virtual ~Record() = default;
  virtual size_t MemberCount() const = 0;
  virtual MemberText MemberAt(size_t i) const = 0;
  // The member's field object, nullptr when absent.
  virtual Iso8583Type* FieldAt(size_t i) = 0;
  // Gives the member a new empty field object.
  virtual void InitAt(size_t i) = 0;
  // A new record of the same type, every member absent.
  virtual std::shared_ptr<Record> NewRecord() const = 0;
  // Gives every member a new empty field object.
  virtual void InitAll() = 0;
  virtual const LayoutIndex& Index() const = 0;
};

template <class R>
struct MemberRow {
  MemberText text;
  Iso8583Type* (*get)(R&);
  void (*init)(R&);
};

namespace detail {
template <auto M>
struct MemberAccess;
template <class R, class F, std::optional<F> R::*M>
struct MemberAccess<M> {
  using RecordType = R;
  static Iso8583Type* Get(R& r) {
    auto& member = r.*M;
    return member ? &*member : nullptr;
  }
  static void Init(R& r) { r.*M = EmptyField<F>(); }
};
}  // namespace detail

// One row of a layout's table for the member M (a pointer to a std::optional field member).
template <auto M>
constexpr MemberRow<typename detail::MemberAccess<M>::RecordType> Member(std::string_view name,
                                                                         std::string_view field,
                                                                         std::string_view length,
                                                                         std::string_view encode) {
  using Access = detail::MemberAccess<M>;
  return {{name, field, length, encode}, &Access::Get, &Access::Init};
}

template <class Self>
class Layout : public Record {
 public:
  size_t MemberCount() const override { return Self::Members().size(); }
  MemberText MemberAt(size_t i) const override { return Self::Members()[i].text; }
  Iso8583Type* FieldAt(size_t i) override {
    return Self::Members()[i].get(static_cast<Self&>(*this));
  }
  void InitAt(size_t i) override { Self::Members()[i].init(static_cast<Self&>(*this)); }
  std::shared_ptr<Record> NewRecord() const override { return std::make_shared<Self>(); }
  void InitAll() override {
    for (const auto& row : Self::Members()) row.init(static_cast<Self&>(*this));
  }
  const LayoutIndex& Index() const override {
    static const LayoutIndex parsed = IndexMembers(*this);
    return parsed;
  }
};

// One parsed field description.
struct fieldInfo {
  int Index = 0;
  int Encode = kAscii;
  int LenEncode = kAscii;
  int Length = -1;
  Iso8583Type* Field = nullptr;
};

// The descriptions of a record by field number; only numbers 1 to 128 can be packed or loaded.
class FieldInfos {
 public:
  static constexpr int kMaxField = LayoutIndex::kMaxField;
  FieldInfos() { slot_.fill(0); }
  const fieldInfo* Find(int field) const;
  void Put(const fieldInfo& info);
  size_t size() const { return infos_.size(); }
  void reserve(size_t n) { infos_.reserve(n); }

 private:
  std::array<uint16_t, kMaxField + 1> slot_;  // 1 + the index in infos_ of numbers 1..128; 0 none
  std::vector<fieldInfo> infos_;              // numbers outside 1..128 are kept, never packed
};

// The descriptions of `data` (Faults: no record, an attribute that is not a number).
FieldInfos parseFields(Record* data);
// Gives every field-object member of `data` a new empty object.
void initStruct(Record& data);

// MTI as packed: MTIEncode 1 two BCD bytes, anything else four ASCII characters.
Error encodeMti(std::string_view mti, int mtiEncode, ByteString& out);
Error decodeMti(std::span<const uint8_t> raw, int encode, std::string& mti);

struct Message {
  std::string MTI;
  int MTIEncode = 0;     // 1: two BCD bytes; 0: four ASCII characters
  int BitmapEncode = 0;  // 1: each bitmap as upper-case hexadecimal text; else raw bytes
  bool SecondBitmap = false;
  Record* Data = nullptr;  // not owned, except the fresh record of a parse (held below)

  // The packed message in `out`; nothing on an error.
  Error Bytes(ByteString& out);
  // Fills the field objects of Data from `raw`.
  Error Load(std::span<const uint8_t> raw);

  std::shared_ptr<Record> Owned;  // the record a parse made, kept alive with the message
};

// A parse: the message (absent when the MTI could not be read, no template fits, or a fault
// ended it) and the error, if any; a message that failed to load comes with its error.
struct ParseResult {
  std::optional<Message> message;
  Error error;
};

class Parser {
 public:
  // Files the record's type under the MTI (only the length of the MTI is checked).
  Error Register(std::string_view mti, const Record* tmpl);
  ParseResult Parse(std::span<const uint8_t> raw) const;

  std::map<std::string, std::shared_ptr<const Record>, std::less<>> Templates;
  int MTIEncode = 0;
  int BitmapEncode = 0;
};

}  // namespace cvnlib::iso8583
