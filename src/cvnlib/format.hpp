// The printf dialect of every log line, error text and display value: Go-style verbs over a
// list of typed arguments. The format is never trusted: a hostile or mismatched format can't
// crash it, read past its arguments or make it allocate without bound; mismatches show as
// "%!d(MISSING)", "%!s(int=5)" or "%!(EXTRA string=x)". No text ever reaches C printf.
//
// Verbs: %v %+v %s %q %d %b %o %x %X %c %t %f %F %e %E %g %G %T %%; flags - + # 0 and blank;
// width and precision as digits or '*'. %X and %x of bytes or text give two hex digits per
// byte without separators (with the blank flag, separated by blanks).
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace cvnlib {

using Bytes = std::vector<uint8_t>;

class Arg;

// A record shown by %v as "{v1 v2}" and by %+v as "{Name1:v1 Name2:v2}"; as a map it shows
// as "map[k1:v1 k2:v2]" with the keys as given.
struct RecordValue {
  std::string type_name;  // for %T and mismatch texts, e.g. "data.TokenDataJSON"
  std::vector<std::pair<std::string, Arg>> fields;
  bool is_map = false;
  bool is_list = false;     // shown as "[v1 v2]"
  bool is_pointer = false;  // shown with a leading '&'
};

class Arg {
 public:
  enum class Kind { Nil, Text, Int, Uint, Bool, Double, Bytes, Record };

  Arg() = default;  // nil
  Arg(std::nullptr_t) {}
  Arg(const char* s) : kind_(s ? Kind::Text : Kind::Nil), text_(s ? s : "") {}
  Arg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  Arg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  Arg(std::string&& s) : kind_(Kind::Text), text_(std::move(s)) {}
  Arg(bool b) : kind_(Kind::Bool), u_(b ? 1 : 0) {}
  Arg(char c) : kind_(Kind::Int), i_(static_cast<unsigned char>(c)) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  Arg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  Arg(double d) : kind_(Kind::Double), d_(d) {}
  Arg(float f) : kind_(Kind::Double), d_(f) {}
  Arg(const Bytes& b) : kind_(Kind::Bytes), text_(b.begin(), b.end()) {}
  Arg(std::span<const uint8_t> b) : kind_(Kind::Bytes), text_(b.begin(), b.end()) {}
  Arg(RecordValue r) : kind_(Kind::Record), rec_(std::make_shared<RecordValue>(std::move(r))) {}
  Arg(const nlohmann::json& j);
  Arg(const nlohmann::ordered_json& j);
  template <class T>
  Arg(const std::optional<T>& o) : Arg(o ? Arg(*o) : Arg()) {}
  // Any type with an ADL-visible `cvnlib::Arg ToFormatArg(const T&)` (errors, records...).
  template <class T>
    requires requires(const T& t) {
      { ToFormatArg(t) } -> std::same_as<Arg>;
    }
  Arg(const T& t) : Arg(ToFormatArg(t)) {}

  // An opaque value shown as the given text by every text verb (%v %s %q), e.g. an error.
  static Arg Textual(std::string text, std::string type_name);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // Text and Bytes payload
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  bool bool_value() const { return u_ != 0; }
  double double_value() const { return d_; }
  const RecordValue* record() const { return rec_.get(); }
  const std::string& type_name() const { return type_name_; }

 private:
  Kind kind_ = Kind::Nil;
  std::string text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::shared_ptr<const RecordValue> rec_;
  std::string type_name_;
};

using Args = std::vector<Arg>;

// Formats `format` with `args`.
std::string Sprintf(std::string_view format, std::span<const Arg> args);

template <class... A>
std::string Format(std::string_view format, const A&... a) {
  const Arg list[] = {Arg(a)..., Arg()};  // trailing nil keeps the array non-empty
  return Sprintf(format, std::span<const Arg>(list, sizeof...(A)));
}

// The "%v" text of one value.
std::string ValueText(const Arg& a);

}  // namespace cvnlib
