/*
 * Feeds JSON5 texts to the reader and checks the value or the error message that comes back.
 * Accepted forms are compared as values, numbers beyond the range of a double are looked at one by
 * one, and refusals are matched on part of their message. The last test covers parse_json_config,
 * which builds on the same syntax but takes only objects, reads blank text as an empty one and
 * replaces the reader's message with its own.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agents/formats/config_text.h"
#include "agents/formats/json5_reader.h"
#include "common/json/value_equal.h"

namespace velmora::agents {
namespace {

using nlohmann::json;

// One accepted text with the value it must give. Lone scalars are built with parentheses, as in
// json("text"), because nlohmann's braces can turn a single value into a one-element array.
struct Case {
  const char* label;
  std::string text;
  json expected;
};

TEST(Json5Reader, AcceptsTheJson5Forms) {
  // Non-negative integers are expected as unsigned, which is what lets 18446744073709551615, the
  // largest 64-bit value, stay exact; one more, 18446744073709551616, becomes a double. The string
  // with escapes is given its length, 7, because it ends in a NUL that a plain literal would cut
  // off.
  const Case cases[] = {
      {"plain JSON", R"({"a": [1, -2, 3.5, true, false, null, "x"]})",
       json{{"a", {1u, -2, 3.5, true, false, nullptr, "x"}}}},
      {"line comment", "// head\n{\"a\": 1} // tail", json{{"a", 1u}}},
      {"block comment", "/* a\n b */ {/* in */ \"a\" /* x */ : 1}", json{{"a", 1u}}},
      {"trailing commas", "{\"a\": [1, 2,], \"b\": {\"c\": 3,},}", json{{"a", {1u, 2u}}, {"b", {{"c", 3u}}}}},
      {"single quotes", R"({'a': 'it said "hi"', 'b': '\'q\''})", json{{"a", "it said \"hi\""}, {"b", "'q'"}}},
      {"unquoted keys", "{alpha: 1, $dollar: 2, _under: 3, a1b2: 4, 名前: 5}",
       json{{"alpha", 1u}, {"$dollar", 2u}, {"_under", 3u}, {"a1b2", 4u}, {"名前", 5u}}},
      {"escaped key", R"({\u0061b: 1})", json{{"ab", 1u}}},
      {"hexadecimal", "[0x1F, 0XfF, -0x10, +0x1]", json{31u, 255u, -16, 1u}},
      {"leading plus", "[+1, +1.5]", json{1u, 1.5}},
      {"leading and trailing point", "[.5, 5., -.25, 1.e2]", json{0.5, 5.0, -0.25, 100.0}},
      {"exponents", "[1e3, 1E-2, 2.5e+1]", json{1000.0, 0.01, 25.0}},
      {"integer stays integer, float stays float", "[1, 1.0, 0, -0]", json{1u, 1.0, 0u, 0}},
      {"integer limits", "[18446744073709551615, -9223372036854775808]",
       json{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()}},
      {"too large for an integer", "18446744073709551616", json(18446744073709551616.0)},
      {"string escapes", R"(["\b\f\n\r\t\v\0", "\x41\u00e9\uD83D\uDE00", "\q\/"])",
       json{std::string("\b\f\n\r\t\v\0", 7), "A\u00e9\U0001F600", "q/"}},
      {"line continuation", "'one \\\ntwo \\\r\nthree \\\rfour'", json("one two three four")},
      {"U+2028 inside a string", "\"a\u2028b\"", json("a\u2028b")},
      {"unicode white space", "\xEF\xBB\xBF\u00a0{\u2003\"a\"\u3000:\u20281}", json{{"a", 1u}}},
      {"duplicate member keeps the last", R"({"a": 1, "a": 2})", json{{"a", 2u}}},
      {"scalar top level", "'text'", json("text")},
      {"nested empty", "{a: {}, b: []}", json{{"a", json::object()}, {"b", json::array()}}},
  };
  for (const Case& c : cases) {
    Result<json> got = parse_json5(c.text);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message;
    // A plain == would not do here: nlohmann counts 1 and 1.0 as equal, so a reader that turned
    // integers into floats would go unnoticed.
    EXPECT_TRUE(velmora::json::json_values_equal(*got, c.expected)) << c.label << ": " << got->dump();
  }
}

