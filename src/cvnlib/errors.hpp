// The error value returned by nearly every operation, its code table and levels, and
// MessageData, the message body that results and replies carry.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cvnlib/format.hpp"

namespace cvnlib {

// A one-digit level: "1" user ... "8" protocol; anything else has the empty name.
using ErrorTypeEnum = std::string;

// The name of a level ("programming" for "6"); empty for an unknown or empty level.
std::string LevelName(std::string_view level);

struct BaseErrorType {
  std::string Code;
  std::string Message;
  std::string Module;
  nlohmann::json FormError;  // null when none
  ErrorTypeEnum Level;

  // "%s:(%s) %s" of code, level name and message.
  std::string Error() const;
  ErrorTypeEnum GetErrLvl() const { return Level; }
  std::string GetErrLvlString() const { return LevelName(Level); }
};

// What an operation returns: empty on success.
using Err = std::optional<BaseErrorType>;

// As a format argument an error shows its Error() text.
Arg ToFormatArg(const BaseErrorType& e);

// One row of the code table.
struct ErrorData {
  std::string Message;  // a format text
  ErrorTypeEnum ErrType;
};

// The code table (51 rows); nullptr for a code outside it.
const ErrorData* LookupErrorCode(std::string_view code);

BaseErrorType NewErrByCodeArgs(std::string_view code, std::span<const Arg> args);
BaseErrorType NewLangErrByCodeArgs(std::string_view lang, std::string_view code,
                                   std::span<const Arg> args);

// NewErrByCode("003", "x") -> 003:(programming) Invalid Data x.
template <class... A>
BaseErrorType NewErrByCode(std::string_view code, const A&... a) {
  const Arg list[] = {Arg(a)..., Arg()};
  return NewErrByCodeArgs(code, std::span<const Arg>(list, sizeof...(A)));
}

template <class... A>
BaseErrorType NewLangErrByCode(std::string_view lang, std::string_view code, const A&... a) {
  const Arg list[] = {Arg(a)..., Arg()};
  return NewLangErrByCodeArgs(lang, code, std::span<const Arg>(list, sizeof...(A)));
}

// Formatting that repairs a wrong number of arguments (see the .cpp for the rule).
std::string printMessageArgs(std::string_view format, std::span<const Arg> args);
template <class... A>
std::string printMessage(std::string_view format, const A&... a) {
  const Arg list[] = {Arg(a)..., Arg()};
  return printMessageArgs(format, std::span<const Arg>(list, sizeof...(A)));
}

// The message body of results and replies; every empty field is left out of its JSON.
struct MessageData {
  std::string Body;
  std::string Code;
  std::string Module;
  nlohmann::json FormError;  // null when none
  ErrorTypeEnum Level;

  bool empty() const {
    return Body.empty() && Code.empty() && Module.empty() && FormError.is_null() && Level.empty();
  }
  void FromBaseError(const BaseErrorType& e);
  void FromNg(const MessageData& other) { *this = other; }
  void ByErrorCodeArgs(std::string_view code, std::span<const Arg> args);
  void ByErrorCodeWithLangArgs(std::string_view code, std::string_view lang,
                               std::span<const Arg> args);
  template <class... A>
  void ByErrorCode(std::string_view code, const A&... a) {
    const Arg list[] = {Arg(a)..., Arg()};
    ByErrorCodeArgs(code, std::span<const Arg>(list, sizeof...(A)));
  }
  template <class... A>
  void ByErrorCodeWithLang(std::string_view code, std::string_view lang, const A&... a) {
    const Arg list[] = {Arg(a)..., Arg()};
    ByErrorCodeWithLangArgs(code, lang, std::span<const Arg>(list, sizeof...(A)));
  }
  // "%s %s[%s]: %s %v" of module, code, level, body and form error.
  std::string String() const;
};

void to_json(nlohmann::json& j, const MessageData& m);
void from_json(const nlohmann::json& j, MessageData& m);
void to_json(nlohmann::ordered_json& j, const MessageData& m);
void from_json(const nlohmann::ordered_json& j, MessageData& m);

}  // namespace cvnlib
