/*
 * Trims, compares and lower-cases UTF-8 text without consulting a locale. Trimming decodes
 * characters at either end and narrows the view, copying nothing. Lower-casing walks the text
 * once, taking a short path for ASCII and looking other characters up in sorted range tables by
 * binary search. It carries one flag about the preceding letters, because the form of a capital
 * sigma depends on its neighbours.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/utf8.h"

namespace velmora {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

std::size_t white_space_length(std::string_view text, std::size_t i) {
  char32_t cp;
  const std::size_t len = decode_utf8_char(text, i, cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

std::string_view trim_leading_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_length(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  return text;
}

std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    // Every white-space character is 1 to 3 bytes long, and a well-formed
    // sequence cannot start inside another one, so looking back suffices.
    std::size_t n = 0;
    // The match must reach exactly to the end of the text. For a trailing U+3000 (E3 80 80),
    // lengths 1 and 2 start on continuation bytes and fail, and length 3 succeeds.
    for (std::size_t len = 1; len <= 3 && len <= text.size() && n == 0; ++len) {
      if (white_space_length(text, text.size() - len) == len) n = len;
    }
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_white_space(std::string_view text) {
  return trim_trailing_white_space(trim_leading_white_space(text));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal sizes turn the prefix test into a test of the whole text.
  return a.size() == b.size() && ascii_istarts_with(a, b);
}

bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return false;
  }
  return true;
}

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

// Finds the first range starting after `cp` and steps back one, the only range that can hold it.
// This needs the table sorted by `first` and its ranges disjoint. Returns null when `cp` falls
// before the first range or in a gap.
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

char32_t lower_one(char32_t cp) {
  const LowerRange* r = find_range(kLowerRanges, cp);
  // In a range starting at 0x100 with stride 2 and delta 1, 0x102 becomes 0x103, while 0x103 is
  // off the stride and stays as it is.
  if (r == nullptr || (cp - r->first) % r->stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + r->delta);
}

// Final_Sigma, looking forward: no cased letter follows after case-ignorables.
bool no_cased_follows(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    char32_t cp;
    const std::size_t len = decode_utf8_char(text, i, cp);
    // A malformed byte ends the word just as the end of the text does.
    if (len == 0) return true;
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
  // Only a starting size: U+0130 takes two bytes but its lower-case form takes three, so the
  // output can outgrow the input.
  out.reserve(text.size());
  // Final_Sigma, looking back: the last character that is not case-ignorable
  // was a cased letter.
  bool after_cased = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      const char lower = ascii_lower(static_cast<char>(b));
      const bool letter = lower >= 'a' && lower <= 'z';
      out.push_back(lower);
      if (letter) {
        // A case-ignorable character such as an apostrophe reaches neither branch, so the flag
        // survives it and a sigma after it still counts as following a letter.
        after_cased = true;
      } else if (!is_ascii_case_ignorable(b)) {
        after_cased = false;
      }
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_utf8_char(text, i, cp);
    if (len == 0) {
      out.push_back(text[i]);
      after_cased = false;
      // Advances a single byte, so a well-formed character right after the bad one is still
      // decoded.
      ++i;
      continue;
    }
    if (cp == kCapitalSigma) {
      // A sigma standing alone becomes the ordinary small form, since no cased letter precedes it;
      // the final form needs one before and none after.
      append_utf8(out, after_cased && no_cased_follows(text, i + len) ? kFinalSigma : kSmallSigma);
    } else if (cp == kCapitalIWithDot) {
      append_utf8(out, U'i');
      append_utf8(out, kCombiningDotAbove);
    } else {
      append_utf8(out, lower_one(cp));
    }
    // Tests the original character, not its lower-case form.
    if (!is_case_ignorable(cp)) after_cased = is_cased(cp);
    i += len;
  }
  return out;
}

}  // namespace velmora
