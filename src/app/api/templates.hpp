// Django-style templates of the web page: inheritance ({% extends %}, {% block %}), comments,
// loops, conditions, variables with filters and template functions. Values are escaped for
// the place they land in: HTML text and attributes, or the inside of a <script> element.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cvnlib/errors.hpp"

namespace app::api {

// HTML text and attribute values: & < > " ' as character references.
std::string EscapeHTML(std::string_view s);
// Inside a script (also inside its quoted strings): \uXXXX for quotes, backslash, < > & = - ;
// ` and control characters, U+2028 and U+2029, so no value can end a string or the element.
std::string EscapeJS(std::string_view s);

class TemplateSet {
 public:
  // Gives the source of a template by its file name ("home.html"); nullopt when missing.
  using Loader = std::function<std::optional<std::string>(std::string_view name)>;
  // A template function, called as {{ name("arg", value) }}.
  using Function = std::function<nlohmann::json(const std::vector<nlohmann::json>& args)>;

  explicit TemplateSet(Loader loader, std::string extension = ".html");
  ~TemplateSet();

  void AddFunction(std::string name, Function fn);
  // Renders the template `name` ("home" or "home.html") with the view data (an object).
  [[nodiscard]] cvnlib::Err Render(std::string_view name, const nlohmann::json& data,
                                   std::string& out) const;

  struct Node;
  struct Parsed;

 private:
  std::shared_ptr<const Parsed> Load(const std::string& file, cvnlib::Err& err) const;

  Loader loader_;
  std::string extension_;
  std::map<std::string, Function> functions_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const Parsed>> cache_;
};

}  // namespace app::api
