// The tag table of terminal messages: for every two-byte tag its JSON key, fixed length and
// data type. The rows are compiled in (tag_rows.cpp); GlTagDefs is built from them once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cvnlib {

// One row of the tag table.
struct TagDef {
  std::string Tag;           // four upper-case hex digits
  std::string Name;          // label shown in debug dumps
  std::string JSONKey;       // key of the display value in result maps
  std::string Len;           // fixed length in bytes as decimal digits, or "n"
  std::string DataType;      // "ASCII", "NBCD", "BCD", "HEX", "BLOCK", ...
  bool AppendJSON = false;   // repeated elements are concatenated under one key
  bool Internal = false;     // left out of the maps that go to callers
  bool MaskAllStar = false;  // value masked in debug dumps (no row sets it)
};

// A compiled-in row; the table keeps its order.
struct TagDefRow {
  const char* Tag;
  const char* Name;
  const char* JSONKey;
  const char* Len;
  const char* DataType;
  bool AppendJSON;
  bool Internal;
  bool MaskAllStar;
};

inline constexpr std::size_t kTagDefRowCount = 505;

// The rows in table order (a tag given twice appears twice; the later row is in force).
std::span<const TagDefRow> TagDefRows();

using TagDefMap = std::unordered_map<std::string, TagDef>;

// The tag map, filled from the rows in table order on first use (or by LoadTagDefs at
// start-up) and only read afterwards; reading needs no lock.
const TagDefMap& GlTagDefs();

// Fills GlTagDefs now; later calls do nothing. The service calls it at start-up.
void LoadTagDefs();

// The row of a tag; an all-empty row for a tag the table lacks.
const TagDef& LookupTagDef(std::string_view tag);

// True when the table has a row for the tag.
bool HasTagDef(std::string_view tag);

// The row's Name, or "Unknown Tag/%s/" of the tag.
std::string GetTagFromTagDef(std::string_view tag);

}  // namespace cvnlib
