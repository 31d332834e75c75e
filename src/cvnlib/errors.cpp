/*
 * Turns an error code and optional arguments into a message with a level, either as a
 * BaseErrorType or as a MessageData body, and converts MessageData to and from JSON. Known codes
 * take their format text and level from one table, and printMessageArgs fits that text to the
 * number of arguments before formatting. Codes outside the table go through UnknownCodeMessage,
 * which puts the code itself at the front of the message. The localized variants take that second
 * path for every code.
 */
#include "cvnlib/errors.hpp"

#include <array>
#include <map>

#include "cvnlib/log.hpp"

namespace cvnlib {

namespace {

struct CodeRow {
  const char* code;
  const char* message;
  const char* level;
};

// The array size must equal the number of rows. A larger size would leave rows with null pointers,
// which CodeTable would then try to turn into strings.
constexpr std::array<CodeRow, 51> kCodeTable = {{
    {"001", "Authentication Failed", "4"},
    {"002", "Bad Data %s", "6"},
    {"003", "Invalid Data %s", "6"},
    {"005", "Server Error %s", "3"},
    {"006", "Connection Failure", "5"},
    {"007", "Not Found", "4"},
    {"008", "Config Error %s", "3"},
    {"009", "Server Response Error %s", "3"},
    {"010", "Invalid Access %s", "3"},
    {"011", "Serial Port Error %s", "3"},
    {"012", "Socket Error %s", "3"},
    {"013", "Алдаа: %s", "1"},
    {"116", "Дансны үлдэгдэл хүрэлцэхгүй байна", "1"},
    {"300", "Database Error", "8"},
    {"301", "System Protocol Error", "8"},
    {"350", "ECR Protocol Problem", "8"},
    {"366", "Хэрэглэгч цуцласан.", "1"},
    {"385", "Send Backend Transaction Error %s", "4"},
    {"386", "Send Data Error %s", "3"},
    {"326", "Json Marshal", "3"},
    {"327", "Json Decode", "3"},
    {"371", "\"%s\" карт баталгаажуулах алдаа", "1"},
    {"372", "Картын хүчинтэй хугацаа буруу байна", "1"},
    {"380", "Картын дугаар буруу байна", "1"},
    {"373", "Numberic convert", "6"},
    {"374", "Amount Not Match", "6"},
    {"220", "Shop Data Failed", "6"},
    {"221", "Invalid data %s", "6"},
    {"250", "Invalid data %s", "8"},
    {"251", "Unknown data %s", "8"},
    {"252", "Unknown data %s", "8"},
    {"440", "Таны уншуулсан QR код буруу байна.", "1"},
    {"441", "Давхар уншуулсан асуудал гарлаа.", "1"},
    {"442", "QR Цуцлагдсан байна.", "1"},
    {"443", "QR төлөх боломжгүй.", "1"},
    {"444", "Төлөх картаа сонгох хэрэгтэй.", "1"},
    {"450", "Txn Not Found.", "7"},
    {"451", "Txn Already Void.", "7"},
    {"B06", "Transaction mixed", "4"},
    {"B07", "Merchant ID not match", "4"},
    {"B08", "Terminal ID not match", "4"},
    {"B09", "Amount not match", "4"},
    {"B10", "Currency code not match", "4"},
    {"B11", "FWD Encode error", "3"},
    {"B12", "FWD reading error", "3"},
    {"B13", "ISO Decode error", "3"},
    {"B14", "ISO FWD no response", "3"},
    {"B15", "ISO FWD Response code nil", "4"},
    {"B16", "Parameter missing", "6"},
    {"395", "Connection Error", "4"},
    {"396", "Connection Failure", "3"},
}};

// Filled before main runs and only read afterwards.
const std::map<std::string, ErrorData, std::less<>>& CodeTable() {
  // std::less<> lets find take a string_view without building a string. The map never changes
  // after this initializer, so the row pointers that LookupErrorCode hands out stay valid until
  // the program's static objects are destroyed.
  static const std::map<std::string, ErrorData, std::less<>> table = [] {
    std::map<std::string, ErrorData, std::less<>> t;
    for (const auto& row : kCodeTable) t[row.code] = ErrorData{row.message, row.level};
    return t;
  }();
  return table;
}
// Nothing reads this reference; it only forces the table to be built during static initialization.
// An earlier call from another file's initializer also works, because the function-local static is
// built on first use.
[[maybe_unused]] const auto& kTableAtStart = CodeTable();

size_t CountOf(std::string_view s, std::string_view what) {
  size_t n = 0;
  for (size_t pos = s.find(what); pos != std::string_view::npos; pos = s.find(what, pos + 1)) {
    ++n;
  }
  return n;
}

void RemoveFirst(std::string& s, std::string_view what) {
  const size_t pos = s.find(what);
  if (pos != std::string::npos) s.erase(pos, what.size());
}

// A code outside the table: the code, a blank and the first argument; further arguments fill
// the first argument's placeholders.
std::string UnknownCodeMessage(std::string_view prefix, std::span<const Arg> args) {
  std::string msg(prefix);
  if (args.empty()) return msg;
  msg += ' ';
  // A single argument is appended as plain text and is not used as a format here. With several, a
  // leading text is the format: code 999 with "bad %s" and "x" gives "999 bad x". If the first is
  // no text, all of them are listed: 7 and 8 give "999 7 8".
  if (args.size() == 1) {
    msg += ValueText(args[0]);
  } else if (args[0].kind() == Arg::Kind::Text) {
    msg += printMessageArgs(args[0].text(), args.subspan(1));
  } else {
    msg += printMessageArgs("%v", args);
  }
  return msg;
}

}  // namespace

std::string LevelName(std::string_view level) {
  // Besides rejecting longer levels such as "99", this check keeps level[0] from reading an empty
  // view.
  if (level.size() != 1) return "";
  switch (level[0]) {
    case '1':
      return "user";
    case '2':
      return "hardware";
    case '3':
      return "technical";
    case '4':
      return "internal";
    case '5':
      return "network";
    case '6':
      return "programming";
    case '8':
      return "protocol";
    default:
      return "";
  }
}

std::string BaseErrorType::Error() const {
  return Format("%s:(%s) %s", Code, GetErrLvlString(), Message);
}

Arg ToFormatArg(const BaseErrorType& e) { return Arg::Textual(e.Error(), "*cvnlib.BaseErrorType"); }

const ErrorData* LookupErrorCode(std::string_view code) {
  const auto& table = CodeTable();
  auto it = table.find(code);
  return it == table.end() ? nullptr : &it->second;
}

std::string printMessageArgs(std::string_view format, std::span<const Arg> args) {
  // "%v" does not occur inside "%+v", so the separate counts do not count one verb twice. Verbs
  // with a width or precision, such as "%.2f", are not counted.
  const size_t verbs = CountOf(format, "%d") + CountOf(format, "%v") + CountOf(format, "%+v") +
                       CountOf(format, "%t") + CountOf(format, "%s") + CountOf(format, "%f");
  std::string fmt(format);
  if (args.size() < verbs) {
    // Each round removes the first "%s", the first "%d" and the first "%v" that are present. The
    // table's texts hold at most one verb, so one round is enough for them: "Invalid Data %s"
    // without arguments becomes "Invalid Data " with the blank kept.
    for (size_t i = 0; i < verbs - args.size(); ++i) {
      RemoveFirst(fmt, "%s");
      RemoveFirst(fmt, "%d");
      RemoveFirst(fmt, "%v");
    }
  } else {
    // Surplus arguments are shown rather than dropped, each with a verb for its kind: "Not Found"
    // with the text "x" becomes "Not Found %s" and then "Not Found x". With matching counts the
    // loop does nothing.
    for (size_t i = verbs; i < args.size(); ++i) {
      switch (args[i].kind()) {
        case Arg::Kind::Bool:
          fmt += " %t";
          break;
        case Arg::Kind::Int:
          fmt += " %d";
          break;
        case Arg::Kind::Text:
          fmt += " %s";
          break;
        default:
          fmt += " %+v";
      }
    }
  }
  return Sprintf(fmt, args);
}

BaseErrorType NewErrByCodeArgs(std::string_view code, std::span<const Arg> args) {
  BaseErrorType e;
  e.Code = std::string(code);
  e.Module = GlModuleName();
  if (const ErrorData* row = LookupErrorCode(code)) {
    // Without arguments the row's text stands as it is ("Алдаа: %s" keeps its verb); a call
    // whose arguments do not match the row's verbs is repaired like printMessage does.
    e.Message = args.empty() ? row->Message : printMessageArgs(row->Message, args);
    e.Level = row->ErrType;
  } else {
    // Level stays empty here, so Error() for code 999 with "x" reads "999:() 999 x".
    e.Message = UnknownCodeMessage(code, args);
  }
  return e;
}

// The table is not consulted even for a code that has a row there, so Level stays empty and
// callers cannot tell the kind of error from it. Code 373 without arguments has the message "373".
BaseErrorType NewLangErrByCodeArgs(std::string_view /*lang*/, std::string_view code,
                                   std::span<const Arg> args) {
  // The localized table holds no rows, so every code takes the unknown-code form.
  BaseErrorType e;
  e.Code = std::string(code);
  e.Module = GlModuleName();
  e.Message = UnknownCodeMessage(code, args);
  return e;
}

// Replaces all five fields, so a reused MessageData keeps nothing of its earlier content.
void MessageData::FromBaseError(const BaseErrorType& e) {
  Body = e.Message;
  Code = e.Code;
  Level = e.Level;
  Module = e.Module;
  FormError = e.FormError;
}

// Unlike NewErrByCodeArgs, this formats the row's text even without arguments, so an unfilled "%s"
// disappears instead of staying visible. FormError is not touched on either path.
void MessageData::ByErrorCodeArgs(std::string_view code, std::span<const Arg> args) {
  if (const ErrorData* row = LookupErrorCode(code)) {
    Body = printMessageArgs(row->Message, args);
    Code = std::string(code);
    Level = row->ErrType;
  } else {
    // An unknown code is shown only at the start of Body; the Code field keeps what it held
    // before.
    Body = UnknownCodeMessage(code, args);
    Level = "99";
  }
  Module = GlModuleName();
}

void MessageData::ByErrorCodeWithLangArgs(std::string_view code, std::string_view lang,
                                          std::span<const Arg> args) {
  // The language becomes part of the text and selects nothing: code "003", language "mn" and
  // argument "x" give "003, mn: x". As with an unknown code above, Code and FormError keep their
  // values.
  std::string prefix = Format("%s, %s:", code, lang);
  Body = UnknownCodeMessage(prefix, args);
  Level = "99";
  Module = GlModuleName();
}

std::string MessageData::String() const {
  return Format("%s %s[%s]: %s %v", Module, Code, Level, Body, FormError);
}

namespace {
template <class J>
void ToJson(J& j, const MessageData& m) {
  // Starting from an object makes an empty message serialize as {} and not as null. With
  // ordered_json the keys keep the order of the assignments below.
  j = J::object();
  if (!m.Body.empty()) j["body"] = m.Body;
  if (!m.Code.empty()) j["code"] = m.Code;
  if (!m.Module.empty()) j["module"] = m.Module;
  if (!m.FormError.is_null()) j["form_error"] = m.FormError;
  if (!m.Level.empty()) j["level"] = m.Level;
}

// Accepts fields of the wrong JSON type: a missing key or null reads as empty, and a number such
// as 5 is kept as its JSON text "5".
template <class J>
std::string TextOf(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (it->is_string()) return it->template get<std::string>();
  return it->dump();
}

template <class J>
void FromJson(const J& j, MessageData& m) {
  // The reset comes first so that absent keys do not leave old values behind; input that is no
  // object yields an empty message.
  m = MessageData{};
  if (!j.is_object()) return;
  m.Body = TextOf(j, "body");
  m.Code = TextOf(j, "code");
  m.Module = TextOf(j, "module");
  m.Level = TextOf(j, "level");
  auto it = j.find("form_error");
  // FormError is a plain nlohmann::json while j may be an ordered_json, so the value passes
  // through its text form to change type. A null value stays null.
  if (it != j.end()) m.FormError = nlohmann::json::parse(it->dump());
}
}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of MessageData. Both JSON types share the templates above and so follow the same
// rules.
void to_json(nlohmann::json& j, const MessageData& m) { ToJson(j, m); }
void from_json(const nlohmann::json& j, MessageData& m) { FromJson(j, m); }
void to_json(nlohmann::ordered_json& j, const MessageData& m) { ToJson(j, m); }
void from_json(const nlohmann::ordered_json& j, MessageData& m) { FromJson(j, m); }

}  // namespace cvnlib
