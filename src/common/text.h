#pragma once
// Locale-free text rules shared by every layer: Unicode White_Space trimming,
// ASCII case folding and Unicode lower-casing of UTF-8 text. All functions are
// pure and thread-safe (constant tables only); none fails.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

// --- Unicode white space ---
//
// White space is the Unicode White_Space property: U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000. Bytes that are not well-formed UTF-8 (overlong forms such as C0 A0
// included) are never white space.

bool is_white_space(char32_t cp);

// The length in bytes of the white-space character starting at `text[i]`, or
// 0 when none starts there. requires: i < text.size().
std::size_t white_space_length(std::string_view text, std::size_t i);

// `text` without white space at its start, its end, or both, as a view into
// `text`.
std::string_view trim_leading_white_space(std::string_view text);
std::string_view trim_trailing_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

// True when `text` is empty after trim_white_space (also when it is empty).
inline bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// --- ASCII case ---

// `c` with A-Z mapped to a-z; every other byte unchanged.
inline char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z mapped to a-z; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal after ascii_lower.
bool ascii_iequals(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, compared after ascii_lower.
bool ascii_istarts_with(std::string_view text, std::string_view prefix);

// --- Unicode case ---

// Returns `text` with the full default Unicode lower-case mapping applied:
// ASCII folds directly, other scripts follow the Unicode tables (U+0130 becomes
// "i" and a combining dot; a capital sigma at the end of a word becomes the final
// form). Bytes that are not well-formed UTF-8 are copied unchanged.
std::string to_lower_utf8(std::string_view text);

}  // namespace velmora
