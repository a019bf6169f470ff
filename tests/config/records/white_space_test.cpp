/*
 * Checks that trim_white_space removes Unicode white space, given as UTF-8, from both ends only,
 * and that is_blank is true when nothing else is in the text. Zero width space and invalid bytes
 * count as content and stay.
 */
#include "config/records/white_space.h"

#include <gtest/gtest.h>

namespace velmora::config {
namespace {

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    const char* label;
    std::string_view input;
    std::string_view trimmed;
  };
  // The byte escapes stand in literals of their own where "abc" follows, because a hex escape
  // takes in every hex digit after it, and a, b and c are hex digits.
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white_space(c.input), c.trimmed) << c.label;
  }
  EXPECT_TRUE(is_blank(" \xC2\xA0 "));
  EXPECT_FALSE(is_blank(" x "));
}

}  // namespace
}  // namespace velmora::config
