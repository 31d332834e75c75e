// The chip card's data elements and the fixed tables that name them: the EMV tag dictionary,
// the smart-card status words, the CVM method and condition texts, and the displays of the
// EMV trace. These records are the chip card's own; the terminal-message records of the
// same names live in cvnlib.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/emv/emv_tlv.hpp"
#include "cvnlib/log.hpp"

namespace app::hw::emv {

// One row of the tag dictionary. Only Tag, Name, Format and DisplayKind are read; the other
// fields describe the tag.
struct TagDef {
  std::string_view Tag;  // upper-case hex
  std::string_view Name;
  std::string_view Source;       // "Card", "Terminal", "Issuer", "POS", ... or empty
  std::string_view Templates;    // the templates the tag appears in, e.g. "70,77"
  std::string_view Structure;    // "primitive", "constructed" or empty
  std::string_view Format;       // "hex", "str", "bcd" or "byte"
  std::string_view DisplayKind;  // "tag_list", "cvm_list" or empty
  std::string_view Extra1;       // unused
  std::string_view Extra2;       // unused
};

// The dictionary's 93 rows in table order.
std::span<const TagDef> TagDictionary();
// The first row with the tag, or nullptr.
const TagDef* FindTagDef(std::string_view tag);
// The Name of the tag's row, else "Unknown Tag/%s/" with the tag.
std::string GetTagFromTagDef(std::string_view tag);

// One (tag, length) pair of a data object list.
struct TagLength {
  std::string Tag;  // upper-case hex
  int Size = 0;
};

// One chip-card element.
struct DataElement {
  std::string Tag;  // upper-case hex, e.g. "9F38"
  Bytes Raw;
  int Length = 0;     // the value's length when the element was made; a replacement keeps it
  std::string Value;  // carried, never filled here
  std::shared_ptr<const cvnlib::TermInfoResult> TermInfo;  // carried, never filled here

  // The value read as a data object list: each tag with the length after it. A tag without
  // a length ends the walk with size 0.
  std::vector<TagLength> GetTagList() const;
  // The value as the trace shows it (see the dictionary's Format and DisplayKind).
  std::string DisplayValue() const;
};

// The elements of a card or of the terminal, in order of arrival.
struct DataElementList {
  std::vector<DataElement> Elements;

  // The first element with the tag, or nullptr.
  const DataElement* Find(std::string_view tag) const;
  DataElement* Find(std::string_view tag);
  // Appends a new element (its Length the value's).
  void Append(std::string_view tag, std::span<const uint8_t> value);
  // Replaces the value of the first element with the tag (its Length stays), or appends.
  void Set(std::string_view tag, std::span<const uint8_t> value);
  void Clear() { Elements.clear(); }
  bool empty() const { return Elements.empty(); }

  // Logs at debug level "%-4s %02d - %s\n\t\tValue: %s\n" for the first element with the tag
  // (secret values masked), or the tag, 0, its name and "Not Found".
  void ShowElement(std::string_view tag) const;
};

// The text of a status word: "%02X:%02X - %s" with the first matching row's text, else
// "%02X:%02X - Unknown Error".
std::string GetSwDetail(uint8_t sw1, uint8_t sw2);

// One row of the status-word table. Pattern: two hex digits, one (a prefix), empty (any SW2)
// or "--" (a group heading that never matches).
struct StatusWordRow {
  uint8_t Sw1;
  std::string_view Pattern;
  char Class;  // 'I', 'W', 'E', 'S' or 'D'
  std::string_view Text;
};
std::span<const StatusWordRow> StatusWordTable();

// The CVM method texts by the low six bits of a rule's first byte, and the condition texts by
// its second byte.
const std::map<uint8_t, std::string_view>& glCvmMethods();
const std::map<uint8_t, std::string_view>& glCvmConditions();

// The displays of the trace (see the .cpp).
std::string tagList(const DataElement& e);
std::string cvmList(const DataElement& e);
std::string aipList(const DataElement& e);

}  // namespace app::hw::emv
