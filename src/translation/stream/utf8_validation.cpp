#include "translation/stream/utf8_validation.h"

#include "common/utf8.h"

namespace velmora::translation::detail {
namespace {

std::string invalid(std::size_t len, std::size_t index) {
  return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " + std::to_string(index);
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
  const std::size_t i = *bad;
  const std::size_t length = utf8_ill_formed_length(bytes, i);
  const auto lead = static_cast<unsigned char>(bytes[i]);
  if (lead >= 0xC2 && lead <= 0xF4 && i + length == bytes.size()) return incomplete(i);
  return invalid(length, i);
}

namespace {

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Decodes the character at the front of valid UTF-8 text; returns its length.
std::size_t decode_front(std::string_view text, char32_t& cp) {
  const auto c = static_cast<unsigned char>(text[0]);
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (len > text.size()) len = text.size();
  cp = len == 1 ? c : c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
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

}  // namespace velmora::translation::detail
