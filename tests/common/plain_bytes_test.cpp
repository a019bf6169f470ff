// The word-at-a-time searches against a byte-by-byte reading: every special
// byte at every offset of a word and of the tail, next to the plain bytes
// closest to the boundaries, and random texts.

#include "common/plain_bytes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velmora {
namespace {

bool json_special(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

template <class Special>
std::size_t first_byte_where(std::string_view text, Special&& special) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (special(static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size();
}

void expect_like_the_reference(const std::string& text) {
  EXPECT_EQ(find_json_special_byte(text), first_byte_where(text, json_special)) << testing::PrintToString(text);
  EXPECT_EQ(find_non_ascii_byte(text), first_byte_where(text, [](unsigned char c) { return c >= 0x80; }))
      << testing::PrintToString(text);
}

TEST(PlainBytes, FindsEverySpecialByteAtEveryOffset) {
  // Plain bytes at the edges of what is plain, and the bytes next to each
  // special one, so that a borrow between bytes would show.
  const std::string fillers[] = {" ", "!", "#", "[", "]", "~", "\x7F", "a", "\x21\x20"};
  const char specials[] = {'"', '\\', '\0', '\x01', '\x1F', '\x80', '\xBF', '\xC3', '\xFF'};
  for (const std::string& filler : fillers) {
    for (const char special : specials) {
      for (std::size_t length = 1; length <= 40; ++length) {
        for (std::size_t at = 0; at < length; ++at) {
          std::string text;
          while (text.size() < length) text += filler;
          text.resize(length);
          text[at] = special;
          expect_like_the_reference(text);
          // A second special byte later must not move the answer.
          if (at + 1 < length) {
            text[length - 1] = '\0';
            expect_like_the_reference(text);
          }
        }
      }
    }
    for (std::size_t length = 0; length <= 40; ++length) {
      std::string text;
      while (text.size() < length) text += filler;
      text.resize(length);
      expect_like_the_reference(text);  // none at all
    }
  }
}

TEST(PlainBytes, AgreesWithTheReferenceOnRandomTexts) {
  std::mt19937 rng(20261217);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 80, ' ');
    // Mostly plain bytes, sometimes any byte at all; in every other round so
    // rarely that the first special byte lies blocks in, or there is none.
    const unsigned rarity = round % 2 == 0 ? 8 : 160;
    for (char& c : text) c = static_cast<char>(rng() % rarity == 0 ? rng() % 256 : 0x20 + rng() % 0x60);
    expect_like_the_reference(text);
    if (testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace velmora