// Overflow and underflow are not errors: 1e400 becomes infinity and 1e-400 becomes 0. Elements are
// checked singly because NaN is unequal even to itself, so an array holding it could not be
// compared as a whole.
TEST(Json5Reader, NonFiniteNumbers) {
  Result<json> got = parse_json5("[Infinity, -Infinity, +Infinity, NaN, -NaN, 1e400, -1e400, 1e-400]");
  ASSERT_TRUE(got.ok()) << got.error().message;
  const json& v = *got;
  EXPECT_EQ(v[0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[2].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(v[3].get<double>()));
  EXPECT_TRUE(std::isnan(v[4].get<double>()));
  EXPECT_EQ(v[5].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[6].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(v[7].get<double>(), 0.0);
}

TEST(Json5Reader, RefusesWhatIsNotJson5) {
  // The message is only a fragment to be found in the error, so rows give a position just where
  // that position is the point.
  struct Bad {
    const char* label;
    std::string text;
    const char* message;
  };
  const Bad cases[] = {
      {"empty", "", "unexpected end of input at line 1 column 1"},
      {"comment only", "// nothing here\n", "unexpected end of input at line 2 column 1"},
      {"block comment only", "/* nothing */", "unexpected end of input"},
      {"unterminated comment", "{} /* open", "unterminated block comment"},
      {"two commas", "[1,,2]", "unexpected character"},
      {"lone comma", "[,]", "unexpected character"},
      {"missing colon", "{a 1}", "expected ':'"},
      {"missing comma", "[1 2]", "expected ',' or ']'"},
      {"unclosed object", "{\"a\": 1", "unexpected end of input"},
      {"leading zero", "[01]", "leading zero in number"},
      {"bare point", "[.]", "invalid number"},
      {"empty exponent", "[1e]", "invalid number"},
      {"hex without digits", "0x", "invalid hexadecimal number"},
      {"octal escape", R"("\1")", "invalid escape"},
      {"\\0 before a digit", R"("\01")", "invalid escape"},
      {"bad \\x", R"("\xZ1")", "invalid \\x escape"},
      {"bad \\u", R"("\u12")", "invalid \\u escape"},
      {"lone high surrogate", R"("\uD800x")", "lone surrogate in \\u escape"},
      {"lone low surrogate", R"("\uDC00")", "lone surrogate in \\u escape"},
      {"raw line break", "\"a\nb\"", "line break in string"},
      {"unterminated string", "'abc", "unterminated string"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"two values", "1 2", "trailing characters"},
      {"word prefix", "nul", "unexpected character"},
      {"identifier value", "{a: b}", "unexpected character"},
      {"number key", "{1: 2}", "expected member name"},
      {"invalid UTF-8", "\"\xff\"", "invalid UTF-8 at line 1 column 2"},
      {"column counts characters", "{\"é\": 1 x}", "expected ',' or '}' at line 1 column 9"},
  };
  for (const Bad& c : cases) {
    Result<json> got = parse_json5(c.text);
    ASSERT_FALSE(got.ok()) << c.label << " read as " << got->dump();
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << c.label << ": " << got.error().message;
  }
}

// The boundary is tested from both sides: 128 nested arrays are read and 129 are refused, so a
// change of the limit in either direction fails here.
TEST(Json5Reader, DepthLimit) {
  const std::string ok_depth = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(parse_json5(ok_depth).ok());
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  Result<json> got = parse_json5(too_deep);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("recursion limit exceeded"), std::string::npos);
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_FALSE(parse_json5(std::string(1'000'000, '{')).ok());
}

// There are three outcomes, and callers can tell them apart: blank text gives an empty object, a
// readable value of another type gives one fixed message, and unreadable text gives another.
TEST(JsonConfig, ObjectsOnlyBlankIsEmpty) {
  for (const char* blank : {"", "  \n\t\r\n", "\u00a0\u3000"}) {
    Result<json> got = parse_json_config(blank);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, json::object());
  }
  Result<json> commented = parse_json_config("{\n  // the model\n  \"model\": \"x\",\n}\n");
  ASSERT_TRUE(commented.ok());
  EXPECT_EQ(*commented, (json{{"model", "x"}}));

  for (const char* not_object : {"[1, 2]", "42", "'text'", "null"}) {
    Result<json> got = parse_json_config(not_object);
    ASSERT_FALSE(got.ok()) << not_object;
    EXPECT_EQ(got.error().message, "Configuration must be an object");
  }
  // A text with nothing but a comment is not blank: it goes to the reader and fails there for want
  // of a value.
  for (const char* broken : {"// only a comment", "{", "{\"a\": }", "\xff"}) {
    Result<json> got = parse_json_config(broken);
    ASSERT_FALSE(got.ok()) << broken;
    EXPECT_EQ(got.error().message, "Invalid JSON configuration");
    // The fixed message says nothing about the place or kind of the mistake, so the cause is where
    // that detail survives. ASSERT guards the dereference that follows.
    ASSERT_NE(got.error().cause, nullptr) << "the reader's description is attached";
    EXPECT_FALSE(got.error().cause->message.empty());
  }
}

}  // namespace
}  // namespace velmora::agents
