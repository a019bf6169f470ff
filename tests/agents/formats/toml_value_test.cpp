/*
 * Pins the TOML reader and writer against fixed JSON values. Reader tests parse literal text and
 * compare the result with an expected value, or demand an error that carries a position. Writer
 * tests render JSON and parse it back, so they rely on the reader being right, or demand a refusal
 * with its message.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "agents/formats/toml_value.h"
#include "common/json/value_equal.h"

namespace velmora::agents {
namespace {

using nlohmann::json;

bool same(const json& a, const json& b) {
  return velmora::json::json_values_equal(a, b);
}

TEST(TomlReader, TypesOfTheValueModel) {
  Result<json> got = parse_toml_document(
      "title = \"t\"\nport = 9527\nratio = 1.0\nneg = -3\non = true\nlist = [1, \"two\", 3.5]\n"
      "inline = { a = 1, b = { c = 'lit' } }\nwhen = 1979-05-27T07:32:00Z\nday = 1979-05-27\n"
      "clock = 07:32:00\nbig = inf\n\n[server]\nhost = \"h\"\n\n[[hooks]]\nname = \"a\"\n\n[[hooks]]\nname = \"b\"\n"
      "\n[models.\"kimi-code/k3\"]\nmax = 1\n");
  ASSERT_TRUE(got.ok()) << got.error().message;
  // JSON has no date type, so the datetime, date and time come back as their source text. Each
  // [[hooks]] header appends one object to an array, and the quoted header part "kimi-code/k3"
  // stays a single key.
  const json expected = {
      {"title", "t"},
      {"port", 9527},
      {"ratio", 1.0},
      {"neg", -3},
      {"on", true},
      {"list", {1, "two", 3.5}},
      {"inline", {{"a", 1}, {"b", {{"c", "lit"}}}}},
      {"when", "1979-05-27T07:32:00Z"},
      {"day", "1979-05-27"},
      {"clock", "07:32:00"},
      {"big", std::numeric_limits<double>::infinity()},
      {"server", {{"host", "h"}}},
      {"hooks", {{{"name", "a"}}, {{"name", "b"}}}},
      {"models", {{"kimi-code/k3", {{"max", 1}}}}},
  };
  EXPECT_TRUE(same(*got, expected)) << got->dump();
}

TEST(TomlReader, ErrorsCarryThePosition) {
  // A missing value, an unclosed header, a key given twice and an unclosed string. The repeated
  // key must be an error; the last value must not silently win.
  for (const char* broken : {"a = \n", "[table\n", "a = 1\na = 2\n", "key = \"unterminated\n"}) {
    Result<json> got = parse_toml_document(broken);
    ASSERT_FALSE(got.ok()) << broken;
    EXPECT_NE(got.error().message.find(" at line "), std::string::npos) << got.error().message;
  }
}

TEST(TomlWriter, FreshDocumentRoundTrips) {
  // 9223372036854775807 is the largest signed 64-bit integer. "mixed" holds scalars beside an
  // object, so it cannot be written as [[mixed]] tables.
  const json value = {
      {"model", "gpt"},
      {"ints", {1, -2, 9223372036854775807LL}},
      {"floats", {1.0, 0.1, -2.5e-9}},
      {"flag", false},
      {"text", "line one\nline two \"quoted\" \\ back"},
      {"providers", {{"velmora", {{"base_url", "http://127.0.0.1:9527/v1"}, {"headers", {{"x-a", "b"}}}}}}},
      {"hooks", {{{"name", "a"}}, {{"name", "b"}}}},
      {"mixed", {1, "x", {{"k", "v"}}}},
      {"empty", json::object()},
  };
  Result<std::string> text = render_toml(value);
  ASSERT_TRUE(text.ok()) << text.error().message;
  Result<json> back = parse_toml_document(*text);
  ASSERT_TRUE(back.ok()) << back.error().message << "\n" << *text;
  EXPECT_TRUE(same(*back, value)) << *text;
  EXPECT_NE(text->find("[providers.velmora]"), std::string::npos) << "objects become tables:\n" << *text;
}

TEST(TomlWriter, RefusesWhatTomlCannotHold) {
  struct Bad {
    const char* label;
    json value;
    const char* message;
  };
  // The path in a message counts array items from 0, so the null in [1, null] is a.b[1].
  // 18446744073709551615 is 2^64 - 1, above the signed 64-bit maximum.
  const Bad cases[] = {
      {"null member", {{"a", nullptr}}, "TOML has no null value (at a)"},
      {"nested null", {{"a", {{"b", {1, nullptr}}}}}, "TOML has no null value (at a.b[1])"},
      {"top-level array", json::array({1}), "a TOML document must be a table"},
      {"top-level scalar", json("x"), "a TOML document must be a table"},
      {"huge unsigned", {{"n", 18446744073709551615ull}}, "out of range for TOML"},
  };
  for (const Bad& c : cases) {
    Result<std::string> got = render_toml(c.value);
    ASSERT_FALSE(got.ok()) << c.label;
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << c.label << ": " << got.error().message;
  }
}

}  // namespace
}  // namespace velmora::agents
