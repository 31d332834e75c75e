// The files of web/ packed into the executable (see cmake/embed_web.cmake), the five file
// sets of the web page, and the handler that serves /css, /js, /img and /fonts from them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/http_server.hpp"

namespace app::api {

struct EmbeddedFile {
  std::string_view name;  // relative to the project root, e.g. "web/assets/css/style.css"
  std::string_view mime;
  std::string_view data;
};

// Every packed file, sorted by name (defined in the generated source).
std::span<const EmbeddedFile> EmbeddedFiles();
const EmbeddedFile* FindEmbedded(std::string_view name);

// One file set: the files under a folder prefix; names are given without the prefix.
class EmbeddedFS {
 public:
  explicit EmbeddedFS(std::string prefix) : prefix_(std::move(prefix)) {}
  const std::string& Prefix() const { return prefix_; }
  // The file `name` ("style.css", "i18/mn.json") of the set; nullptr when there is none.
  const EmbeddedFile* Open(std::string_view name) const;
  std::optional<std::string> ReadFile(std::string_view name) const;
  // The names of the set's files, without the prefix.
  std::vector<std::string> List() const;

 private:
  std::string prefix_;
};

// The page's file sets (styles, scripts, images, fonts, templates).
const EmbeddedFS& GlCssFS();
const EmbeddedFS& GlJsFS();
const EmbeddedFS& GlImgFS();
const EmbeddedFS& GlFontsFS();
const EmbeddedFS& GlTemplatesFS();

// Answers a GET for `file` (the part of the path after the folder, still URL-encoded) from
// the set; a missing file or a folder gets the 404 handling, never a listing.
void ServeEmbedded(Context& c, const EmbeddedFS& fs, std::string_view file);

}  // namespace app::api
