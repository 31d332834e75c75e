// Small helpers for the JSON forms of the stored records: writing keys in order with the
// omit-when-empty rule, and lenient reading that fills what it can and reports the first value
// of the wrong type the way the stored file's decoder always has.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app::data {

using ojson = nlohmann::ordered_json;

inline void PutText(ojson& j, const char* key, const std::string& v, bool omitEmpty) {
  if (!omitEmpty || !v.empty()) j[key] = v;
}
inline void PutInt(ojson& j, const char* key, int64_t v, bool omitZero) {
  if (!omitZero || v != 0) j[key] = v;
}

// The JSON type name of a value as the decoder reports it.
inline const char* JsonKindName(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::string:
      return "string";
    case ojson::value_t::boolean:
      return "bool";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned:
    case ojson::value_t::number_float:
      return "number";
    case ojson::value_t::array:
      return "array";
    case ojson::value_t::object:
      return "object";
    default:
      return "null";
  }
}

// The decoder's text for a value of the wrong JSON type: "json: cannot unmarshal <kind> into
// <target>".
inline std::string CannotUnmarshal(const ojson& v, const std::string& target) {
  return "json: cannot unmarshal " + std::string(JsonKindName(v)) + " into " + target;
}

// Reads the fields of one object. A non-object (other than null) is itself a mismatch.
class FieldReader {
 public:
  FieldReader(const ojson& j, std::string type) : j_(j), type_(std::move(type)) {
    if (!j_.is_object() && !j_.is_null()) Fail("", j_, "object");
  }

  void Text(const char* key, std::string& out) {
    const ojson* v = Get(key);
    if (!v) return;
    if (v->is_string())
      out = v->get<std::string>();
    else
      Fail(key, *v, "string");
  }
  void Int(const char* key, int64_t& out) {
    const ojson* v = Get(key);
    if (!v) return;
    if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
      out = static_cast<int64_t>(v->get<uint64_t>());
    } else {
      Fail(key, *v, "int64");
    }
  }
  void Bool(const char* key, bool& out) {
    const ojson* v = Get(key);
    if (!v) return;
    if (v->is_boolean())
      out = v->get<bool>();
    else
      Fail(key, *v, "bool");
  }
  // A nested record with its own from_json (whose mismatch is kept as ours).
  template <class T>
  void Record(const char* key, T& out) {
    const ojson* v = Get(key);
    if (!v) return;
    try {
      from_json(*v, out);
    } catch (const std::invalid_argument& e) {
      Note(std::string(e.what()));
    }
  }
  // A map from text to a record.
  template <class T>
  void Map(const char* key, std::map<std::string, T>& out) {
    const ojson* v = Get(key);
    if (!v) return;
    if (!v->is_object()) {
      Fail(key, *v, "map");
      return;
    }
    for (auto it = v->begin(); it != v->end(); ++it) {
      T item = out[it.key()];
      try {
        from_json(it.value(), item);
      } catch (const std::invalid_argument& e) {
        Note(std::string(e.what()));
      }
      out[it.key()] = std::move(item);
    }
  }

  // Throws the first mismatch, if any.
  void Finish() {
    if (!first_.empty()) throw std::invalid_argument(first_);
  }

 private:
  const ojson* Get(const char* key) {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(std::string_view key, const ojson& v, const char* want) {
    Note(CannotUnmarshal(
        v, "field " + type_ + (key.empty() ? "" : "." + std::string(key)) + " of type " + want));
  }
  void Note(std::string msg) {
    if (first_.empty()) first_ = std::move(msg);
  }

  const ojson& j_;
  std::string type_;
  std::string first_;
};

}  // namespace app::data
