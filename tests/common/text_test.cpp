/*
 * Checks the text helpers on UTF-8 input: trimming and measuring Unicode white space, ASCII-only
 * case folding, and full lower-casing. Most checks are table rows whose label names the failing
 * case. Malformed bytes appear throughout, and the expected results keep them as they are: they
 * are neither white space nor letters.
 */
#include "common/text.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Both views are built from string literals, which outlive the table. A literal converted this way
// ends at its first zero byte, so a row with an embedded zero would need an explicit length.
struct TrimCase {
  const char* label;
  std::string_view input;
  std::string_view trimmed;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  using Case = TrimCase;
  // The overlong rows hold bytes that a lax decoder would take for spaces: C0 A0 gives 0x20 and E0
  // 82 A0 gives 0xA0. In the broken lead byte row, trimming from the end must remove C2 A0 as one
  // character and then stop at the stray E2.
  const Case cases[] = {
      {"empty", "", ""},
      {"ascii spaces and controls", " \t\r\n\v\fabc \t", "abc"},
      {"inner space kept", "  a b  ", "a b"},
      {"no-break space",
       "\xC2\xA0"
       "abc"
       "\xC2\xA0",
       "abc"},
      {"next line",
       "\xC2\x85"
       "abc",
       "abc"},
      {"ideographic space", "abc\xE3\x80\x80", "abc"},
      {"en quad and hair space",
       "\xE2\x80\x80"
       "abc"
       "\xE2\x80\x8A",
       "abc"},
      {"line and paragraph separators",
       "\xE2\x80\xA8"
       "abc"
       "\xE2\x80\xA9",
       "abc"},
      {"narrow no-break space", "abc\xE2\x80\xAF", "abc"},
      {"zero width space is not white space",
       "\xE2\x80\x8B"
       "abc",
       "\xE2\x80\x8B"
       "abc"},
      {"non-ascii letter kept", " \xC3\xA4 ", "\xC3\xA4"},
      {"invalid byte is not white space", "\xFF ", "\xFF"},
      {"only white space", " \xE3\x80\x80\t", ""},
      {"overlong space is not white space",
       "\xC0\xA0"
       "abc"
       "\xC0\xA0",
       "\xC0\xA0"
       "abc"
       "\xC0\xA0"},
      {"overlong no-break space is not white space",
       "\xE0\x82\xA0"
       "abc",
       "\xE0\x82\xA0"
       "abc"},
      {"space after a broken lead byte", "abc\xE2\xC2\xA0", "abc\xE2"},
      {"truncated ideographic space kept", "abc\xE3\x80", "abc\xE3\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.trimmed) << c.label;
  }
  EXPECT_TRUE(is_blank(" \xC2\xA0 "));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" x "));
  EXPECT_FALSE(is_blank("\xC0\xA0"));
}

TEST(TrimWhiteSpace, TrimsOneEndAtATime) {
  // Both ends carry multi-byte and ASCII spaces, so each call must remove a mixed run and leave
  // the other end untouched.
  const std::string_view text = "\xE3\x80\x80 a \xC2\xA0";
  EXPECT_EQ(trim_leading_white_space(text), "a \xC2\xA0");
  EXPECT_EQ(trim_trailing_white_space(text), "\xE3\x80\x80 a");
  EXPECT_EQ(trim_leading_white_space(" \t"), "");
  EXPECT_EQ(trim_trailing_white_space(" \t"), "");
}

