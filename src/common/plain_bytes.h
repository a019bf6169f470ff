#pragma once
// Word-at-a-time searches for the bytes that text readers and writers must look
// at one by one, so that long runs of plain ASCII cost a few instructions per
// eight bytes. Inline: they run once per string token on the hot paths. Pure
// and thread-safe.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velmora {

namespace plain_bytes_detail {

static_assert(std::endian::native == std::endian::little, "the first byte of a word is its lowest");

inline constexpr std::uint64_t kOnes = 0x0101010101010101;
inline constexpr std::uint64_t kHighs = 0x8080808080808080;

// Scans words with `flags` (the high bit of each byte that matches; a borrow
// may flag bytes above a match, never below it, so the lowest flag is exact).
// The tail is one more word: the last eight bytes, whose first ones were found
// plain already, or for a text shorter than a word its bytes over `plain`, a
// byte that never matches.
template <class Flags>
std::size_t find_first(std::string_view text, Flags flags, unsigned char plain) {
  const auto at = [](std::size_t start, std::uint64_t f) {
    return start + static_cast<std::size_t>(std::countr_zero(f)) / 8;
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (const std::uint64_t f = flags(word); f != 0) return at(i, f);
  }
  if (i == text.size()) return i;
  std::uint64_t word = kOnes * plain;
  if (text.size() >= 8) {
    i = text.size() - 8;
    std::memcpy(&word, text.data() + i, sizeof word);
  } else {
    std::memcpy(&word, text.data(), text.size());
  }
  if (const std::uint64_t f = flags(word); f != 0) return at(i, f);
  return text.size();
}

inline std::uint64_t zero_bytes(std::uint64_t v) {
  return (v - kOnes) & ~v & kHighs;
}

}  // namespace plain_bytes_detail

// Offset of the first byte of `text` that a JSON string cannot carry as it is
// (a quote, a backslash, a byte below 0x20) or that is not ASCII; text.size()
// when there is none.
inline std::size_t find_json_special_byte(std::string_view text) {
  using namespace plain_bytes_detail;
  return find_first(
      text,
      [](std::uint64_t v) {
        return zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v & kHighs) |
               (v & kHighs);
      },
      'a');
}

// Offset of the first byte of `text` at or above 0x80; text.size() when none.
inline std::size_t find_non_ascii_byte(std::string_view text) {
  using namespace plain_bytes_detail;
  return find_first(
      text, [](std::uint64_t v) { return v & kHighs; }, 'a');
}

}  // namespace velmora
