/*
 * Turns the words after the program name into an Options value, using one table that both the
 * parser and the usage text read. ParseOptions splits a word into name and value, looks the name
 * up and hands the text to SetValue, which converts numbers through ParseInteger and stores the
 * result. The first failure ends parsing and comes back as a message in ParseResult. ReportParse
 * then turns that result into output and an exit code.
 */
#include "app/api/options.hpp"

#include <cstdio>
#include <limits>
#include <optional>

#include "cvnlib/format.hpp"

namespace app::api {
namespace {

enum class Kind { Text, Int, Int64 };

// A new option needs a row in the table, a field in Options and a line in SetValue; without that
// line its value would be accepted and dropped. A default shows in the usage text only if
// DefaultText has a line for it.
struct OptionDef {
  const char* name;
  Kind kind;
  const char* usage;
};

// Sorted by name, the order of the usage text.
constexpr OptionDef kOptions[] = {
    {"address", Kind::Text, "Bind IP Address"},
    {"cmd", Kind::Text, "CLI commands"},
    {"config", Kind::Text, "Config file cvnConf.json"},
    {"log", Kind::Text, "Log folder path /var/log"},
    {"offline_update_zip", Kind::Text, "Offline Update Zip file"},
    {"port", Kind::Int, "Bind Port Number"},
    {"portnum", Kind::Text, "USB Serial Port Number"},
    {"update_split_size", Kind::Int64, "For Slow Serial Port Default 10240"},
};

const OptionDef* FindOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// The option's default as the usage text shows it; empty for a zero value.
std::string DefaultText(const OptionDef& o) {
  // A default-constructed Options supplies the values, so the usage text follows a changed default
  // in the struct.
  const Options d;
  const std::string_view n = o.name;
  if (n == "address") return cvnlib::Format("%q", d.address);
  if (n == "port") return std::to_string(d.port);
  if (n == "update_split_size") return std::to_string(d.update_split_size);
  return "";
}

// Anything but a digit or letter counts as 99, so the caller's one test against the base rejects
// both an '8' in octal and a stray character.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

enum class IntError { None, Syntax, Range };

// A whole number as the option parser reads it: optional sign, then decimal, or hexadecimal
// ("0x"), binary ("0b") or octal ("0o" or a leading 0); underscores may separate digits.
IntError ParseInteger(std::string_view s, int64_t min, int64_t max, int64_t* out) {
  if (s.empty()) return IntError::Syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;  // a base prefix or leading zero stands in for a digit before '_'
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 folds an upper-case prefix letter, so "0X1F" reads as 31, like "0x1f".
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x' || p == 'b' || p == 'o') {
      base = p == 'x' ? 16 : (p == 'b' ? 2 : 8);
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
    prefixed = true;
  }
  if (s.empty() && !(base == 8 && prefixed)) return IntError::Syntax;
  uint64_t value = 0;
  bool range = false;
  bool last_digit = prefixed;  // what precedes the next character
  bool any_digit = prefixed && base == 8;
  // The magnitude is built unsigned, and a negative one may be larger by one. Adding 1 before
  // negating avoids overflow at min: for 32 bits the limits are 2147483648 and 2147483647.
  const uint64_t limit =
      negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  for (char c : s) {
    if (c == '_') {
      if (!last_digit) return IntError::Syntax;
      last_digit = false;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return IntError::Syntax;
    last_digit = true;
    any_digit = true;
    // Tests before multiplying, so value cannot wrap. At the last digit of 2147483648, value is
    // 214748364 and (2147483647 - 8) / 10 is 214748363, so it is out of range; with a minus sign
    // the quotient is 214748364 and it fits.
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      range = true;
      continue;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (!last_digit || !any_digit) return IntError::Syntax;
  // Reported only after the whole text was scanned, so a number that is both too large and
  // malformed is a syntax error.
  if (range) return IntError::Range;
  *out = negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
  return IntError::None;
}

// Returns the reason for a refusal, or an empty string once the value is stored. Text is taken as
// it is, even empty, while an empty number is a parse error.
std::string SetValue(Options& o, const OptionDef& def, const std::string& value) {
  const std::string_view n = def.name;
  if (def.kind != Kind::Text) {
    // "port" is a whole number of the machine's word, 32 bits on the original target.
    const int64_t min = def.kind == Kind::Int ? std::numeric_limits<int32_t>::min()
                                              : std::numeric_limits<int64_t>::min();
    const int64_t max = def.kind == Kind::Int ? std::numeric_limits<int32_t>::max()
                                              : std::numeric_limits<int64_t>::max();
    int64_t v = 0;
    switch (ParseInteger(value, min, max, &v)) {
      case IntError::Syntax:
        return "parse error";
      case IntError::Range:
        return "value out of range";
      case IntError::None:
        break;
    }
    if (n == "port") o.port = v;
    if (n == "update_split_size") o.update_split_size = v;
    return "";
  }
  if (n == "address") o.address = value;
  if (n == "log") o.log = value;
  if (n == "config") o.config = value;
  if (n == "offline_update_zip") o.offline_update_zip = value;
  if (n == "portnum") o.portnum = value;
  if (n == "cmd") o.cmd = value;
  return "";
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& words) {
  ParseResult r;
  size_t i = 0;
  auto fail = [&r](std::string message) {
    r.outcome = ParseOutcome::Error;
    r.message = std::move(message);
    return r;
  };
  while (i < words.size()) {
    const std::string& s = words[i];
    // A lone "-" is too short to be an option and counts as positional.
    if (s.size() < 2 || s[0] != '-') break;  // the first positional argument
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    std::optional<std::string> value;
    // Splits at the first '=', so "-log=a=b" stores "a=b". "-log=" gives a value that is present
    // but empty, which must not make the parser take the next word; hence the optional.
    if (const size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const OptionDef* def = FindOption(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        r.outcome = ParseOutcome::Help;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i >= words.size()) return fail("flag needs an argument: -" + name);
      // The next word is taken whatever it looks like, so "-log -port" sets log to "-port".
      value = words[i++];
    }
    if (std::string why = SetValue(r.options, *def, *value); !why.empty()) {
      return fail(cvnlib::Format("invalid value %q for flag -%s: %s", *value, name, why));
    }
  }
  r.options.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  return r;
}

std::string UsageText(std::string_view program) {
  std::string t = "Usage of " + std::string(program) + ":\n";
  for (const auto& o : kOptions) {
    t += "  -";
    t += o.name;
    t += o.kind == Kind::Text ? " string" : " int";
    // The port entry reads "  -port int", then an indented line "Bind Port Number (default
    // 27028)".
    t += "\n    \t";
    t += o.usage;
    if (std::string d = DefaultText(o); !d.empty()) t += " (default " + d + ")";
    t += "\n";
  }
  return t;
}

int ReportParse(const ParseResult& result, std::string_view program) {
  std::string text;
  int code = -1;
  if (result.outcome == ParseOutcome::Error) {
    text = result.message + "\n" + UsageText(program);
    code = 2;
  } else if (result.outcome == ParseOutcome::Help) {
    text = UsageText(program);
    code = 0;
  }
  if (!text.empty()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
  return code;
}

}  // namespace app::api
