// The decoder and encoder behind DecodeRecord and EncodeRecord (included by
// operation_records.hpp; not for direct use).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/data/json_fields.hpp"
#include "cvnlib/strings.hpp"

namespace app::data {
namespace record_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// Visitor handed to a record's Visit, where the member's C++ type picks the overload. It keeps a
// reference to the JSON node, so it must not outlive it. Nested decoders share the same error
// string.
class Decoder {
 public:
  Decoder(const ojson& j, std::string path, std::string* first_error)
      : j_(j), path_(std::move(path)), err_(first_error) {}

  void operator()(const char* key, std::string& out, int) {
    const ojson* v = Get(key);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Fail(key, *v, "string");
    }
  }
  // Without kObject any non-null JSON value is copied as it is; with it, an array or a scalar is
  // reported and the member keeps its old value.
  void operator()(const char* key, ojson& out, int flags) {
    const ojson* v = Get(key);
    if (!v) return;
    if ((flags & kObject) && !v->is_object()) {
      Fail(key, *v, "object");
      return;
    }
    out = *v;
  }
  template <class T>
  void operator()(const char* key, std::vector<T>& out, int) {
    const ojson* v = Get(key);
    if (!v) return;
    if (!v->is_array()) {
      Fail(key, *v, "array");
      return;
    }
    // The old elements are dropped only once the value is known to be an array, so an absent, null
    // or mistyped list leaves the vector untouched.
    out.clear();
    for (const auto& item : *v) {
      T rec{};
      // A null item still adds a default record, which keeps positions aligned with the input. The
      // path grows with each level: a number in bin is reported as field
      // OperationSaleReqJSON.bin_list.bin of type string.
      if (!item.is_null()) Decode(item, path_ + "." + key, rec);
      out.push_back(std::move(rec));
    }
  }

  template <class T>
  static void Decode(const ojson& j, const std::string& path, T& rec, std::string* err) {
    // A null document is accepted and changes nothing, while any other non-object is an error that
    // names the record type alone, since there is no field path yet.
    if (!j.is_object()) {
      if (!j.is_null() && err->empty()) {
        *err = CannotUnmarshal(j, "value of type " + path);
      }
      return;
    }
    rec.Visit(Decoder(j, path, err));
  }

 private:
  template <class T>
  void Decode(const ojson& j, const std::string& path, T& rec) {
    if (!j.is_object()) {
      Note(CannotUnmarshal(j, "field " + path + " of type " + T::kTypeName));
      return;
    }
    rec.Visit(Decoder(j, path, err_));
  }
  // The member of `key`: the exact name, else (as callers have always been served) a name
  // that differs only in the case of its letters, the last such one winning.
  const ojson* Get(const char* key) const {
    auto it = j_.find(key);
    if (it == j_.end()) {
      for (auto m = j_.begin(); m != j_.end(); ++m) {
        if (cvnlib::EqualFold(m.key(), key)) it = m;
      }
    }
    // Absent and null both become nullptr, which the overloads take as leave the member alone.
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Fail(const char* key, const ojson& v, const char* want) {
    Note(CannotUnmarshal(v, "field " + path_ + "." + key + " of type " + want));
  }
  void Note(std::string msg) {
    // Only the first mismatch is kept and decoding carries on, so a record can be partly filled
    // when an error text is returned.
    if (err_->empty()) *err_ = std::move(msg);
  }

  const ojson& j_;
  std::string path_;
  std::string* err_;
};

class Encoder {
 public:
  explicit Encoder(ojson& out) : out_(out) {}
  void operator()(const char* key, const std::string& v, int flags) {
    if ((flags & kOpt) && v.empty()) return;
    out_[key] = v;
  }
  void operator()(const char* key, const ojson& v, int flags) {
    // Numbers and booleans never count as empty, so an optional success of false or 0 is still
    // written, while null, "", [] and {} are left out.
    bool empty = v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
    if ((flags & kOpt) && empty) return;
    out_[key] = v;
  }
  template <class T>
  void operator()(const char* key, const std::vector<T>& v, int flags) {
    if ((flags & kOpt) && v.empty()) return;
    ojson list = ojson::array();
    for (const T& item : v) {
      ojson o = ojson::object();
      // Visit is non-const because decoding shares it. The Encoder overloads take const
      // references, so the cast does not lead to a change in the item.
      const_cast<T&>(item).Visit(Encoder(o));
      list.push_back(std::move(o));
    }
    out_[key] = std::move(list);
  }

 private:
  ojson& out_;
};

}  // namespace record_detail

template <class T>
std::string DecodeRecord(const ojson& j, T& out) {
  std::string err;
  record_detail::Decoder::Decode(j, T::kTypeName, out, &err);
  return err;
}

template <class T>
ojson EncodeRecord(const T& r) {
  ojson out = ojson::object();
  const_cast<T&>(r).Visit(record_detail::Encoder(out));
  return out;
}

}  // namespace app::data
