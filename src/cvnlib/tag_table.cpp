// The tag map built from the compiled-in rows.
#include "cvnlib/tag_table.hpp"

namespace cvnlib {

std::span<const TagDefRow> TagDefRows() { return {}; }
const TagDefMap& GlTagDefs() {
  static const TagDefMap m;
  return m;
}
void LoadTagDefs() {}
const TagDef& LookupTagDef(std::string_view) {
  static const TagDef empty;
  return empty;
}
bool HasTagDef(std::string_view) { return false; }
std::string GetTagFromTagDef(std::string_view tag) { return std::string(tag); }

}  // namespace cvnlib
