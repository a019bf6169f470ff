/*
 * Lower-cases UTF-8 in one pass from left to right. ASCII bytes are handled directly; other
 * characters are decoded, looked up in sorted range tables and encoded again. The one piece of
 * state carried along is whether a cased letter came before, which, with a look ahead, decides the
 * form of a capital sigma.
 */
#include "common/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace velmora {
namespace {

// Code points first..last (every `stride`-th one) map to themselves plus `delta`.
struct LowerRange {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;
};

struct CodeRange {
  char32_t first;
  char32_t last;
};

#include "common/unicode_lower_tables.inc"

// Needs a table sorted by `first` without overlaps. The search finds the first range that starts
// after cp, so the one before it is the only candidate; cp may still lie in the gap behind that
// range.
template <class Range, std::size_t N>
const Range* find_range(const Range (&table)[N], char32_t cp) {
  const Range* it =
      std::upper_bound(std::begin(table), std::end(table), cp, [](char32_t c, const Range& r) { return c < r.first; });
  if (it == std::begin(table)) return nullptr;
  --it;
  return cp <= it->last ? it : nullptr;
}

template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  return find_range(table, cp) != nullptr;
}

bool is_cased(char32_t cp) {
  return in_ranges(kCasedRanges, cp);
}
bool is_case_ignorable(char32_t cp) {
  return in_ranges(kCaseIgnorableRanges, cp);
}

// The ASCII members of Case_Ignorable: ' . : ^ `
bool is_ascii_case_ignorable(unsigned char b) {
  return b == '\'' || b == '.' || b == ':' || b == '^' || b == '`';
}

// Makes no check for surrogates or values past U+10FFFF, so cp must be a valid code point. U+03C2
// becomes CF 82.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t lower_one(char32_t cp) {
  const LowerRange* r = find_range(kLowerRanges, cp);
  // A stride above 1 serves alphabets where capitals and small letters alternate: with first
  // 0x100, stride 2 and delta 1, 0x102 maps to 0x103, while 0x103 is off the step and stays.
  if (r == nullptr || (cp - r->first) % r->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r->delta);
}

// Final_Sigma, looking forward: no cased letter follows after case-ignorables.
bool no_cased_follows(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8_char(text, i, cp);
    // Malformed bytes end the word, just as the end of the text does.
    if (len == 0) return true;
    // The ignorable test comes first, so a character in both tables is skipped here.
    if (!is_case_ignorable(cp)) return !is_cased(cp);
    i += len;
  }
  return true;
}

constexpr char32_t kCapitalSigma = 0x03A3;
constexpr char32_t kSmallSigma = 0x03C3;
constexpr char32_t kFinalSigma = 0x03C2;
constexpr char32_t kCapitalIWithDot = 0x0130;
constexpr char32_t kCombiningDotAbove = 0x0307;

}  // namespace

std::string to_lower_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Final_Sigma, looking back: the last character that is not case-ignorable
  // was a cased letter.
  bool after_cased = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const bool upper = b >= 'A' && b <= 'Z';
      const bool letter = upper || (b >= 'a' && b <= 'z');
      out.push_back(static_cast<char>(upper ? b + ('a' - 'A') : b));
      if (letter) {
        after_cased = true;
      } else if (!is_ascii_case_ignorable(b)) {
        after_cased = false;
      }
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_utf8_char(text, i, cp);
    // Only one byte is copied, so decoding resumes at the very next byte and a valid character
    // after a stray one is still lower-cased.
    if (len == 0) {
      out.push_back(text[i]);
      after_cased = false;
      ++i;
      continue;
    }
    if (cp == kCapitalSigma) {
      // The look ahead starts behind the sigma and runs only when a letter came before: a sigma on
      // its own becomes the ordinary small form.
      encode(out, after_cased && no_cased_follows(text, i + len) ? kFinalSigma : kSmallSigma);
    } else if (cp == kCapitalIWithDot) {
      encode(out, U'i');
      encode(out, kCombiningDotAbove);
    } else {
      encode(out, lower_one(cp));
    }
    // Updated after the sigma test, which must see only what came before this character.
    if (!is_case_ignorable(cp)) after_cased = is_cased(cp);
    i += len;
  }
  return out;
}

}  // namespace velmora
