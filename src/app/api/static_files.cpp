/*
 * Finds files packed into the executable by their full name and answers requests with them. An
 * EmbeddedFS puts its folder prefix and a slash before a given name and lets FindEmbedded search
 * the table; ServeEmbedded sends the bytes found with their stored type.
 */
#include "app/api/static_files.hpp"

#include "app/api/middleware.hpp"

namespace app::api {

// Scans the table from its start and needs an exact match, case included.
const EmbeddedFile* FindEmbedded(std::string_view name) {
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const EmbeddedFile* EmbeddedFS::Open(std::string_view name) const {
  if (name.empty()) return nullptr;
  std::string full = prefix_;
  full.push_back('/');
  full.append(name);
  return FindEmbedded(full);
}

std::optional<std::string> EmbeddedFS::ReadFile(std::string_view name) const {
  const EmbeddedFile* f = Open(name);
  if (f == nullptr) return std::nullopt;
  return std::string(f->data);
}

std::vector<std::string> EmbeddedFS::List() const {
  std::vector<std::string> out;
  std::string p = prefix_ + "/";
  for (const EmbeddedFile& f : EmbeddedFiles()) {
    // With the prefix `web/templates`, `web/templates/a.html` is listed as `a.html`; the slash in
    // `p` keeps out a folder such as `web/templates2`.
    if (f.name.substr(0, p.size()) == p) out.emplace_back(f.name.substr(p.size()));
  }
  return out;
}

const EmbeddedFS& GlCssFS() {
  static const EmbeddedFS fs("web/assets/css");
  return fs;
}
const EmbeddedFS& GlJsFS() {
  static const EmbeddedFS fs("web/assets/js");
  return fs;
}
const EmbeddedFS& GlImgFS() {
  static const EmbeddedFS fs("web/assets/img");
  return fs;
}
const EmbeddedFS& GlFontsFS() {
  static const EmbeddedFS fs("web/assets/fonts");
  return fs;
}
const EmbeddedFS& GlTemplatesFS() {
  static const EmbeddedFS fs("web/templates");
  return fs;
}

void ServeEmbedded(Context& c, const EmbeddedFS& fs, std::string_view file) {
  // Only exact names of packed files: a folder ("img/" or "img") is no file, and since the
  // lookup is by exact name, ".." can never reach outside the set.
  auto name = PercentDecode(file);
  // No decoded name, an empty one or a final slash all lead to the 404.
  const EmbeddedFile* f = name && !name->empty() && name->back() != '/' ? fs.Open(*name) : nullptr;
  if (f == nullptr) {
    NotFoundHandler(c);
    return;
  }
  c.Blob(200, f->mime, f->data);
}

}  // namespace app::api
