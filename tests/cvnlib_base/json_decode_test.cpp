// The bounded decoding of outside JSON: the nesting limit, where the scan counts brackets, the
// first-value form and failure texts that never repeat the text read.
#include "platform/json_decode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "cvnlib/mask.hpp"

namespace {

using platform::kMaxJsonDepth;

// Wraps `inner` in `depth` pairs of brackets: depth 2 with the defaults gives "[[1]]". For objects
// the opening text has to include a key, as in {"a":.
std::string Nested(size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "1") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Arrays and objects share one count: in the mixed row, an object around 64 arrays makes 65 levels
// and is refused. Brackets inside strings do not count. In the escaped-quote row the string goes
// on past \" and closes only at the quote after the escaped backslash.
TEST(JsonDecode, NestingLimit) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const std::string deepObject = Nested(kMaxJsonDepth + 1, "{\"a\":", "}");
  const Case cases[] = {
      {"arrays at the limit", Nested(kMaxJsonDepth), true},
      {"arrays one deeper", Nested(kMaxJsonDepth + 1), false},
      {"objects at the limit", Nested(kMaxJsonDepth, "{\"a\":", "}"), true},
      {"objects one deeper", deepObject, false},
      {"mixed one deeper", "{\"x\":" + Nested(kMaxJsonDepth, "[", "]") + "}", false},
      {"30000 deep", Nested(30000), false},
      {"brackets in a string", "[\"" + std::string(200, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(200, '{') + "\\\\\",1]",
       true},
      {"long but shallow",
       [] {
         // Five thousand sibling arrays never go deeper than two levels, so a closing bracket has
         // to lower the count again.
         std::string s = "[1";
         for (int i = 0; i < 5000; ++i) s += ",[1]";
         return s + "]";
       }(),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json out;
    std::string why;
    EXPECT_EQ(platform::TryDecodeJson(c.text, &out, &why), c.ok) << why;
    if (!c.ok) {
      EXPECT_NE(why.find("nesting deeper than 64 levels"), std::string::npos) << why;
    }
  }
  // The throwing form reports the same failure as an exception that carries the position.
  try {
    (void)platform::DecodeJson(Nested(30000));
    FAIL() << "decoded";
  } catch (const platform::JsonDecodeError& e) {
    // Positions count from one: in a text of opening brackets alone, the 65th byte is the first
    // one over the limit.
    EXPECT_EQ(e.byte(), kMaxJsonDepth + 1);
    EXPECT_STREQ(e.what(), "json: parse error at byte 65: nesting deeper than 64 levels");
  }
}

TEST(JsonDecode, FirstValueIgnoresWhatFollows) {
  nlohmann::ordered_json out;
  std::string why;
  // Deep text after the first value is never read.
  ASSERT_TRUE(platform::TryDecodeFirstJson("{\"n\":1} " + Nested(30000), &out, &why)) << why;
  EXPECT_EQ(out["n"], 1);
  // The number ends at the first character that cannot continue it, so no space is needed before
  // the text that follows.
  ASSERT_TRUE(platform::TryDecodeFirstJson("7" + Nested(30000), &out, &why)) << why;
  EXPECT_EQ(out, 7);
  // The limit still holds inside the first value: 100 levels are refused although a shallow value
  // comes after them.
  EXPECT_FALSE(platform::TryDecodeFirstJson(" " + Nested(100) + " {}", &out, &why));
  EXPECT_NE(why.find("nesting deeper"), std::string::npos) << why;
  // The whole-text form refuses what follows.
  EXPECT_FALSE(platform::TryDecodeJson("{\"n\":1} x", &out, &why));
}

// The JSON library's own parse errors quote the last text read, which in these rows would be a
// key, a password or a card number. The reported text must give only the place and the kind of
// failure.
TEST(JsonDecode, FailureTextNamesPlaceAndKindButNotTheText) {
  const char* secret = "SECRET";
  struct Case {
    std::string text;
    const char* kind;
  };
  const Case cases[] = {
      {std::string("{\"network_encryption_key\":\"") + secret, "missing closing quote"},
      {std::string("{\"auth_pass\":\"") + secret + "\x01\"}", "control character"},
      {std::string("[") + secret + "]", "invalid literal"},
      {std::string("{\"pin\":\"") + secret + "\\x\"}", "forbidden character after backslash"},
      {std::string("{\"k\":\"") + secret + "\"", "unexpected end of input"},
      {"[4111223344556677e99999]", "number overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Both entry points must hide the text. No output object is passed, so failing calls have to
    // accept a null one.
    for (bool first : {false, true}) {
      std::string why;
      EXPECT_FALSE(first ? platform::TryDecodeFirstJson(c.text, nullptr, &why)
                         : platform::TryDecodeJson(c.text, nullptr, &why));
      EXPECT_EQ(why.find("SECRET"), std::string::npos) << why;
      EXPECT_EQ(why.find("4111223344556677"), std::string::npos) << why;
      // rfind with position 0 matches only at the start, so this checks the prefix.
      EXPECT_EQ(why.rfind("json: ", 0), 0u) << why;
      EXPECT_NE(why.find(c.kind), std::string::npos) << why;
    }
  }
}

TEST(JsonDecode, MaskingWalkHasNoDepthOfItsOwn) {
  // Values built in the process can nest deeper than decoding allows; the walk copes.
  nlohmann::ordered_json deep = {{"pan", "4111223344556677"}};
  // Each round moves the nest built so far into a new array. Copying it instead would repeat the
  // whole depth every time.
  for (int i = 0; i < 100000; ++i) {
    auto outer = nlohmann::ordered_json::array();
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  const auto masked = cvnlib::MaskJson(deep);
  // Walks down by pointer, so the check itself neither copies nor recurses through 100000 levels.
  const nlohmann::ordered_json* p = &masked;
  for (int i = 0; i < 100000; ++i) {
    // Stops before the next step would index into something that is not an array of one element.
    ASSERT_TRUE(p->is_array() && p->size() == 1);
    p = &(*p)[0];
  }
  // Under the key "pan" all sixteen digits become stars, unlike MaskPan, which leaves the first
  // six and last four of such a number.
  EXPECT_EQ((*p)["pan"], std::string(16, '*'));
}

}  // namespace
