/*
 * Looks up tags, status words and CVM codes in fixed tables and turns chip-card values into trace
 * text. An element's dictionary row decides its display: list-like values are walked byte by byte,
 * the others are shown as hex, text or a dump. The element list keeps arrival order and look-ups
 * return the first match, so an earlier duplicate hides a later one. Logging an element joins
 * these steps: find its name, find the element, mask or display the value, write one line.
 */
#include "app/emv/emv_data.hpp"

#include <algorithm>
#include <utility>

#include "app/emv/emv_trace.hpp"
#include "cvnlib/data_element.hpp"
#include "cvnlib/format.hpp"

namespace app::hw::emv {
namespace {

std::string AsText(std::span<const uint8_t> raw) { return std::string(raw.begin(), raw.end()); }

// A code missing from the table gives an empty view, which the trace prints as a blank line.
std::string_view TextOf(const std::map<uint8_t, std::string_view>& table, uint8_t code) {
  auto it = table.find(code);
  return it == table.end() ? std::string_view() : it->second;
}

// CVM lists (and the AIP display, which reads the same way) start with the amounts X and Y.
constexpr size_t kCvmAmountsSize = 8;
// The first byte of a rule carries both parts: 0x42 has the 0x40 bit set (go on to the next rule)
// and method 0x02. The top bit is masked away and plays no part in the display.
constexpr uint8_t kCvmApplySucceeding = 0x40;
constexpr uint8_t kCvmMethodMask = 0x3F;

}  // namespace

const TagDef* FindTagDef(std::string_view tag) {
  for (const TagDef& row : TagDictionary()) {
    if (row.Tag == tag) return &row;
  }
  return nullptr;
}

std::string GetTagFromTagDef(std::string_view tag) {
  if (const TagDef* row = FindTagDef(tag)) return std::string(row->Name);
  return cvnlib::Format("Unknown Tag/%s/", tag);
}

// The bytes 9F 02 06 9A 03 give {"9F02", 6} and {"9A", 3}. The walk ends when no further tag can
// be read.
std::vector<TagLength> DataElement::GetTagList() const {
  std::vector<TagLength> out;
  TlvReader r(Raw);
  for (;;) {
    Bytes tag = readTag(r);
    if (tag.empty()) break;
    const TagLen len = readTagLen(r);
    // The pair is stored before the end test, so a last tag without a length still reaches the
    // caller; tagList drops such a tag instead.
    out.push_back(TagLength{HexUpper(tag), len.End ? 0 : static_cast<int>(len.Length)});
    if (len.End) break;
  }
  return out;
}

// DisplayKind is tested before Format, so a list tag never falls through to the plain hex form. A
// tag outside the dictionary is dumped, since nothing is known of its format.
std::string DataElement::DisplayValue() const {
  const TagDef* row = FindTagDef(Tag);
  if (row == nullptr) return cvnlib::HexDump(Raw);
  if (row->DisplayKind == "tag_list") return tagList(*this);
  if (row->DisplayKind == "cvm_list") return cvmList(*this);
  if (row->DisplayKind == "aip_list") return aipList(*this);
  // A kind that none of the branches above handles shows as empty text, whatever its Format.
  if (!row->DisplayKind.empty()) return {};
  if (row->Format == "hex" || row->Format == "bcd") return HexUpper(Raw);
  if (row->Format == "str") return AsText(Raw);
  if (row->Format == "byte") return "\n" + cvnlib::HexDump(Raw);
  return cvnlib::Format("[%s] !!!!! %X", row->Format, Raw);
}

const DataElement* DataElementList::Find(std::string_view tag) const {
  for (const DataElement& e : Elements) {
    if (e.Tag == tag) return &e;
  }
  return nullptr;
}

DataElement* DataElementList::Find(std::string_view tag) {
  // as_const selects the const overload; without it the call would recurse into itself. Casting
  // const away is valid because this overload only runs on a non-const list.
  return const_cast<DataElement*>(std::as_const(*this).Find(tag));
}

// Duplicates are not looked for here. Growing the vector can move its elements, so a pointer from
// an earlier Find must not be used after an Append, or after a Set that had to append.
void DataElementList::Append(std::string_view tag, std::span<const uint8_t> value) {
  DataElement e;
  e.Tag = std::string(tag);
  e.Raw.assign(value.begin(), value.end());
  e.Length = static_cast<int>(value.size());
  Elements.push_back(std::move(e));
}

void DataElementList::Set(std::string_view tag, std::span<const uint8_t> value) {
  if (DataElement* e = Find(tag)) {
    e->Raw.assign(value.begin(), value.end());
    return;
  }
  Append(tag, value);
}

void DataElementList::ShowElement(std::string_view tag) const {
  const std::string name = GetTagFromTagDef(tag);
  const DataElement* e = Find(tag);
  if (e == nullptr) {
    cvnlib::LOGDebug("%-4s %02d - %s\n\t\tValue: %s\n", tag, 0, name, "Not Found");
    return;
  }
  // The secrecy test comes before any rendering, so a secret value goes to TraceValue and never
  // through DisplayValue.
  const std::string value = IsSecretChipTag(tag) ? TraceValue(tag, e->Raw) : e->DisplayValue();
  cvnlib::LOGDebug("%-4s %02d - %s\n\t\tValue: %s\n", e->Tag, e->Length, name, value);
}

// SW2 is compared as two hex digits of text. For C3 the patterns "C3", "C" and "" would all match,
// and the first row wins, so among rows of the same SW1 a specific pattern has to stand before a
// more general one.
std::string GetSwDetail(uint8_t sw1, uint8_t sw2) {
  const char digits[] = "0123456789ABCDEF";
  const char sw2_text[2] = {digits[sw2 >> 4], digits[sw2 & 0x0F]};
  const std::string_view sw2_hex(sw2_text, 2);
  for (const StatusWordRow& row : StatusWordTable()) {
    if (row.Sw1 != sw1) continue;
    if (sw2_hex.starts_with(row.Pattern)) {  // equal, a prefix, or the empty "any" pattern
      return cvnlib::Format("%02X:%02X - %s", sw1, sw2, row.Text);
    }
  }
  return cvnlib::Format("%02X:%02X - Unknown Error", sw1, sw2);
}

const std::map<uint8_t, std::string_view>& glCvmMethods() {
  static const std::map<uint8_t, std::string_view> table = {
      {0x00, "Fail CVM processing"},
      {0x01, "Plaintext PIN verification performed by ICC"},
      {0x02, "Enciphered PIN verified online"},
      {0x03, "Plaintext PIN verification performed by ICC and signature (paper)"},
      {0x04, "Enciphered PIN verification performed by ICC"},
      {0x05, "Enciphered Pin verification performed by ICC and signature (paper)"},
      {0x1E, "Signature (paper)"},
      {0x1F, "No CVM required"},
  };
  return table;
}

const std::map<uint8_t, std::string_view>& glCvmConditions() {
  static const std::map<uint8_t, std::string_view> table = {
      {0x00, "Always"},
      {0x01, "If unattended cash"},
      {0x02, "If not unattended cash and not manual cash and not purchase with cashback"},
      {0x03, "If terminal supports the CVM"},
      {0x04, "If manual cash"},
      {0x05, "If purchase with cashback"},
      {0x06, "If transaction is in the application currency and is under X value"},
      {0x07, "If transaction is in the application currency and is over X value"},
      {0x08, "If transaction is in the application currency and is under Y value"},
      {0x09, "If transaction is in the application currency and is over Y value"},
      {0x0A, "RFU"},
      {0x0B, "Reserved for use by individual payment systems"},
  };
  return table;
}

std::string tagList(const DataElement& e) {
  std::string out = "\n";
  TlvReader r(e.Raw);
  for (;;) {
    const Bytes tag = readTag(r);
    if (tag.empty()) break;
    const TagLen len = readTagLen(r);
    if (len.End) break;
    out += cvnlib::Format("\t\t\tTAG: %-4X %02d - %s\n", tag, len.Length,
                          GetTagFromTagDef(HexUpper(tag)));
  }
  return out;
}

// A 12-byte value has rules at offsets 8 and 10. The rule 42 03 prints the "Apply succeeding"
// line, "Enciphered PIN verified online" and "If terminal supports the CVM". The amounts are
// skipped without being shown, and a value of eight bytes or fewer gives only the opening line
// break.
std::string cvmList(const DataElement& e) {
  std::string out = "\n";
  // Length is signed, and a negative one would turn into a huge size_t, so it is raised to zero
  // first.
  const size_t length = static_cast<size_t>(std::max(e.Length, 0));
  // Each rule is two bytes; a value shorter than its recorded length ends the walk.
  for (size_t pos = kCvmAmountsSize; pos < length && pos + 1 < e.Raw.size(); pos += 2) {
    const uint8_t rule = e.Raw[pos];
    const uint8_t condition = e.Raw[pos + 1];
    out += (rule & kCvmApplySucceeding)
               ? "\t\tApply succeeding CV Rule if this CVM is unsucccessful\n"
               : "\t\tFail cardholder verification if this CVM is unsuccessful\n";
    out += cvnlib::Format("\t\t\t\t%s\n", TextOf(glCvmMethods(), rule & kCvmMethodMask));
    out += cvnlib::Format("\t\t\t%s\n", TextOf(glCvmConditions(), condition));
  }
  return out;
}

std::string aipList(const DataElement& e) { return cvmList(e); }

}  // namespace app::hw::emv
