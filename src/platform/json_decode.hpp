// Decoding of JSON that comes from outside the process (HTTP bodies, host replies, stored and
// configuration files, opened envelopes): nesting is limited before anything walks the value,
// and a failure's text tells where and what went wrong without repeating the text read. It
// lives in the lowest layer so that the registry store decodes its file the same way.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// Arrays and objects nest at most this deep in any JSON the service reads.
inline constexpr size_t kMaxJsonDepth = 64;

// The failure of a decoding; what() is "json: ..." with the byte position and the kind of
// the failure only.
class JsonDecodeError : public std::runtime_error {
 public:
  JsonDecodeError(std::string what, size_t byte)
      : std::runtime_error(std::move(what)), byte_(byte) {}
  // 1-based position of the byte where decoding stopped.
  size_t byte() const { return byte_; }

 private:
  size_t byte_;
};

// The position (1-based) of the bracket that opens one level more than `limit`, or 0 when
// the text nests no deeper. Brackets inside strings do not count. With `firstValueOnly` the
// scan ends with the first value.
size_t JsonDepthExceededAt(std::string_view text, size_t limit, bool firstValueOnly);

// Decodes the whole text (nothing but blanks may follow the value). Throws JsonDecodeError.
nlohmann::json DecodeJson(std::string_view text);
nlohmann::ordered_json DecodeOrderedJson(std::string_view text);
// Decodes the first value of the text; what follows it is ignored. Throws JsonDecodeError.
nlohmann::json DecodeFirstJson(std::string_view text);
nlohmann::ordered_json DecodeFirstOrderedJson(std::string_view text);

// The same without exceptions: false with the failure's text in `why`.
bool TryDecodeJson(std::string_view text, nlohmann::ordered_json* out, std::string* why);
bool TryDecodeFirstJson(std::string_view text, nlohmann::ordered_json* out, std::string* why);

// The text of a decoding failure of the JSON library without the part that quotes the text
// being read ("...; last read: '...'").
std::string JsonErrorKind(const std::exception& e);

}  // namespace platform
