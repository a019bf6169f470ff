#pragma once
// Word-at-a-time searches for the bytes that text readers and writers must look
// at one by one, so that long runs of plain ASCII cost a few instructions per
// eight bytes (sixteen, with SSE2, for texts of sixteen bytes or more).
// Inline: they run once per string token on the hot paths. Pure and
// thread-safe.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// The same search sixteen bytes at a time, for a text of at least sixteen:
// `flags` sets the high bit of each byte that matches, and the tail is the
// last sixteen bytes, whose first ones were found plain already.
template <class Flags>
std::size_t find_first_16(std::string_view text, Flags flags) {
  const auto first = [&](std::size_t start) -> int {
    __m128i block;
    std::memcpy(&block, text.data() + start, sizeof block);
    return _mm_movemask_epi8(flags(block));
  };
  std::size_t i = 0;
  for (; i + 16 <= text.size(); i += 16) {
    if (const int m = first(i); m != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
  }
  if (i == text.size()) return i;
  i = text.size() - 16;
  if (const int m = first(i); m != 0) return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(m)));
  return text.size();
}
#endif

}  // namespace plain_bytes_detail

// Offset of the first byte of `text` that a JSON string cannot carry as it is
// (a quote, a backslash, a byte below 0x20) or that is not ASCII; text.size()
// when there is none.
inline std::size_t find_json_special_byte(std::string_view text) {
  using namespace plain_bytes_detail;
#if defined(__SSE2__)
  // A signed byte below 0x20 is a control byte or one at or above 0x80.
  const auto special = [](__m128i v) {
    return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  };
  if (text.size() >= 16) return find_first_16(text, special);
#endif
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
#if defined(__SSE2__)
  if (text.size() >= 16) return find_first_16(text, [](__m128i v) { return v; });
#endif
  return find_first(
      text, [](std::uint64_t v) { return v & kHighs; }, 'a');
}

}  // namespace velmora
