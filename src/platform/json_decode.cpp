/*
 * Checks nesting on the raw text first and hands it to nlohmann's parser only when the depth is
 * within kMaxJsonDepth, so the recursion and the size of a deep value never come into play. A
 * library exception raised while parsing is turned into a JsonDecodeError that keeps the byte and
 * the kind of failure but drops the quoted input. The Try functions run the throwing ones and
 * translate that error into false and a reason. No state is kept between calls.
 */
#include "platform/json_decode.hpp"

namespace platform {

namespace {

constexpr std::string_view kPrefix = "json: ";
// What the library appends after the kind of a failure: the text it was reading.
constexpr std::string_view kQuotesRead[] = {"; last read:", " parsing '"};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <class J>
void CheckDepth(std::string_view text, bool firstValueOnly) {
  // Positions are 1-based, which leaves 0 free to mean that the depth is fine.
  if (const size_t at = JsonDepthExceededAt(text, kMaxJsonDepth, firstValueOnly); at != 0) {
    throw JsonDecodeError(std::string(kPrefix) + "parse error at byte " + std::to_string(at) +
                              ": nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                          at);
  }
}

[[noreturn]] void Rethrow(const nlohmann::json::exception& e) {
  size_t byte = 0;
  // Among the library's exceptions only parse_error carries a byte offset, so another kind is
  // reported with byte 0.
  if (const auto* p = dynamic_cast<const nlohmann::json::parse_error*>(&e)) byte = p->byte;
  throw JsonDecodeError(std::string(kPrefix) + JsonErrorKind(e), byte);
}

template <class J>
J Decode(std::string_view text) {
  CheckDepth<J>(text, false);
  try {
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    Rethrow(e);
  }
}

template <class J>
J DecodeFirst(std::string_view text) {
  CheckDepth<J>(text, true);
  try {
    // The first value only: what follows it is left unread.
    J j;
    // The true lets the handler throw on a syntax error, so a bad text reaches the catch below
    // instead of coming back as a discarded value.
    nlohmann::detail::json_sax_dom_parser<J> sax(j, true);
    J::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
    return j;
  } catch (const nlohmann::json::exception& e) {
    Rethrow(e);
  }
}

// Catches JsonDecodeError alone: something else, such as running out of memory, still reaches the
// caller. On success `why` keeps its old content.
template <class F>
bool Try(F&& f, std::string* why) {
  try {
    f();
    return true;
  } catch (const JsonDecodeError& e) {
    if (why != nullptr) *why = e.what();
    return false;
  }
}

}  // namespace

// One pass without recursion or allocation. With limit 2 and the text "[[[", depth becomes 3 at
// index 2 and the result is 3.
size_t JsonDepthExceededAt(std::string_view text, size_t limit, bool firstValueOnly) {
  size_t depth = 0;
  bool inString = false, escaped = false, started = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // The character after a backslash is skipped unseen, so an escaped quote does not end the
      // string and expose brackets inside it.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (!started && !IsBlank(c)) {
      started = true;
      // A first value that is no array or object holds no nesting.
      if (firstValueOnly && c != '[' && c != '{') return 0;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i + 1;
    } else if (c == ']' || c == '}') {
      // The depth test keeps a stray closing bracket from wrapping the unsigned counter. Bracket
      // kinds are not matched here; the parser reports such errors.
      if (depth > 0 && --depth == 0 && firstValueOnly) return 0;
    }
  }
  return 0;
}

nlohmann::json DecodeJson(std::string_view text) { return Decode<nlohmann::json>(text); }
nlohmann::ordered_json DecodeOrderedJson(std::string_view text) {
  return Decode<nlohmann::ordered_json>(text);
}
nlohmann::json DecodeFirstJson(std::string_view text) { return DecodeFirst<nlohmann::json>(text); }
nlohmann::ordered_json DecodeFirstOrderedJson(std::string_view text) {
  return DecodeFirst<nlohmann::ordered_json>(text);
}

bool TryDecodeJson(std::string_view text, nlohmann::ordered_json* out, std::string* why) {
  return Try(
      [&] {
        // Decoding into a local first leaves *out untouched when the text is bad.
        auto j = DecodeOrderedJson(text);
        if (out != nullptr) *out = std::move(j);
      },
      why);
}

bool TryDecodeFirstJson(std::string_view text, nlohmann::ordered_json* out, std::string* why) {
  return Try(
      [&] {
        auto j = DecodeFirstOrderedJson(text);
        if (out != nullptr) *out = std::move(j);
      },
      why);
}

std::string JsonErrorKind(const std::exception& e) {
  std::string_view w = e.what();
  // "[json.exception.parse_error.101] " names the library's class of the failure.
  if (w.starts_with("[json.exception.")) {
    if (const size_t close = w.find("] "); close != std::string_view::npos)
      w.remove_prefix(close + 2);
  }
  // Both markers are tried, so the earlier cut wins: "invalid literal; last read: 'x'" becomes
  // "invalid literal".
  for (std::string_view quote : kQuotesRead)
    if (const size_t cut = w.find(quote); cut != std::string_view::npos) w = w.substr(0, cut);
  return std::string(w);
}

}  // namespace platform
