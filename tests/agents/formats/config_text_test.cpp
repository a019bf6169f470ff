/*
 * Runs the path-driven layer over the config formats: a path picks JSON5, YAML, TOML or dotenv,
 * and the same path then steers both reading and rendering. Tests pass bare file names because
 * only the path's text matters; no file is opened. Rendering also takes the previous text, which
 * is empty where there is nothing to carry over. Values that go through a round trip are compared
 * after a second read, while the JSON layout is pinned as exact text.
 */
#include <gtest/gtest.h>

#include "agents/formats/config_text.h"
#include "common/json/value_equal.h"

namespace velmora::agents {
namespace {

using nlohmann::json;

// The match is on exact lower case and on the last path component only, so "config.YAML" and
// "dir.yml/file" fall through to json5, the catch-all. A bare ".yml" is a name without an
// extension, yet ".env" is matched as a dotenv file.
TEST(ConfigFormat, ChosenFromThePath) {
  struct Case {
    const char* path;
    ConfigFormat format;
  };
  const Case cases[] = {
      {"a/config.yml", ConfigFormat::yaml},
      {"a/config.yaml", ConfigFormat::yaml},
      {"config.YAML", ConfigFormat::json5},
      {"config.Yml", ConfigFormat::json5},
      {"/x/config.toml", ConfigFormat::toml},
      {"config.TOML", ConfigFormat::json5},
      {"/home/u/.gemini/.env", ConfigFormat::dotenv},
      {"project.env", ConfigFormat::dotenv},
      {".env.local", ConfigFormat::json5},
      {"settings.json", ConfigFormat::json5},
      {"opencode.jsonc", ConfigFormat::json5},
      {"openclaw.json5", ConfigFormat::json5},
      {"Makefile", ConfigFormat::json5},
      {".yml", ConfigFormat::json5},
      {"dir.yml/file", ConfigFormat::json5},
      {"", ConfigFormat::json5},
  };
  for (const Case& c : cases) EXPECT_EQ(config_format_for_path(c.path), c.format) << c.path;
}

TEST(ConfigText, BlankTextIsAnEmptyObjectInEveryFormat) {
  for (const char* path : {"a.json", "a.yaml", "a.toml", ".env", "a.jsonc"}) {
    for (const char* blank : {"", "   ", "\n\r\n  \t\n", "\u2003\n"}) {
      Result<json> got = parse_config_text(path, blank);
      ASSERT_TRUE(got.ok()) << path << ": " << got.error().message;
      EXPECT_EQ(*got, json::object()) << path;
    }
  }
}

// Arrays, scalars and null pass through here; the demand for an object belongs to
// parse_json_config.
TEST(ConfigText, AnyTopLevelValueReads) {
  EXPECT_EQ(parse_config_text("a.json", "[1, 2]").value(), json::array({1, 2}));
  EXPECT_EQ(parse_config_text("a.json", "\"text\"").value(), json("text"));
  EXPECT_EQ(parse_config_text("a.yaml", "- 1\n- 2\n").value(), json::array({1, 2}));
  EXPECT_EQ(parse_config_text("a.yaml", "plain\n").value(), json("plain"));
  EXPECT_EQ(parse_config_text("a.yaml", "~\n").value(), json(nullptr));
}

TEST(ConfigText, ReaderErrorsAreTheReadersOwn) {
  struct Case {
    const char* path;
    const char* text;
  };
  const Case cases[] = {{"a.json", "// just a comment"},
                        {"a.json", "{"},
                        {"a.yml", "a: [1\n"},
                        {"a.toml", "= 1\n"},
                        {".env", "A=\xff\n"}};
  for (const Case& c : cases) {
    Result<json> got = parse_config_text(c.path, c.text);
    ASSERT_FALSE(got.ok()) << c.path << " " << c.text;
    // A null cause shows that the reader's error is handed on unwrapped, unlike parse_json_config,
    // which puts it beneath a general message.
    EXPECT_EQ(got.error().cause, nullptr) << "no message of its own";
    EXPECT_NE(got.error().message.find(" at "), std::string::npos) << got.error().message;
  }
}

TEST(ConfigText, JsonRendersSortedPrettyWithoutComments) {
  const std::string jsonc =
      "{\n  // which model\n  \"zeta\": 1,\n  \"alpha\": {\"b\": [1.0, null], \"a\": true,},\n}\n";
  Result<json> value = parse_config_text("opencode.jsonc", jsonc);
  ASSERT_TRUE(value.ok()) << value.error().message;
  Result<std::string> text = render_config_text("opencode.jsonc", *value, jsonc);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n  \"alpha\": {\n    \"a\": true,\n    \"b\": [\n      1.0,\n      null\n    ]\n  },\n  \"zeta\": 1\n}");
}

// TOML has no null, so rendering fails as a whole instead of dropping the member.
TEST(ConfigText, NullRendersIntoJsonButNotToml) {
  const json value = {{"a", nullptr}, {"b", 1}};
  EXPECT_EQ(render_config_text("x.json", value, "").value(), "{\n  \"a\": null,\n  \"b\": 1\n}");
  Result<std::string> toml = render_config_text("x.toml", value, "");
  ASSERT_FALSE(toml.ok());
  EXPECT_NE(toml.error().message.find("null"), std::string::npos);
}

TEST(ConfigText, EachFormatRoundTrips) {
  // The strings "1.0" and "yes" are the hard part: written bare in YAML, "1.0" would come back as
  // a number.
  const json value = {{"model", "velmora/auto"},
                      {"port", 9527},
                      {"ratio", 0.5},
                      {"on", true},
                      {"nested", {{"list", {"a", "1.0", "yes"}}}}};
  for (const char* path : {"a.json", "a.yaml", "a.toml"}) {
    Result<std::string> text = render_config_text(path, value, "");
    ASSERT_TRUE(text.ok()) << path << ": " << text.error().message;
    Result<json> back = parse_config_text(path, *text);
    ASSERT_TRUE(back.ok()) << path << ": " << back.error().message;
    EXPECT_TRUE(velmora::json::json_values_equal(*back, value)) << path << "\n" << *text;
  }
  // Dotenv gets its own flat value because it holds nothing but strings.
  const json env = {{"GOOGLE_GEMINI_BASE_URL", "http://127.0.0.1:9527"}, {"GEMINI_API_KEY", "velmora-local-gemini"}};
  Result<std::string> text = render_config_text(".env", env, "# mine\n");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(parse_config_text(".env", *text).value(), env);
}

}  // namespace
}  // namespace velmora::agents
