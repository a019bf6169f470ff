/*
 * Pins how YAML text becomes JSON and how JSON is written back as YAML. Reader tests compare
 * parsed text with expected values or check the reason for a refusal; documents built to exhaust
 * time or memory go through a bounded run that also measures cost. Writer tests render a value,
 * parse the result and compare it with the start, so they depend on the reader, and some also
 * search the rendered text for exact spellings. The configuration entry point is tested apart from
 * the plain document one because it demands an object and wraps parse errors.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agents/formats/config_text.h"
#include "agents/formats/yaml_value.h"
#include "common/json_value_equal.h"
#include "common/utf8.h"
#include "support/agents_support.h"
#include "support/bounded_run_support.h"

namespace velmora::agents {
namespace {

using nlohmann::json;

bool same(const json& a, const json& b) {
  return velmora::json::json_values_equal(a, b);
}

TEST(YamlReader, CoreSchemaForPlainScalars) {
  struct Case {
    const char* text;
    json expected;
  };
  // Prefixes and letter case decide the type: 0o17 is 1*8 + 7 = 15 and 0x1F is 31, but 0X1F and
  // 0o8 stay strings, as do nULL and tRUE. The YAML 1.1 forms yes, on, 1_000 and 12:30 are strings
  // here too.
  const Case cases[] = {
      {"~", nullptr},     {"null", nullptr},  {"Null", nullptr},
      {"NULL", nullptr},  {"", nullptr},      {"true", true},
      {"True", true},     {"FALSE", false},   {"123", 123u},
      {"-7", -7},         {"+7", 7u},         {"0o17", 15u},
      {"0x1F", 31u},      {"1.0", 1.0},       {"-.5", -0.5},
      {"1e3", 1000.0},    {"6.", 6.0},        {"yes", "yes"},
      {"on", "on"},       {"off", "off"},     {"nULL", "nULL"},
      {"tRUE", "tRUE"},   {"0x", "0x"},       {"0o8", "0o8"},
      {"1_000", "1_000"}, {"12:30", "12:30"}, {"2024-01-31", "2024-01-31"},
      {"v1.0", "v1.0"},   {"1.2.3", "1.2.3"}, {"0X1F", "0X1F"},
  };
  for (const Case& c : cases) {
    Result<json> got = parse_yaml_document(std::string("v: ") + c.text + "\n");
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message;
    EXPECT_TRUE(same((*got)["v"], c.expected)) << c.text << " read as " << (*got)["v"].dump();
  }
  // These are checked one by one because NaN never equals itself, so the third item needs isnan.
  Result<json> special = parse_yaml_document("[.inf, -.Inf, .NAN, +.INF]");
  ASSERT_TRUE(special.ok());
  EXPECT_EQ((*special)[0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*special)[1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan((*special)[2].get<double>()));
  EXPECT_EQ((*special)[3].get<double>(), std::numeric_limits<double>::infinity());
}

TEST(YamlReader, QuotesTagsAndBlocksDecideTheType) {
  Result<json> got = parse_yaml_document(
      "a: \"123\"\nb: 'true'\nc: !!str 1.0\nd: !!int \"42\"\ne: !!float 3\nf: |\n  two\n  lines\n"
      "g: >\n  folded\n  text\nh: !custom 7\ni: !!null ''\nj: !!bool \"false\"\n");
  ASSERT_TRUE(got.ok()) << got.error().message;
  // Quotes make a string unless a tag says otherwise: !!int "42" is a number and !!bool "false" a
  // boolean, while !!str keeps 1.0 as the text "1.0". An unknown tag such as !custom yields the
  // text "7", not the number. The literal block keeps its inner line break and the folded one
  // turns it into a space.
  const json expected = {{"a", "123"},          {"b", "true"},          {"c", "1.0"}, {"d", 42u},     {"e", 3.0},
                         {"f", "two\nlines\n"}, {"g", "folded text\n"}, {"h", "7"},   {"i", nullptr}, {"j", false}};
  EXPECT_TRUE(same(*got, expected)) << got->dump();
}

TEST(YamlReader, StructureAliasesAndKeys) {
  Result<json> got = parse_yaml_document(
      "base: &b {x: 1}\nuse: *b\nlist:\n  - one\n  - {k: v}\n1: numeric key\ntrue: bool key\n\"quoted\": q\n");
  ASSERT_TRUE(got.ok()) << got.error().message;
  // The alias becomes a full copy of the anchored object, since JSON has no references. JSON keys
  // are strings, so the keys 1 and true are stored as "1" and "true".
  const json expected = {{"base", {{"x", 1u}}}, {"use", {{"x", 1u}}}, {"list", {"one", {{"k", "v"}}}},
                         {"1", "numeric key"},  {"true", "bool key"}, {"quoted", "q"}};
  EXPECT_TRUE(same(*got, expected)) << got->dump();
}

TEST(YamlReader, Failures) {
  struct Bad {
    const char* label;
    const char* text;
  };
  const Bad cases[] = {
      {"two documents", "a: 1\n---\nb: 2\n"},     {"comment only", "# nothing\n"},
      {"bad indentation", "a:\n  b: 1\n c: 2\n"}, {"unclosed flow", "[1, 2"},
      {"complex key", "? [a, b]\n: value\n"},
  };
  for (const Bad& c : cases) {
    Result<json> got = parse_yaml_document(c.text);
    ASSERT_FALSE(got.ok()) << c.label << " read as " << got->dump();
    EXPECT_FALSE(got.error().message.empty()) << c.label;
  }
  // Aliases that expand exponentially are refused rather than built.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // a0 has 10 items and each later list repeats the one before it ten times, so a8 would expand to
  // 10^9 scalars from a text of under a kilobyte.
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " + prev + ", " +
            prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + "]\n";
  }
  Result<json> expanded = parse_yaml_document(bomb);
  ASSERT_FALSE(expanded.ok());
  EXPECT_EQ(expanded.error().message, "YAML document has too many nodes");
}

// A document's cost is bounded whatever its aliases do: the 43-byte file of
// self-aliases and a stray comma, exponential alias chains and deep nesting
// are refused at once, with little memory, and with the reader's reason.
TEST(YamlReader, HostileDocumentsAreRefusedFastWithBoundedMemory) {
  const std::string loop = velmora::test_support::read_fixture("yaml/alias-loop.yaml");
  // Pins the fixture's size, so that an edited file cannot quietly change what the first case
  // tests.
  ASSERT_EQ(loop.size(), 43u);
  std::string chain = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Nine items per level over a0 to a11 would expand to 9^12, about 2.8 * 10^11, scalars.
  for (int i = 1; i < 12; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    chain += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    for (int k = 1; k < 9; ++k) chain += ", " + prev;
    chain += "]\n";
  }
  // One long scalar copied by many aliases: few nodes, much text.
  std::string wide = "s: &s " + std::string(256 << 10, 'x') + "\nl: [";
  // With the last one added below, 101 aliases of a 256 KiB scalar make about 25 MiB of text from
  // only about a hundred nodes. A limit on nodes alone would let this through, so the text needs
  // its own budget.
  for (int i = 0; i < 100; ++i) wide += "*s, ";
  wide += "*s]\n";
  struct Case {
    const char* label;
    std::string text;
    const char* reason;  // the start of the reader's message
  };
  const Case cases[] = {
      {"43-byte alias loop", loop, "recursive alias at line 1 column 5"},
      {"exponential alias chain", chain, "YAML document has too many nodes"},
      {"one scalar aliased many times", wide, "YAML document expands to too much text"},
      {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), ""},
      {"text over the size limit", "k: " + std::string(2u << 20, 'v') + "\n", "YAML text is longer than"},
  };
  for (const Case& c : cases) {
    const test_support::BoundedRun run = test_support::run_bounded(
        [&] {
          Result<json> got = parse_yaml_config(c.text);
          if (got.ok()) return Status(Error("read as a value"));
          // parse_yaml_config hides the reader's reason behind one general message, so the cause
          // is unwrapped here for the comparison with c.reason. Other errors, such as one without
          // a cause, are passed on as they are.
          if (got.error().message != "Invalid YAML configuration" || got.error().cause == nullptr)
            return Status(got.error());
          return Status(*got.error().cause);
        },
        // Only a guard against a hang: the processor-time bound below decides,
        // and on a loaded machine a child's wall time can be many times its
        // processor time.
        std::chrono::seconds(60));
    ASSERT_TRUE(run.finished) << c.label << ": still running after 60 s";
    // Without the budgets these run for hours or exhaust memory; with them a
    // refusal under a sanitizer on a loaded core once took 1.04 s.
    EXPECT_LT(run.seconds, 5.0) << c.label;
    EXPECT_LT(run.peak_kb, 256u * 1024) << c.label;
    EXPECT_NE(run.outcome, "ok") << c.label;
    EXPECT_TRUE(run.outcome.starts_with(c.reason)) << c.label << ": " << run.outcome;
  }
  // Aliases within the budgets still expand as before.
  Result<json> fine = parse_yaml_document("a: &a {x: [1, 2]}\nb: [*a, *a]\n");
  ASSERT_TRUE(fine.ok()) << fine.error().message;
  EXPECT_TRUE(same(*fine, json::parse(R"({"a":{"x":[1,2]},"b":[{"x":[1,2]},{"x":[1,2]}]})")));
}

// A lone CR is a line break like CR LF and LF; a carriage return inside a
// value survives the writer; text is read as UTF-8 only, so NUL bytes that
// suggest UTF-16 or UTF-32 to an encoding guess make the text unreadable
// instead of turning it into other characters.
TEST(YamlReader, LineBreaksAndEncoding) {
  struct Case {
    const char* label;
    std::string text;
    json expected;
  };
  // A CR in the source is a line break, so the literal block reads back with LF; the escape \r
  // inside quotes is content and must stay a CR. The byte order mark is a separate string literal
  // because a hex escape in C++ takes every hex digit after it, and the "a" of "a: 1" would be
  // drawn into \xBF.
  const Case cases[] = {
      {"lone CR", "a: 1\rb: two\r", {{"a", 1u}, {"b", "two"}}},
      {"CR LF", "a: 1\r\nb: two\r\n", {{"a", 1u}, {"b", "two"}}},
      {"mixed", "a: 1\rb:\r\n  - x\n  - y\r", {{"a", 1u}, {"b", {"x", "y"}}}},
      {"literal block with CR", "t: |\r  one\r  two\r", {{"t", "one\ntwo\n"}}},
      {"quoted CR escape kept", "t: \"x\\r\"\r", {{"t", "x\r"}}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "a: 1\n",
       {{"a", 1u}}},
  };
  for (const Case& c : cases) {
    Result<json> got = parse_yaml_document(c.text);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message;
    EXPECT_TRUE(same(*got, c.expected)) << c.label << ": " << got->dump();
  }
  // The lengths are given because a plain C string would end at the first NUL. The first three
  // begin with the byte patterns of UTF-32 little endian, UTF-32 big endian and UTF-16 little
  // endian; the last has a NUL in the middle of a value.
  for (const std::string& text : {std::string("a\0\0\0: b\n", 8), std::string("\0\0\0a: b\n", 8),
                                  std::string("a\0: b\n", 6), std::string("k: x\0y\n", 7)}) {
    Result<json> got = parse_yaml_document(text);
    ASSERT_FALSE(got.ok()) << "read as " << got->dump();
    EXPECT_TRUE(got.error().message.starts_with("NUL character at byte")) << got.error().message;
  }
}

TEST(YamlWriter, CarriageReturnsRoundTrip) {
  for (const json& value : {json{{"k", "x\r"}}, json{{"k", "\r"}}, json{{"k", "a\rb"}}, json{{"k", "\r\n"}},
                            json{{"x\r", "key with a CR"}}, json{{"list", {"\r", "x\r"}}}}) {
    Result<std::string> text = render_yaml(value);
    ASSERT_TRUE(text.ok()) << value.dump();
    Result<json> back = parse_yaml_document(*text);
    ASSERT_TRUE(back.ok()) << value.dump() << ": " << back.error().message;
    EXPECT_TRUE(same(*back, value)) << value.dump() << " came back as " << back->dump() << " from\n" << *text;
    // A raw CR in the output would be read as a line break, so the writer has to escape it in
    // values, keys and list items alike.
    EXPECT_EQ(text->find('\r'), std::string::npos) << *text;
  }
}

TEST(YamlConfig, MessagesAndBlankText) {
  // Blank text counts as an empty configuration, but a text with only a comment is an error, as
  // the last loop shows. A list or scalar that parses well gets its own message; failures of the
  // reader share one message and keep the reason in the cause.
  EXPECT_EQ(parse_yaml_config(" \n\n").value(), json::object());
  Result<json> list = parse_yaml_config("- a\n- b\n");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message, "Configuration must be an object");
  Result<json> scalar = parse_yaml_config("just text\n");
  ASSERT_FALSE(scalar.ok());
  EXPECT_EQ(scalar.error().message, "Configuration must be an object");
  for (const char* broken : {"a: [1\n", "# only a comment\n", "a: 1\n---\nb: 2\n"}) {
    Result<json> got = parse_yaml_config(broken);
    ASSERT_FALSE(got.ok()) << broken;
    EXPECT_EQ(got.error().message, "Invalid YAML configuration");
    ASSERT_NE(got.error().cause, nullptr);
  }
}

TEST(YamlWriter, StringsStayStrings) {
  const char* const tricky[] = {
      "123",
      "-7",
      "+7",
      "1.0",
      "0x1F",
      "0o17",
      "1e3",
      "true",
      "False",
      "yes",
      "No",
      "on",
      "OFF",
      "y",
      "n",
      "~",
      "null",
      "NULL",
      "",
      ".inf",
      "-.Inf",
      ".nan",
      "2024-01-31",
      "2001-12-14t21:59:43.10-05:00",
      "12:30",
      "1_000",
      "0777",
      "=",
      "<<",
      "- dash",
      "a: b",
      "#hash",
      "x #y",
      " lead",
      "trail ",
      "multi\nline",
      "tab\there",
      "\"q\"",
      "'s'",
      "@at",
      "`tick",
      "[flow]",
      "{map}",
      "*alias",
      "&anchor",
      "!tag",
      "%pct",
      "|pipe",
      ">gt",
      "?",
      "a\\b",
      "unicode ✓ 中文",
      "ctl\x01",
      "\xEF\xBB\xBF bom",
      "CRLF\r\nline",
      "---",
      "...",
      "0",
      "-0",
      ".5",
      "1.",
      "v1.0",
      "Yes please",
  };
  json strings = json::object();
  int i = 0;
  for (const char* s : tricky) {
    // Each string is tried both as a value and as a key, since a key left unquoted could change
    // its type or break the line just as a value could. The names k0, k1 and so on do not collide
    // with the strings themselves.
    strings["k" + std::to_string(i++)] = s;
    strings[s] = "as a key";
  }
  Result<std::string> text = render_yaml(strings);
  ASSERT_TRUE(text.ok()) << text.error().message;
  Result<json> back = parse_yaml_document(*text);
  ASSERT_TRUE(back.ok()) << back.error().message << "\n" << *text;
  EXPECT_TRUE(same(*back, strings)) << *text;
  for (const char* s : {"123", "true", "yes", "1.0", "0x1F", "on", ".inf", "2024-01-31", "~", ""}) {
    EXPECT_TRUE(yaml_string_needs_quotes(s)) << s;
  }
  // Quoting must not spread to harmless text: a colon with no space after it, as in a URL, and a
  // version with a leading letter are plain strings.
  for (const char* s : {"hello", "gpt-4o", "velmora/auto", "http://127.0.0.1:9527/v1", "v1.0"}) {
    EXPECT_FALSE(yaml_string_needs_quotes(s)) << s;
  }
}

// U+0085, U+2028 and U+2029 break lines for YAML 1.1 readers (Hermes reads its
// file with PyYAML): written escaped inside double quotes, never raw.
TEST(YamlWriter, UnicodeLineBreaksAreQuotedAndEscaped) {
  struct Case {
    const char* label;
    const char* text;
    const char* escape;
  };
  const std::vector<Case> cases = {
      {"next line", "a\xC2\x85z", "\\x85"},
      {"line separator", "a\xE2\x80\xA8z \xE4\xB8\xAD", "\\u2028"},
      {"paragraph separator", "\xE2\x80\xA9", "\\u2029"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(yaml_string_needs_quotes(c.text)) << c.label;
    // The character is placed in a value and in a key. The "plain" member holds U+4E2D, an
    // ordinary non-ASCII character, to show that escaping is limited to the line breaks.
    const json value = {{"plain", "unicode \xE4\xB8\xAD"}, {"value", c.text}, {c.text, "as a key"}};
    Result<std::string> text = render_yaml(value);
    ASSERT_TRUE(text.ok()) << c.label << ": " << text.error().message;
    for (const char* raw : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      EXPECT_EQ(text->find(raw), std::string::npos) << c.label << "\n" << *text;
    }
    EXPECT_NE(text->find(std::string("\"") + (c.text[0] == 'a' ? "a" : "") + c.escape), std::string::npos)
        << c.label << "\n"
        << *text;
    EXPECT_NE(text->find("plain: unicode \xE4\xB8\xAD\n"), std::string::npos) << c.label << "\n" << *text;
    Result<json> back = parse_yaml_document(*text);
    ASSERT_TRUE(back.ok()) << c.label << ": " << back.error().message;
    EXPECT_TRUE(same(*back, value)) << c.label << "\n" << *text;
  }
}

TEST(YamlWriter, ValuesKeepTheirTypes) {
  // The integers span both 64-bit ranges, from the signed minimum to the unsigned maximum, so
  // neither signed type nor double alone could carry them all. Empty lists and maps must come back
  // as such and not as null.
  const json value = {
      {"ints", {0u, 1u, -1, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::int64_t>::min()}},
      {"floats", {1.0, 0.1, -2.5, 1e16, 1.5e-7, 1e300, -0.0}},
      {"bools", {true, false}},
      {"nothing", nullptr},
      {"empty_list", json::array()},
      {"empty_map", json::object()},
      {"nested", {{"a", {{"b", {1u, {{"c", "d"}}}}}}}},
  };
  Result<std::string> text = render_yaml(value);
  ASSERT_TRUE(text.ok()) << text.error().message;
  Result<json> back = parse_yaml_document(*text);
  ASSERT_TRUE(back.ok()) << back.error().message << "\n" << *text;
  EXPECT_TRUE(same(*back, value)) << *text;
  // Floats carry a point and a signed exponent, which YAML 1.1 readers need too.
  EXPECT_NE(text->find("1.0e+16"), std::string::npos) << *text;
  EXPECT_EQ(text->back(), '\n');

  // Kept apart from the round trip above because a NaN inside the value would defeat an equality
  // check.
  Result<std::string> special =
      render_yaml(json{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()});
  ASSERT_TRUE(special.ok());
  Result<json> special_back = parse_yaml_document(*special);
  ASSERT_TRUE(special_back.ok());
  EXPECT_EQ((*special_back)[0].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ((*special_back)[1].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan((*special_back)[2].get<double>()));
}

TEST(YamlWriter, UserVersionStringSurvivesARoundTrip) {
  // The quotes are gone once the text is read, so the writer must add them again from the value
  // alone; without them "1.0" would come back as the float 1.0.
  Result<json> read = parse_yaml_config("version: \"1.0\"\nport: 8080\nname: hermes\n");
  ASSERT_TRUE(read.ok());
  Result<std::string> written = render_yaml(*read);
  ASSERT_TRUE(written.ok());
  Result<json> again = parse_yaml_config(*written);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)["version"].is_string()) << *written;
  EXPECT_TRUE((*again)["port"].is_number_integer()) << *written;
  EXPECT_TRUE(same(*again, *read));
}

// Whether a line of block YAML starts with the explicit key indicator (after
// its indentation and any "- ").
bool has_explicit_key(std::string_view text) {
  for (std::size_t start = 0; start < text.size();) {
    // A last line without a line break gives npos, which min turns into the end of the text; start
    // then passes the size and the loop ends.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    while (line.starts_with(' ') || line.starts_with("- ")) line.remove_prefix(line.starts_with(' ') ? 1 : 2);
    // "- ? k" is reduced to "? k" and counts, while the quoted key "? q" starts with a quote and
    // does not. A line inside a block scalar that begins with "? " would count too, so this suits
    // only texts without one.
    if (line.starts_with("? ") || line == "?") return true;
    start = end + 1;
  }
  return false;
}

std::string repeated(std::string_view piece, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// "key: value" is allowed only for a key of one line within 1,024 characters:
// a key that cannot be written so is written in the explicit form, "? key"
// then ": value", at every depth and under kept forms too, so that whatever
// is read is written back to a text that reads the same.
TEST(YamlWriter, KeysPastTheImplicitLimitAreWrittenExplicitly) {
  const std::string k1024(1024, 'k');
  struct Case {
    const char* label;
    std::string text;
    bool explicit_key;  // the rendered text has an explicit key
  };
  // What counts is the length as written, not as read. The literal key has 120 lines of 7 letters
  // and a break, 960 bytes, but each break is written as \n, which gives 120 * 9 = 1,080
  // characters. Likewise 300 control characters at four characters each take 1,200, and 350
  // separators at six each take 2,100. The two plain keys sit on either side of the limit, and the
  // short ones show that odd characters alone do not call for the explicit form.
  const std::vector<Case> cases = {
      // 960 bytes, each line break escaped when written
      {"960-byte literal block key", "model:\n  default: m\n? |\n" + repeated("  xxxxxxx\n", 120) + ": v\n", true},
      {"1,024-byte plain key", k1024 + ": v\n", false},
      {"1,025-byte plain key", "? " + k1024 + "k\n: v\n", true},
      {"300 control characters", "? \"" + repeated("\\x01", 300) + "\"\n: v\n", true},
      {"350 escaped line separators", "? \"" + repeated("\\u2028", 350) + "\"\n: v\n", true},
      {"long key of a nested mapping in a list",
       "list:\n- a: 1\n  ? |\n" + repeated("    yyyyyyy\n", 120) + "  : [1, {b: 2}]\n", true},
      {"long key holding a mapping and a list", "? " + std::string(1100, 'm') + "\n: {a: 1, b: [x, y], c: {}}\n", true},
      {"short keys of every kind", "\"a: b\": 1\n\"#c\": 2\n\"? q\": 3\n\"- d\": 4\n\"\": 5\n~: 6\n1: 7\ntrue: 8\n",
       false},
  };
  for (const Case& c : cases) {
    Result<json> read = parse_yaml_document(c.text);
    ASSERT_TRUE(read.ok()) << c.label << ": " << read.error().message;
    Result<std::string> fresh = render_yaml(*read);
    // The same value is written once with no source and once with the original text as the source
    // of its forms. Both must choose the same key form, so a kept spelling cannot bypass the
    // length rule.
    Result<std::string> kept = render_yaml(*read, {c.text});
    for (const Result<std::string>* written : {&fresh, &kept}) {
      ASSERT_TRUE(written->ok()) << c.label;
      Result<json> back = parse_yaml_config(**written);
      ASSERT_TRUE(back.ok()) << c.label << ": " << back.error().full_message() << "\n" << **written;
      EXPECT_TRUE(same(*back, *read)) << c.label << "\n" << **written;
      EXPECT_EQ(has_explicit_key(**written), c.explicit_key) << c.label << "\n" << **written;
    }
  }
}

// The escapes \N (U+0085) and \_ (U+00A0) read as those characters, in UTF-8
// like every other escape, so the text written back is UTF-8 and reads the
// same; bytes of other characters are left alone.
TEST(YamlReader, NextLineAndNoBreakSpaceEscapesReadAsUtf8) {
  // \xC3\xA0 is one character whose second byte is A0, the code of the no-break space. A repair
  // that replaced single A0 or 85 bytes would corrupt it, or double the U+0085 already given in
  // UTF-8 at the end.
  Result<json> read = parse_yaml_document("\"k\\_\": \"a\\_b\\Nc\\x85\\u00a0 \xC3\xA0 \xC2\x85\"\n");
  ASSERT_TRUE(read.ok()) << read.error().message;
  // The literal is split before "b" and "c" because both are hex digits and would otherwise join
  // the escape in front of them.
  const json expected = {{"k\xC2\xA0",
                          "a\xC2\xA0"
                          "b\xC2\x85"
                          "c\xC2\x85\xC2\xA0 \xC3\xA0 \xC2\x85"}};
  EXPECT_EQ(*read, expected);
  Result<std::string> written = render_yaml(*read);
  ASSERT_TRUE(written.ok());
  // Checked before parsing again, so that a stray single byte in the output is reported as an
  // encoding error in its own right.
  EXPECT_TRUE(velmora::is_valid_utf8(*written)) << *written;
  Result<json> back = parse_yaml_config(*written);
  ASSERT_TRUE(back.ok()) << back.error().full_message() << "\n" << *written;
  EXPECT_EQ(*back, expected);
}

}  // namespace
}  // namespace velmora::agents
