/*
 * Resolves a method and path to a handler: first among the exact routes, then, for GET and
 * OPTIONS, among the static folders. A vector holds the routes and a map holds their indexes in
 * it, so both must change together. Writers lock the mutex exclusively and lookups share it; they
 * return copies, which stay valid after the lock is released.
 */
#include "app/api/routes.hpp"

#include <mutex>

namespace app::api {

namespace {
std::string Key(std::string_view method, std::string_view path) {
  std::string k(method);
  k.push_back(' ');
  k.append(path);
  return k;
}
}  // namespace

void Router::Add(std::string_view method, std::string_view path, Handler handler,
                 std::string_view name) {
  std::unique_lock lk(mu_);
  std::string key = Key(method, path);
  Entry entry{Route{std::string(method), std::string(path), std::string(name)}, std::move(handler)};
  auto it = by_key_.find(key);
  if (it != by_key_.end()) {
    // Overwriting in place keeps the index stored in by_key_ right.
    entries_[it->second] = std::move(entry);
  } else {
    by_key_.emplace(key, entries_.size());
    entries_.push_back(std::move(entry));
  }
}

void Router::Static(std::string_view url_prefix, const EmbeddedFS* fs) {
  std::unique_lock lk(mu_);
  std::string prefix(url_prefix);
  // "/css" becomes "/css/", so a path such as "/cssx/a" cannot match.
  if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
  statics_.push_back(StaticEntry{prefix, fs});
}

std::optional<Handler> Router::Find(std::string_view method, std::string_view path) const {
  std::shared_lock lk(mu_);
  bool options = method == "OPTIONS";
  if (options) {
    for (const Entry& e : entries_) {
      if (e.route.path == path) return e.handler;
    }
  } else {
    auto it = by_key_.find(Key(method, path));
    if (it != by_key_.end()) return entries_[it->second].handler;
  }
  if (method != "GET" && !options) return std::nullopt;
  for (const StaticEntry& s : statics_) {
    // The size must be strictly greater: "/css/" itself would leave an empty file name.
    if (path.size() > s.prefix.size() && path.substr(0, s.prefix.size()) == s.prefix) {
      std::string file(path.substr(s.prefix.size()));
      const EmbeddedFS* fs = s.fs;
      // The handler owns the file name but only points to the set, which must outlive it.
      return Handler([fs, file](Context& c) { ServeEmbedded(c, *fs, file); });
    }
  }
  return std::nullopt;
}

std::optional<std::string> Router::PathOf(std::string_view name) const {
  std::shared_lock lk(mu_);
  for (const Entry& e : entries_) {
    if (!e.route.name.empty() && e.route.name == name) return e.route.path;
  }
  return std::nullopt;
}

std::vector<Route> Router::Routes() const {
  std::shared_lock lk(mu_);
  std::vector<Route> out;
  for (const Entry& e : entries_) out.push_back(e.route);
  return out;
}

}  // namespace app::api
