#pragma once
// The JSON tokens every text reader in the tree shares: whitespace, strings
// (UTF-8 and escape checks), numbers (64-bit integers, else finite doubles)
// and the literals, with the nesting limit the readers above them apply. The
// record reader (TextSource) words each fault and places it; the upstream
// event scanner (translation's JsonScanner, shared by the translator and the
// usage tracker), the document reader behind parse_json_document (which
// builds the value as it reads) and the stored request-log check only need
// the verdict. The
// hot paths are inline so that the scanners' loops stay tight.
//
// Each step starts at its token's first byte. On success the cursor ends just
// past the token; on a fault it ends where the record reader reports it.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "common/plain_bytes.h"
#include "common/utf8.h"

namespace velmora::json {

// Nesting deeper than this is refused ("recursion limit exceeded"), so hostile
// input cannot exhaust the stack of anything that walks the value.
inline constexpr std::size_t kMaxDepth = 128;

struct Number {
  enum class Type { positive, negative, floating };
  Type type = Type::positive;
  std::uint64_t u = 0;  // when positive
  std::int64_t i = 0;   // when negative (always < 0, or -0 read as 0)
  double f = 0;         // when floating
};

namespace lex {

enum class Fault : std::uint8_t {
  none,
  eof_value,           // the text ended inside a literal or number, or where one was due
  eof_string,          // the text ended inside a string
  control_character,   // a raw byte below 0x20 in a string
  invalid_utf8,        // no well-formed character starts at a byte of a string
  invalid_escape,      // an unknown escape or a bad hex digit
  lone_surrogate,      // a low surrogate first, or a high one followed by no low one
  unpaired_surrogate,  // a high surrogate not followed by "\u"
  invalid_number,
  number_out_of_range,  // a float that is not finite
  expected_ident,       // a misspelt literal
};

// A string's bytes between its quotes, escapes not decoded.
struct StringToken {
  std::string_view raw;
  bool escaped = false;
};

inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

inline bool is_ws(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

// Appends the decoded form of a string token (one string() accepted).
void append_unescaped(std::string& out, std::string_view raw);

// The token's text: its raw bytes, or decoded into `scratch` when escaped.
inline std::string_view unescaped(const StringToken& token, std::string& scratch) {
  if (!token.escaped) return token.raw;
  scratch.clear();
  append_unescaped(scratch, token.raw);
  return scratch;
}

// The value of a float token from_chars found out of range: underflow reads as
// (signed) zero or a subnormal, overflow as infinity.
double out_of_range_value(const char* first, const char* last);

struct Cursor {
  const char* p;
  const char* end;

  bool at(char c) const { return p < end && *p == c; }

  void skip_ws() {
    while (p < end && is_ws(*p)) ++p;
  }

  // Most strings hold no escape and no byte outside printable ASCII: one
  // search finds their closing quote. The rest go to the byte loop.
  [[gnu::always_inline]] Fault string(StringToken& out) {  // at the opening quote
    const char* const start = p + 1;
    out.escaped = false;
    const char* const q = plain_run(start);
    if (q < end && *q == '"') {
      out.raw = std::string_view(start, static_cast<std::size_t>(q - start));
      p = q + 1;
      return Fault::none;
    }
    return string_rest(out, start, q);
  }

  Fault number(Number& out) {
    const char* start = p;
    const bool negative = at('-');
    if (negative) ++p;
    if (Fault f = digits_after_sign(); f != Fault::none) return f;
    bool floating = false;
    if (at('.')) {
      ++p;
      if (Fault f = digits(); f != Fault::none) return f;
      floating = true;
    }
    if (at('e') || at('E')) {
      ++p;
      if (at('+') || at('-')) ++p;
      if (Fault f = digits(); f != Fault::none) return f;
      floating = true;
    }
    if (!floating) {
      // Integers that fit are integers; a larger one is read as a float.
      std::uint64_t magnitude = 0;
      auto [ptr, ec] = std::from_chars(start + (negative ? 1 : 0), p, magnitude);
      if (ec == std::errc() && ptr == p) {
        if (!negative) {
          out.type = Number::Type::positive;
          out.u = magnitude;
          return Fault::none;
        }
        if (magnitude <= (std::uint64_t{1} << 63)) {
          out.type = Number::Type::negative;
          out.i = magnitude == 0 ? 0 : static_cast<std::int64_t>(0 - magnitude);
          return Fault::none;
        }
      }
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, p, value);
    if (ec == std::errc::result_out_of_range) {
      value = out_of_range_value(start, p);
    } else if (ec != std::errc() || ptr != p) {
      return Fault::number_out_of_range;
    }
    if (!std::isfinite(value)) return Fault::number_out_of_range;
    out.type = Number::Type::floating;
    out.f = value;
    return Fault::none;
  }

  Fault literal(std::string_view word) {
    const auto n = static_cast<std::ptrdiff_t>(word.size());
    if (end - p >= n && std::memcmp(p, word.data(), word.size()) == 0) {
      p += n;
      return Fault::none;
    }
    for (const char c : word) {
      if (p >= end) return Fault::eof_value;
      if (*p++ != c) return Fault::expected_ident;
    }
    return Fault::none;
  }

 private:
  // The integer part: "0" alone or a run not starting with "0".
  Fault digits_after_sign() {
    if (p >= end) return Fault::eof_value;
    if (*p == '0') {
      ++p;
      if (p < end && is_digit(*p)) {
        ++p;
        return Fault::invalid_number;
      }
      return Fault::none;
    }
    return digits();
  }

  // A run of at least one digit.
  Fault digits() {
    if (p >= end) return Fault::eof_value;
    if (!is_digit(*p)) {
      ++p;
      return Fault::invalid_number;
    }
    while (p < end && is_digit(*p)) ++p;
    return Fault::none;
  }

  // The end of the run of plain string bytes (printable ASCII but '"' and
  // '\\') starting at q.
  const char* plain_run(const char* q) const {
    return q + find_json_special_byte(std::string_view(q, static_cast<std::size_t>(end - q)));
  }

  // The string from its first escape, control, non-ASCII or missing byte at
  // q on: the bytes from start to q are plain.
  Fault string_rest(StringToken& out, const char* start, const char* q);

  Fault hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (p >= end) return Fault::eof_string;
      const int v = hex_digit_value(*p++);
      if (v < 0) return Fault::invalid_escape;
      out = out * 16 + static_cast<unsigned>(v);
    }
    return Fault::none;
  }

  Fault escape() {  // after the backslash
    if (p >= end) return Fault::eof_string;
    switch (*p++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return Fault::none;
      case 'u': {
        unsigned cp = 0;
        if (const Fault f = hex4(cp); f != Fault::none) return f;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Fault::lone_surrogate;
        if (cp < 0xD800 || cp > 0xDBFF) return Fault::none;
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u') {
          return p >= end ? Fault::eof_string : Fault::unpaired_surrogate;
        }
        p += 2;
        unsigned low = 0;
        if (const Fault f = hex4(low); f != Fault::none) return f;
        return low >= 0xDC00 && low <= 0xDFFF ? Fault::none : Fault::lone_surrogate;
      }
      default:
        return Fault::invalid_escape;
    }
  }

  // One well-formed UTF-8 character (common/utf8's reading) at p; the cursor
  // stays on its first byte when none starts there.
  bool utf8_char() {
    char32_t cp = 0;
    const std::size_t len = decode_utf8_char(std::string_view(p, static_cast<std::size_t>(end - p)), 0, cp);
    p += len;
    return len != 0;
  }
};

}  // namespace lex
}  // namespace velmora::json
