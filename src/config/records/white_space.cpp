#include "config/records/white_space.h"

#include <cstdint>

#include "common/utf8.h"

namespace velmora::config {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character starting at `s[0]`, or 0 when the text
// does not start with one.
size_t white_space_length(std::string_view s) {
  if (s.empty()) return 0;
  char32_t cp;
  const size_t len = decode_utf8_char(s, 0, cp);
  return len != 0 && is_white_space(cp) ? len : 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (size_t n = white_space_length(text)) text.remove_prefix(n);
  while (!text.empty()) {
    // The last character starts at most 3 bytes from the end.
    size_t n = 0;
    for (size_t len = 1; len <= 3 && len <= text.size() && n == 0; ++len) {
      if (white_space_length(text.substr(text.size() - len)) == len) n = len;
    }
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace velmora::config
