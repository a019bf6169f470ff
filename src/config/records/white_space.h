#pragma once
// Trimming by Unicode White_Space, the rule the save checks use for "blank"
// (a text that is empty after trimming) and the commands use before a save.

#include <string_view>

namespace velmora::config {

// `text` without leading and trailing Unicode white space (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000), as a view into `text`. Bytes that are not valid UTF-8 are
// not white space. Pure and thread-safe.
std::string_view trim_white_space(std::string_view text);

// True when `text` is empty after trim_white_space.
inline bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

}  // namespace velmora::config
