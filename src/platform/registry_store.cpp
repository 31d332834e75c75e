/*
 * Keeps string values under key paths, either in nested maps or in a JSON file. The file store
 * holds no cached copy: each call loads the whole file under the object's mutex, and a change
 * saves it again. A separate mutex guards the shared slot through which the rest of the process
 * reaches its current store.
 */
#include "platform/registry_store.hpp"

#include <nlohmann/json.hpp>

#include "platform/folders.hpp"
#include "platform/json_decode.hpp"

namespace platform {

std::optional<std::string> MemoryRegistryStore::ReadString(std::string_view path,
                                                           std::string_view name) {
  std::lock_guard lock(mu_);
  // The outer map's std::less<> allows a lookup by string_view; the inner map has the default
  // comparator, so the name needs a std::string.
  auto k = keys_.find(path);
  if (k == keys_.end()) return std::nullopt;
  auto v = k->second.find(std::string(name));
  if (v == k->second.end()) return std::nullopt;
  return v->second;
}

bool MemoryRegistryStore::WriteString(std::string_view path, std::string_view name,
                                      std::string_view value, std::string*) {
  std::lock_guard lock(mu_);
  keys_[std::string(path)][std::string(name)] = std::string(value);
  return true;
}

bool MemoryRegistryStore::DeleteKey(std::string_view path) {
  std::lock_guard lock(mu_);
  auto k = keys_.find(path);
  if (k == keys_.end()) return false;
  keys_.erase(k);
  return true;
}

namespace {
constexpr unsigned kOwnerOnly = 0600;

// The whole store, or an empty object when the file is missing or not a store.
nlohmann::json LoadStore(const std::string& file) {
  std::string text;
  if (!ReadWholeFile(file, &text, nullptr)) return nlohmann::json::object();
  try {
    auto j = DecodeJson(text);
    // Other JSON, such as an array, falls through to the empty object, because callers index and
    // erase by key, which throws on an array.
    if (j.is_object()) return j;
  } catch (const JsonDecodeError&) {
  }
  return nlohmann::json::object();
}

bool SaveStore(const std::string& file, const nlohmann::json& j, std::string* error) {
  return WriteFileAtomic(file, j.dump(1) + "\n", kOwnerOnly, error);
}
}  // namespace

FileRegistryStore::FileRegistryStore(std::string path) : path_(std::move(path)) {}

std::optional<std::string> FileRegistryStore::ReadString(std::string_view path,
                                                         std::string_view name) {
  std::lock_guard lock(mu_);
  const auto j = LoadStore(path_);
  // The path is one member name, not split at backslashes: "SOFTWARE\\X" is a single top-level
  // key.
  auto k = j.find(std::string(path));
  if (k == j.end() || !k->is_object()) return std::nullopt;
  auto v = k->find(std::string(name));
  if (v == k->end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool FileRegistryStore::WriteString(std::string_view path, std::string_view name,
                                    std::string_view value, std::string* error) {
  // Held from load to save, so two writers on this object cannot overwrite each other's change.
  std::lock_guard lock(mu_);
  auto j = LoadStore(path_);
  auto& key = j[std::string(path)];
  // A new key starts as null; any non-object value is replaced before the name is set.
  if (!key.is_object()) key = nlohmann::json::object();
  key[std::string(name)] = std::string(value);
  return SaveStore(path_, j, error);
}

bool FileRegistryStore::DeleteKey(std::string_view path) {
  std::lock_guard lock(mu_);
  auto j = LoadStore(path_);
  // An absent key returns here without rewriting the file.
  if (j.erase(std::string(path)) == 0) return false;
  return SaveStore(path_, j, nullptr);
}

namespace {
std::mutex g_store_mu;
// Callers hold g_store_mu while they use the returned reference.
std::shared_ptr<RegistryStore>& StoreSlot() {
  static std::shared_ptr<RegistryStore> slot = std::make_shared<MemoryRegistryStore>();
  return slot;
}
}  // namespace

RegistryStore& GetRegistryStore() {
  std::lock_guard lock(g_store_mu);
  // The lock covers only the lookup; the reference stays valid while some shared_ptr still owns
  // that store.
  return *StoreSlot();
}

std::shared_ptr<RegistryStore> SetRegistryStore(std::shared_ptr<RegistryStore> store) {
  std::lock_guard lock(g_store_mu);
  auto previous = StoreSlot();
  StoreSlot() = store ? std::move(store) : std::make_shared<MemoryRegistryStore>();
  return previous;
}

}  // namespace platform
