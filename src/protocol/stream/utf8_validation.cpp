#include "protocol/stream/utf8_validation.h"

#include "common/utf8.h"

namespace velmora::protocol::detail {
namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string invalid(std::size_t len, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
         std::to_string(index);
}

std::string incomplete(std::size_t index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  const std::optional<std::size_t> bad = find_invalid_utf8(bytes);
  if (!bad) return std::nullopt;
  // Name the bad sequence as a decoder would: how many bytes of it were
  // plausible before it broke, or that the text ends inside it.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t i = *bad;
  const unsigned char c = p[i];
  std::size_t width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed second bytes: no overlong, surrogate or > U+10FFFF
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return invalid(1, i);
  }
  if (i + 1 >= n) return incomplete(i);
  if (p[i + 1] < lo || p[i + 1] > hi) return invalid(1, i);
  for (std::size_t k = 2; k < width; ++k) {
    if (i + k >= n) return incomplete(i);
    if (!is_continuation(p[i + k])) return invalid(k, i);
  }
  return invalid(width, i);  // not reached: the sequence would be valid
}

namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the character at the front of valid UTF-8 text; returns its length.
std::size_t decode_front(std::string_view text, char32_t& cp) {
  const auto c = static_cast<unsigned char>(text[0]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (len > text.size()) len = text.size();
  cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
  return len;
}

}  // namespace

std::string_view trim_start_unicode_space(std::string_view text) {
  while (!text.empty()) {
    char32_t cp = 0;
    const std::size_t len = decode_front(text, cp);
    if (!is_unicode_space(cp)) break;
    text.remove_prefix(len);
  }
  return text;
}

}  // namespace velmora::protocol::detail
