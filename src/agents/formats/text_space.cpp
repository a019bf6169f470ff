/*
 * Recognises white space by decoding one UTF-8 character at a time, and builds the trimming and
 * the blank test on that single check. The trimmed results are views into the caller's text, so
 * they are valid only as long as it is.
 */
#include "agents/formats/text_space.h"

#include <cstdint>

namespace velmora::agents {

namespace {

bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

unsigned char byte_at(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// False past the end of the text, so a sequence that is cut short is not read beyond it.
bool is_continuation(std::string_view s, std::size_t i) {
  return i < s.size() && (byte_at(s, i) & 0xC0) == 0x80;
}

}  // namespace

std::size_t white_space_length(std::string_view text, std::size_t i) {
  const unsigned char c = byte_at(text, i);
  if (c < 0x80) return is_white_space(c) ? 1 : 0;
  // Every non-ASCII space is a two- or three-byte sequence.
  if ((c & 0xE0) == 0xC0 && is_continuation(text, i + 1)) {
    // The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, a space of two bytes.
    std::uint32_t cp = ((c & 0x1Fu) << 6) | (byte_at(text, i + 1) & 0x3Fu);
    return is_white_space(cp) ? 2 : 0;
  }
  if ((c & 0xF0) == 0xE0 && is_continuation(text, i + 1) && is_continuation(text, i + 2)) {
    std::uint32_t cp = ((c & 0x0Fu) << 12) | ((byte_at(text, i + 1) & 0x3Fu) << 6) | (byte_at(text, i + 2) & 0x3Fu);
    return is_white_space(cp) ? 3 : 0;
  }
  return 0;
}

bool is_blank_text(std::string_view text) {
  return trim_start(text).empty();
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = white_space_length(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  // Scan forward so that multi-byte spaces are recognised only at character starts.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t n = white_space_length(text, i);
    // Stepping a single byte is enough, because the remaining bytes of a multi-byte character
    // start no space. For "a b " end becomes 1, then 3, and the result is "a b".
    if (n == 0) {
      ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return text.substr(0, end);
}

}  // namespace velmora::agents
