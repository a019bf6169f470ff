#pragma once
// Unicode white space (the White_Space property) in UTF-8 text, as the
// configuration readers need it: the blank-file test and the trimming of
// dotenv keys. Pure functions; bytes that are not valid UTF-8 are never space.

#include <cstddef>
#include <string_view>

namespace velmora::agents {

// The length in bytes of the white-space character at `text[i]`, or 0 when
// none starts there. requires: i < text.size().
std::size_t white_space_length(std::string_view text, std::size_t i);

// True when `text` holds nothing but white space (also when it is empty).
bool is_blank_text(std::string_view text);

// `text` without white space at its start, at its end, or at both.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
inline std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

}  // namespace velmora::agents
