/*
 * Holds the slower parts of JSON string and number reading, which run when the inline path cannot
 * finish a token. Checking and decoding are separate passes: string_rest validates a string and
 * records its raw slice, and append_unescaped later decodes such a slice without testing it again,
 * so it must be given only slices that passed.
 */
#include "common/json/lexer.h"

#include <cstdlib>

namespace velmora::json::lex {

void append_unescaped(std::string& out, std::string_view raw) {
  const auto hex4 = [&](std::size_t at) { return hex4_value(raw.data() + at); };
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t slash = raw.find('\\', i);
    out.append(raw.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) return;
    const char e = raw[slash + 1];
    i = slash + 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t cp = hex4(i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // the lexer checked that a low surrogate follows
          // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Here i is at the
          // second backslash, hence i + 2.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\' and '/' stand for themselves
        out += e;
        break;
    }
  }
}

Fault Cursor::string_rest(StringToken& out, const char* const start, const char* q) {
  for (;;) {
    if (q >= end) {
      p = end;
      return Fault::eof_string;
    }
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"') {
      out.raw = std::string_view(start, static_cast<std::size_t>(q - start));
      p = q + 1;
      return Fault::none;
    }
    // escape() and utf8_char() read from p, so it must reach the special byte first.
    p = q;
    if (c == '\\') {
      ++p;
      out.escaped = true;
      if (const Fault f = escape(); f != Fault::none) return f;
    } else if (c < 0x20) {
      ++p;
      return Fault::control_character;
    } else if (!utf8_char()) {
      ++p;
      return Fault::invalid_utf8;
    }
    q = plain_run(p);
  }
}

double out_of_range_value(const char* first, const char* last) {
  // strtod needs a terminating null, which a slice of the text lacks.
  const std::string copy(first, last);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace velmora::json::lex
