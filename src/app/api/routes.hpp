// The route table: routes matched exactly by method and path (no trailing-slash or case
// folding), each also answering OPTIONS; the static folders; names for absolute addresses.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/http_server.hpp"
#include "app/api/static_files.hpp"

namespace app::api {

using Handler = std::function<void(Context&)>;

struct Route {
  std::string method;
  std::string path;
  std::string name;
};

class Router {
 public:
  // Adds (or replaces) the route; `name` serves the route path builder.
  void Add(std::string_view method, std::string_view path, Handler handler,
           std::string_view name = {});
  void GET(std::string_view path, Handler handler, std::string_view name = {}) {
    Add("GET", path, std::move(handler), name);
  }
  void POST(std::string_view path, Handler handler, std::string_view name = {}) {
    Add("POST", path, std::move(handler), name);
  }
  // GET <url_prefix>/<file> answers the file of the set; the folder itself is no route.
  void Static(std::string_view url_prefix, const EmbeddedFS* fs);

  // The handler for a request, nullopt when no route matches. An OPTIONS request matches
  // every path that some route has.
  std::optional<Handler> Find(std::string_view method, std::string_view path) const;
  // The path of a named route.
  std::optional<std::string> PathOf(std::string_view name) const;
  std::vector<Route> Routes() const;

 private:
  struct Entry {
    Route route;
    Handler handler;
  };
  struct StaticEntry {
    std::string prefix;  // "/css/"
    const EmbeddedFS* fs;
  };

  mutable std::shared_mutex mu_;
  std::vector<Entry> entries_;
  std::map<std::string, size_t> by_key_;  // "METHOD path"
  std::vector<StaticEntry> statics_;
};

}  // namespace app::api
