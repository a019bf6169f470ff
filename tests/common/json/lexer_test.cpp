// String tokens against fixed expectations: the fault, where the cursor stops,
// the raw bytes and their decoded text, for plain strings shorter and longer
// than a search block and for every way a string can go wrong.

#include "common/json/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmora::json::lex {
namespace {

struct StringCase {
  std::string text;  // from the opening quote to the end of the input
  Fault fault;
  std::size_t stop;     // where the cursor ends, from the opening quote
  std::string decoded;  // when accepted
  bool escaped = false;
};

std::string plain(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

std::vector<StringCase> string_cases() {
  const std::string a15 = plain(15);
  const std::string a40 = plain(40);
  return {
      // Plain strings, the quote inside the first block, on its last byte, past it.
      {R"("")", Fault::none, 2, ""},
      {R"("type",)", Fault::none, 6, "type"},
      {R"("abc")", Fault::none, 5, "abc"},
      {"\"" + a15 + "\"", Fault::none, 17, a15},
      {"\"" + a15 + "\"}", Fault::none, 17, a15},
      {"\"" + a40 + "\"", Fault::none, 42, a40},
      {"\"" + a40 + "\"," + a40, Fault::none, 42, a40},
      {"\"" + a40 + "\"\\\"", Fault::none, 42, a40},
      // Cut off at the end of the input.
      {"\"", Fault::eof_string, 1, ""},
      {R"("abc)", Fault::eof_string, 4, ""},
      {"\"" + a40, Fault::eof_string, 41, ""},
      {R"("abc\)", Fault::eof_string, 5, ""},
      {R"("\u12)", Fault::eof_string, 5, ""},
      {R"("\ud83d)", Fault::eof_string, 7, ""},
      {R"("\ud83d\u)", Fault::eof_string, 9, ""},
      {"\"" + a40 + "\\n" + a40, Fault::eof_string, 83, ""},
      // Escapes of every kind, before, inside and after long plain runs.
      {R"("a\"b\\c\/d\be\ff\ng\rh\ti")", Fault::none, 27, "a\"b\\c/d\be\ff\ng\rh\ti", true},
      {R"("\n")", Fault::none, 4, "\n", true},
      {"\"" + a40 + "\\t" + a40 + "\\\"\"", Fault::none, 86, a40 + "\t" + a40 + "\"", true},
      {R"("\u0041\u00e9\u20AC\u0000")", Fault::none, 26, std::string("A\xC3\xA9\xE2\x82\xAC\0", 7), true},
      {R"("\ud83d\ude00")", Fault::none, 14, "\xF0\x9F\x98\x80", true},
      {R"("x\uD83D\uDE00y")", Fault::none, 16, "x\xF0\x9F\x98\x80y", true},
      // Surrogates that do not pair.
      {R"("\udc00")", Fault::lone_surrogate, 7, ""},
      {R"("\ud83d\u0041")", Fault::lone_surrogate, 13, ""},
      {R"("\ud83d\ud83d")", Fault::lone_surrogate, 13, ""},
      {R"("\ud83dx")", Fault::unpaired_surrogate, 7, ""},
      {R"("\ud83d\n")", Fault::unpaired_surrogate, 7, ""},
      {R"("\ud83d\)", Fault::unpaired_surrogate, 7, ""},
      // Unknown escapes and bad hex digits.
      {R"("\x")", Fault::invalid_escape, 3, ""},
      {R"("\U0041")", Fault::invalid_escape, 3, ""},
      {R"("\u12G4")", Fault::invalid_escape, 6, ""},
      {"\"" + a40 + "\\a\"", Fault::invalid_escape, 43, ""},
      // Raw control bytes.
      {"\"ab\x01"
       "cd\"",
       Fault::control_character, 4, ""},
      {"\"a\tb\"", Fault::control_character, 3, ""},
      {std::string("\"\0\"", 3), Fault::control_character, 2, ""},
      {"\"" + a40 + "\x1F\"", Fault::control_character, 42, ""},
      {"\"" + a15 + "\n\"", Fault::control_character, 17, ""},
      // UTF-8: well-formed characters pass, anything else stops on its first byte.
      {"\"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\"", Fault::none, 17, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\"" + a40 + "\xC3\xA9" + a40 + "\"", Fault::none, 84, a40 + "\xC3\xA9" + a40},
      {"\"ab\xFF"
       "cd\"",
       Fault::invalid_utf8, 4, ""},
      {"\"\xC0\xAF\"", Fault::invalid_utf8, 2, ""},
      {"\"\xED\xA0\x80\"", Fault::invalid_utf8, 2, ""},
      {"\"\x80\"", Fault::invalid_utf8, 2, ""},
      {"\"ab\xE2\x82", Fault::invalid_utf8, 4, ""},
      {"\"" + a40 + "\xE2\x82\"", Fault::invalid_utf8, 42, ""},
  };
}

TEST(JsonLexerString, TokensFaultsAndPositions) {
  for (const StringCase& c : string_cases()) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // An exact-size copy, so that a read past the input shows under the sanitizers.
    const std::vector<char> input(c.text.begin(), c.text.end());
    Cursor cursor{input.data(), input.data() + input.size()};
    StringToken token;
    token.escaped = !c.escaped;
    EXPECT_EQ(cursor.string(token), c.fault);
    EXPECT_EQ(static_cast<std::size_t>(cursor.p - input.data()), c.stop);
    if (c.fault != Fault::none) continue;
    EXPECT_EQ(token.raw.data(), input.data() + 1);
    EXPECT_EQ(token.raw.size(), c.stop - 2);
    EXPECT_EQ(token.escaped, c.escaped);
    std::string scratch;
    EXPECT_EQ(unescaped(token, scratch), c.decoded);
  }
}

}  // namespace
}  // namespace velmora::json::lex
