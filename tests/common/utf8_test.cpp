#include "common/utf8.h"

#include <optional>

namespace velmora {
namespace {

TEST(FindInvalidUtf8, ReportsOffsetOfFirstBadSequence) {
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::size_t> bad_at;
  };
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"ascii", "hello", std::nullopt},
      {"two-byte", "caf\xC3\xA9", std::nullopt},
      {"three-byte", "\xE6\x97\xA5\xE6\x9C\xAC", std::nullopt},
      {"four-byte emoji", "x\xF0\x9F\x98\x80y", std::nullopt},
      {"max code point", "\xF4\x8F\xBF\xBF", std::nullopt},
      {"lone continuation", "ab\x80", 2},
      {"truncated two-byte at end", "ab\xC3", 2},
      {"truncated four-byte", "a\xF0\x9F\x98", 1},
      {"overlong slash", "\xC0\xAF", 0},
      {"overlong three-byte", "\xE0\x80\xAF", 0},
      {"surrogate", "ok\xED\xA0\x80", 2},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"invalid lead F5", "\xF5\x80\x80\x80", 0},
      {"bad continuation", "\xE6\x97x", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_invalid_utf8(c.text), c.bad_at) << c.label;
    EXPECT_EQ(is_valid_utf8(c.text), !c.bad_at.has_value()) << c.label;
  }
}

TEST(Utf8PrefixBytes, NeverSplitsACharacter) {
  const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";  // a é 日 😀 = 1+2+3+4 bytes
  struct Case {
    const char* label;
    std::size_t max_bytes;
    std::size_t kept;
  };
  const Case cases[] = {
      {"zero", 0, 0},         {"inside e-acute", 2, 1}, {"after e-acute", 3, 3},     {"inside ideograph", 5, 3},
      {"inside emoji", 9, 6}, {"whole", 10, 10},        {"more than whole", 50, 10},
  };
  for (const Case& c : cases) {
    const std::string_view cut = utf8_prefix_bytes(text, c.max_bytes);
    EXPECT_EQ(cut.size(), c.kept) << c.label;
    EXPECT_TRUE(is_valid_utf8(cut)) << c.label;
  }
  // Invalid bytes count as one-byte units, so the cut still lands.
  EXPECT_EQ(utf8_prefix_bytes("\xFF\xFF\xFF", 2), "\xFF\xFF");
}

TEST(Utf8PrefixChars, CountsCodePoints) {
  const std::string text = "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80";
  EXPECT_EQ(utf8_char_count(text), 4u);
  EXPECT_EQ(utf8_prefix_chars(text, 0), "");
  EXPECT_EQ(utf8_prefix_chars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix_chars(text, 3), "a\xC3\xA9\xE6\x97\xA5");
  EXPECT_EQ(utf8_prefix_chars(text, 9), text);
  EXPECT_EQ(utf8_char_count("\xC3"), 1u);  // truncated sequence: one unit
  EXPECT_EQ(utf8_char_count("x\x80y"), 3u);
}

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubsequence) {
  const std::pair<std::string, std::string> rows[] = {
      {"plain é", "plain é"},
      {"a\x80"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                                              // truncated sequence: one
      {"\xE2\x82x\xF0\x9F\x98", "\xEF\xBF\xBDx\xEF\xBF\xBD"},                    // each truncated start: one
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF: each byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong form
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},                // surrogate
      {"", ""},
  };
  for (const auto& [given, expected] : rows) {
    EXPECT_EQ(utf8_lossy(given), expected) << given;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(given)));
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(DecodeUtf8Char, CodePointsAndRefusals) {
  struct Row {
    const char* label;
    std::string text;
    std::size_t length;
    char32_t cp;
  } rows[] = {
      {"ascii", "A", 1, U'A'},
      {"two bytes", "\xc3\xa9", 2, U'\u00e9'},
      {"three bytes", "\xe3\x80\x80", 3, U'\u3000'},
      {"four bytes", "\xf0\x9f\x98\x80", 4, U'\U0001F600'},
      {"overlong two", "\xc0\xa0", 0, 0},
      {"overlong three", "\xe0\x80\xa0", 0, 0},
      {"surrogate", "\xed\xa0\x80", 0, 0},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"truncated", "\xe3\x80", 0, 0},
      {"lone continuation", "\x80", 0, 0},
  };
  for (const Row& row : rows) {
    char32_t cp = 0;
    EXPECT_EQ(decode_utf8_char(row.text, 0, cp), row.length) << row.label;
    if (row.length != 0) EXPECT_EQ(cp, row.cp) << row.label;
  }
}

}  // namespace
}  // namespace velmora
