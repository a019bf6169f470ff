#include "config/white_space.h"

#include <cstdint>

namespace velmora::config {
namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Length of the white-space character starting at `s[0]`, or 0 when the text
// does not start with one. Every white-space character is at most 3 bytes.
size_t white_space_length(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return is_white_space(b(0)) ? 1 : 0;
  auto continuation = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  if ((b(0) & 0xE0) == 0xC0 && continuation(1)) {
    std::uint32_t cp = ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    return cp >= 0x80 && is_white_space(cp) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    std::uint32_t cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return cp >= 0x800 && is_white_space(cp) ? 3 : 0;
  }
  return 0;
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
