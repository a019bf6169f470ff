#pragma once
// UTF-8 checks and cuts that never split a character.
//
// Validity follows RFC 3629: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF. All functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The byte offset at which `text` stops being valid UTF-8 (the start of the first
// bad or truncated sequence), or nullopt when all of it is valid.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return !find_invalid_utf8(text).has_value();
}

// Decodes the well-formed character starting at text[pos] into `cp` and
// returns its length in bytes (1 to 4), or 0 when no valid sequence starts
// there (then `cp` is unspecified). requires: pos < text.size().
std::size_t decode_utf8_char(std::string_view text, std::size_t pos, char32_t& cp);

// Where no valid sequence starts at text[pos]: the length (at least 1) of the
// maximal ill-formed subsequence there, the longest start of a valid sequence
// (a lead byte and the bytes that may still follow it). requires: pos < text.size().
std::size_t utf8_ill_formed_length(std::string_view text, std::size_t pos);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a valid multi-byte sequence.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

// The prefix of `text` holding at most `max_chars` characters. A byte that does
// not begin a valid sequence counts as one character of its own.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

// The number of characters in `text`, counted as utf8_prefix_chars counts them.
std::size_t utf8_char_count(std::string_view text);

// `text` with each maximal ill-formed subsequence (the longest start of a
// valid sequence, else one byte) replaced by one U+FFFD, as WHATWG decoders
// do; valid text comes back unchanged.
std::string utf8_lossy(std::string_view text);

// Writes the UTF-8 form of the code point `cp` (1 to 4 bytes) at `out` and
// returns the end of what it wrote. requires: cp <= 0x10FFFF.
char* write_utf8(std::uint32_t cp, char* out);

// Appends the UTF-8 form of the code point `cp`. requires: cp <= 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp);

// The value of one hexadecimal digit (either case), or -1 for any other byte.
int hex_digit_value(char c);

// The value of the four hexadecimal digits at `p`, as in a JSON escape of a
// code point. requires: all four are hexadecimal digits.
std::uint32_t hex4_value(const char* p);

}  // namespace velmora
