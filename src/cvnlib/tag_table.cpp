// The tag map, built from the compiled-in rows in table order.
#include "cvnlib/tag_table.hpp"

#include "cvnlib/format.hpp"

namespace cvnlib {

extern const TagDefRow kTagDefRows[kTagDefRowCount];

namespace {

TagDefMap BuildTagDefs() {
  TagDefMap m;
  m.reserve(kTagDefRowCount);
  for (const TagDefRow& r : kTagDefRows) {
    // Assignment, not emplace: a tag given twice keeps its later row.
    m[r.Tag] = TagDef{r.Tag,      r.Name,       r.JSONKey,  r.Len,
                      r.DataType, r.AppendJSON, r.Internal, r.MaskAllStar};
  }
  return m;
}

}  // namespace

std::span<const TagDefRow> TagDefRows() { return {kTagDefRows, kTagDefRowCount}; }

const TagDefMap& GlTagDefs() {
  // Built once, thread-safely, before the first reader sees it; read-only afterwards.
  static const TagDefMap defs = BuildTagDefs();
  return defs;
}

void LoadTagDefs() { (void)GlTagDefs(); }

const TagDef& LookupTagDef(std::string_view tag) {
  static const TagDef kEmpty;
  const TagDefMap& m = GlTagDefs();
  auto it = m.find(std::string(tag));
  return it == m.end() ? kEmpty : it->second;
}

bool HasTagDef(std::string_view tag) { return GlTagDefs().count(std::string(tag)) != 0; }

std::string GetTagFromTagDef(std::string_view tag) {
  const TagDefMap& m = GlTagDefs();
  auto it = m.find(std::string(tag));
  if (it == m.end()) return Format("Unknown Tag/%s/", tag);
  return it->second.Name;
}

}  // namespace cvnlib