TEST(WhiteSpaceLength, CountsTheSpaceAtAnOffset) {
  // Byte offsets: the letter is at 0, C2 A0 at 1, E2 80 A8 at 3, C0 A0 at 6, the space at 8 and E2
  // 80 8B at 9. Offsets 2 and 7 point into the middle of a sequence, where the answer is 0.
  const std::string_view text = "a\xC2\xA0\xE2\x80\xA8\xC0\xA0 \xE2\x80\x8B";
  EXPECT_EQ(white_space_length(text, 0), 0u) << "letter";
  EXPECT_EQ(white_space_length(text, 1), 2u) << "no-break space";
  EXPECT_EQ(white_space_length(text, 2), 0u) << "inside a character";
  EXPECT_EQ(white_space_length(text, 3), 3u) << "line separator";
  EXPECT_EQ(white_space_length(text, 6), 0u) << "overlong C0 A0";
  EXPECT_EQ(white_space_length(text, 7), 0u) << "continuation byte";
  EXPECT_EQ(white_space_length(text, 8), 1u) << "space";
  EXPECT_EQ(white_space_length(text, 9), 0u) << "zero width space";
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Bearer X-API-Key \xC3\x84 [@]"), "bearer x-api-key \xC3\x84 [@]");
  // '@' (0x40) and '[' (0x5B) sit directly before 'A' and after 'Z', so an off-by-one in the
  // letter range shows here.
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_lower('@'), '@');
  EXPECT_EQ(ascii_lower('['), '[');
  struct Case {
    const char* label;
    std::string_view a;
    std::string_view b;
    bool equal;
    bool starts;
  };
  // starts tells whether a begins with b, so a longer a can start with b without being equal. '@'
  // and '`' differ only in bit 0x20, as do the last bytes of C3 84 and C3 A4; folding by setting
  // that bit on every byte would wrongly match them.
  const Case cases[] = {
      {"same text", "content-type", "content-type", true, true},
      {"mixed case", "Content-Type", "content-TYPE", true, true},
      {"longer text", "Content-Types", "content-type", false, true},
      {"shorter text", "Content", "content-type", false, false},
      {"different letter", "Content-Typf", "content-type", false, false},
      {"non-ascii bytes are compared as they are", "\xC3\x84", "\xC3\xA4", false, false},
      {"at and backtick are not letters", "@", "`", false, false},
      {"empty", "", "", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.label;
    EXPECT_EQ(ascii_istarts_with(c.a, c.b), c.starts) << c.label;
  }
}

// The label also becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct LowerCase {
  const char* label;
  std::string in;
  std::string out;
};

class ToLowerUtf8 : public ::testing::TestWithParam<LowerCase> {};

TEST_P(ToLowerUtf8, Maps) {
  EXPECT_EQ(to_lower_utf8(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToLowerUtf8,
    testing::Values(LowerCase{"ascii", "Hello, WORLD 42", "hello, world 42"},
                    LowerCase{"latin1", "ÀÉÎÕÜ Ø Þ", "àéîõü ø þ"}, LowerCase{"latin_ext_alternating", "ĀĂĄ ā", "āăą ā"},
                    LowerCase{"dotted_capital_i", "İ", "i\xCC\x87"}, LowerCase{"kelvin_sign", "\xE2\x84\xAA", "k"},
                    LowerCase{"cyrillic", "МИГРАЦИЯ", "миграция"}, LowerCase{"final_sigma", "ΟΔΟΣ", "οδος"},
                    LowerCase{"sigma_inside_word", "ΣΟΦΙΑ", "σοφια"}, LowerCase{"sigma_alone", "Σ", "σ"},
                    LowerCase{"sigma_before_ignorable_then_letter", "ΑΣ'Α", "ασ'α"},
                    LowerCase{"sigma_then_blank", "ΟΔΟΣ ΟΔΟΣ", "οδος οδος"},
                    LowerCase{"cjk_untouched", "支付模块", "支付模块"}, LowerCase{"fullwidth", "ＡＢＣ", "ａｂｃ"},
                    LowerCase{"invalid_bytes_kept",
                              std::string("A\xFF\xC3"
                                          "B"),
                              std::string("a\xFF\xC3"
                                          "b")},
                    LowerCase{"truncated_sequence", std::string("\xE4\xB8"), std::string("\xE4\xB8")}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velmora
