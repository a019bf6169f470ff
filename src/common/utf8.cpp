/*
 * Decodes, checks, cuts and repairs UTF-8 text around one strict decoder, decode_utf8_char, which
 * answers 0 for anything malformed. The checking, counting and cutting functions walk the text by
 * that answer; the counting and cutting ones step one byte over a malformed spot, so they advance
 * on any input. Repair alternates between finding the next bad offset and measuring how many bytes
 * one replacement covers. The encoders at the end go the other way, from code point to bytes.
 */
#include "common/utf8.h"

#include "common/plain_bytes.h"

namespace velmora {
namespace {

// Length of the valid sequence starting at `pos`, or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t pos) {
  char32_t cp;
  return decode_utf8_char(text, pos, cp);
}

}  // namespace

// The lead byte gives the length and the top bits, and each later byte adds six more. For E2 82
// AC, cp goes from 0x02 to 0x82 to 0x20AC, and 3 is returned.
std::size_t decode_utf8_char(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len;
  char32_t least;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, least = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, least = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to len - 1 bytes past pos without checking the size
  // again.
  if (pos + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[pos + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead byte cannot: E0 80 80 decodes to 0, below least, and F4 90 80 80 to
  // 0x110000, above the limit.
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::optional<std::size_t> find_invalid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Plain ASCII, the bulk of agent traffic, is skipped a word at a time.
    pos += find_non_ascii_byte(text.substr(pos));
    if (pos >= text.size()) break;
    const std::size_t length = sequence_length(text, pos);
    if (length == 0) return pos;
    pos += length;
  }
  return std::nullopt;
}

// The narrowed second-byte ranges reject overlong forms, surrogates and values above U+10FFFF at
// the earliest byte. E2 82 41 gives 2, leaving the 41 as text, while ED A0 80 gives 1 because A0
// is above 9F.
std::size_t utf8_ill_formed_length(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t need = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < need && pos + length < text.size(); ++k) {
    const unsigned char b = byte(pos + length);
    if (k == 0 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) break;
    ++length;
  }
  return length;
}

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t pos = 0;
  while (pos < max_bytes) {
    // Measured against the whole text, not the cut, so a character crossing the limit is seen
    // complete and left out: "a" followed by a three-byte character, cut at 3 bytes, gives "a".
    const std::size_t length = sequence_length(text, pos);
    const std::size_t step = length == 0 ? 1 : length;
    if (pos + step > max_bytes) break;
    pos += step;
  }
  return text.substr(0, pos);
}

std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) {
    const std::size_t length = sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return text.substr(0, pos);
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const std::size_t length = sequence_length(text, pos);
    pos += length == 0 ? 1 : length;
  }
  return count;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (const auto bad = find_invalid_utf8(text)) {
    out.append(text.substr(0, *bad)).append("\xEF\xBF\xBD");
    // The offset counts from the start of the remaining text, so that start moves past the bad
    // bytes each round. At least one byte goes, which ends the loop.
    text.remove_prefix(*bad + utf8_ill_formed_length(text, *bad));
  }
  out.append(text);
  return out;
}

// The branches write all but the last byte of a multi-byte form, and the shared line below them
// adds it. The caller provides room for up to 4 bytes; there is no terminator.
char* write_utf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
    return out;
  }
  if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  }
  *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(write_utf8(cp, bytes) - bytes));
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint32_t hex4_value(const char* p) {
  std::uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 4) | static_cast<std::uint32_t>(hex_digit_value(p[k]));
  return v;
}

}  // namespace velmora
