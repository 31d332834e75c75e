// The stand-in for the machine registry: string values under key paths ("SOFTWARE\\X"),
// kept in one JSON file that only its owner may read or write. Tests use an in-memory store
// or a store file in a temporary folder.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class RegistryStore {
 public:
  virtual ~RegistryStore() = default;
  // The string value `name` under the key `path`; none when the key or value is missing.
  virtual std::optional<std::string> ReadString(std::string_view path, std::string_view name) = 0;
  // Stores a string value, creating the key. Returns false (with `error`) on failure.
  virtual bool WriteString(std::string_view path, std::string_view name, std::string_view value,
                           std::string* error) = 0;
  // Removes a key and its values; true when it existed and is gone.
  virtual bool DeleteKey(std::string_view path) = 0;
};

// Keys and value names compare exactly; callers upper-case them where the system does.
class MemoryRegistryStore : public RegistryStore {
 public:
  std::optional<std::string> ReadString(std::string_view path, std::string_view name) override;
  bool WriteString(std::string_view path, std::string_view name, std::string_view value,
                   std::string* error) override;
  bool DeleteKey(std::string_view path) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> keys_;
};

// The file form: {"<key path>": {"<value name>": "<text>"}}. The file is created with mode
// 0600 and replaced atomically on every change; a missing or unreadable file reads as empty.
class FileRegistryStore : public RegistryStore {
 public:
  explicit FileRegistryStore(std::string path);
  const std::string& Path() const { return path_; }

  std::optional<std::string> ReadString(std::string_view path, std::string_view name) override;
  bool WriteString(std::string_view path, std::string_view name, std::string_view value,
                   std::string* error) override;
  bool DeleteKey(std::string_view path) override;

 private:
  std::string path_;
  std::mutex mu_;
};

// The file name of the store inside the system folder.
inline constexpr const char* kRegistryStoreFileName = "registry.json";

// The process-wide store. Until one is set it is an empty in-memory store; start-up sets a
// FileRegistryStore in the system folder.
RegistryStore& GetRegistryStore();
// Replaces the process-wide store; nullptr restores an empty in-memory one. Returns the
// previous one.
std::shared_ptr<RegistryStore> SetRegistryStore(std::shared_ptr<RegistryStore> store);

}  // namespace platform
