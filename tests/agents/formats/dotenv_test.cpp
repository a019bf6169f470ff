/*
 * Pins how dotenv text is read into a flat JSON object of strings and how such an object is
 * written back over the old text. The writer takes comments, blank lines and other lines without
 * an assignment from the old text, puts them first, and appends the assignments sorted by key.
 * Values pass through untouched, quotes and spaces included.
 */
#include <gtest/gtest.h>

#include "agents/formats/config_text.h"
#include "agents/formats/dotenv.h"

namespace velmora::agents {
namespace {

using nlohmann::json;

TEST(Dotenv, ReadsAssignmentsAsWritten) {
  const std::string text = "# keys\nB=2\nexport A=1\n\nC = x \n";
  EXPECT_EQ(parse_dotenv(text), (json{{"A", "1"}, {"B", "2"}, {"C", " x "}}));
  // The "export " prefix is gone and A now precedes B, but the spaces around x stay, since only
  // the key is trimmed.
  EXPECT_EQ(render_dotenv(parse_dotenv(text), text), "# keys\n\nA=1\nB=2\nC= x \n");
}

// A line ends at LF or CRLF, so a CR without an LF after it belongs to the value. In "  export \tB
// = 2" the outer space goes first, then the prefix, then the tab, which leaves B with the value "
// 2".
TEST(Dotenv, LineRules) {
  struct Case {
    const char* label;
    std::string text;
    json expected;
  };
  const Case cases[] = {
      {"quotes are kept", "KEY=\"quoted value\"\nS='single'\n", {{"KEY", "\"quoted value\""}, {"S", "'single'"}}},
      {"first = splits", "A=b=c\n", {{"A", "b=c"}}},
      {"line without =", "just words\nA=1\n", {{"A", "1"}}},
      {"indented comment", "   # A=1\nB=2", {{"B", "2"}}},
      {"later line wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"empty value", "GEMINI_API_KEY=\n", {{"GEMINI_API_KEY", ""}}},
      {"no escapes", "A=a\\nb\n", {{"A", "a\\nb"}}},
      {"export needs its space", "exportA=1\nexport\tB=2\n", {{"exportA", "1"}, {"export\tB", "2"}}},
      {"name trimmed after the export prefix", "export  A=1\n  export \tB = 2\n", {{"A", "1"}, {"B", " 2"}}},
      {"lone CR stays in the value", "A=1\rB=2", {{"A", "1\rB=2"}}},
      {"CR at the very end is not a line ending", "A=1\r", {{"A", "1\r"}}},
      {"Unicode white space around a key", "\xC2\xA0KEY\xE3\x80\x80=1", {{"KEY", "1"}}},
      // An overlong form is not a space: the bytes stay part of the key.
      {"overlong space is not trimmed", "\xC0\xA0KEY=1\n\xC0\xA0# B=2", {{"\xC0\xA0KEY", "1"}, {"\xC0\xA0# B", "2"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_dotenv(c.text), c.expected) << c.label;
}

// Mixed line endings would result if kept lines carried their CR along, hence the search for '\r'
// in the whole output.
TEST(Dotenv, CrlfReadsLikeLfAndRendersWithLf) {
  const std::string lf = "# --- section ---\nA=1\n\nB=two words\nno assignment here\n";
  std::string crlf;
  for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(parse_dotenv(crlf), parse_dotenv(lf));
  const std::string rendered = render_dotenv(parse_dotenv(crlf), crlf);
  EXPECT_EQ(rendered, "# --- section ---\n\nno assignment here\nA=1\nB=two words\n");
  EXPECT_EQ(rendered.find('\r'), std::string::npos);
}

TEST(Dotenv, RenderingOtherValues) {
  EXPECT_EQ(render_dotenv(json{{"A", 1}, {"B", nullptr}, {"C", "c"}}, ""), "A=\nB=\nC=c\n")
      << "members that are not strings are written empty";
  EXPECT_EQ(render_dotenv(json::array({"x"}), "# kept\nA=1\n"), "# kept\n") << "not an object: kept lines only";
  // With no lines at all the final line break is still written.
  EXPECT_EQ(render_dotenv(json::object(), ""), "\n");
}

}  // namespace
}  // namespace velmora::agents
