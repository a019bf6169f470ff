/*
 * Reads JSON5 text into a JSON value by recursive descent in a single forward pass. UTF-8 is
 * checked first, then one value is parsed between optional white space and comments, and leftover
 * text is an error. The parsing methods share one cursor: each starts at its construct's first
 * unread character and leaves the cursor just past what it consumed. Errors stop the parse and
 * take their line and column from the cursor, which some methods move back first to point at a
 * token's start.
 */
#include "agents/formats/json5_reader.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

#include "agents/formats/number_text.h"
#include "common/json/reader.h"
#include "common/text.h"
#include "common/utf8.h"

namespace velmora::agents {

namespace {

using nlohmann::json;

// JSON5 counts U+FEFF as white space too.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_identifier_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<json> parse_document() {
    // Checking the whole text up front lets decode() read continuation bytes without testing
    // bounds or form.
    if (std::optional<std::size_t> bad = find_invalid_utf8(s_)) {
      pos_ = *bad;
      return fail("invalid UTF-8");
    }
    RETURN_IF_ERROR(skip_space());
    if (at_end()) return fail("unexpected end of input");
    ASSIGN_OR_RETURN(json value, parse_value(0));
    RETURN_IF_ERROR(skip_space());
    if (!at_end()) return fail("trailing characters");
    return value;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Past the end this yields NUL, so lookahead needs no bounds test; at_end() is what tells the
  // end from a real NUL byte.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool starts_with(std::string_view word) const { return s_.substr(pos_).substr(0, word.size()) == word; }

  Error fail(std::string_view what) const {
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c == '\n') {
        ++line;
        column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++column;
      }
    }
    return make_error(std::string(what) + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  // The code point of the (valid) UTF-8 character at pos_, and its length.
  std::pair<std::uint32_t, std::size_t> decode() const {
    const unsigned char c = static_cast<unsigned char>(s_[pos_]);
    auto cont = [&](std::size_t k) {
      return static_cast<std::uint32_t>(static_cast<unsigned char>(s_[pos_ + k]) & 0x3F);
    };
    // The lead byte gives the length, and each continuation byte adds six bits: C3 A9 gives (3 <<
    // 6) | 0x29 = 0xE9, length 2.
    if (c < 0x80) return {c, 1};
    if ((c & 0xE0) == 0xC0) return {((c & 0x1Fu) << 6) | cont(1), 2};
    if ((c & 0xF0) == 0xE0) return {((c & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
    return {((c & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  }

  static bool is_line_terminator(std::uint32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }

  // Comments and white space may alternate, so the loop runs until neither matches. A lone slash
  // is left in place for the caller to reject; only an unclosed block comment fails here.
  Status skip_space() {
    while (!at_end()) {
      if (peek() == '/' && peek(1) == '/') {
        pos_ += 2;
        while (!at_end() && !is_line_terminator(decode().first)) pos_ += decode().second;
        continue;
      }
      if (peek() == '/' && peek(1) == '*') {
        std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated block comment");
        pos_ = end + 2;
        continue;
      }
      if (std::size_t n = white_space_length(s_, pos_)) {
        pos_ += n;
      } else if (starts_with(kByteOrderMark)) {
        pos_ += kByteOrderMark.size();
      } else {
        break;
      }
    }
    return ok_status();
  }

  Result<json> parse_value(std::size_t depth) {
    if (at_end()) return fail("unexpected end of input");
    const char c = peek();
    if (c == '{' || c == '[') {
      // The depth counts the containers already open around this value. Limiting it makes deeply
      // nested input return an error before recursion can exhaust the stack.
      if (depth >= velmora::json::kMaxDepth) return fail("recursion limit exceeded");
      return c == '{' ? parse_object(depth + 1) : parse_array(depth + 1);
    }
    if (c == '"' || c == '\'') {
      ASSIGN_OR_RETURN(std::string text, parse_string());
      return json(std::move(text));
    }
    // Only the prefix is matched. In "truex" the literal is taken and the x is left for the
    // caller, which reports trailing characters or a missing separator.
    if (starts_with("true")) return word(4, json(true));
    if (starts_with("false")) return word(5, json(false));
    if (starts_with("null")) return word(4, json(nullptr));
    if (c == '+' || c == '-' || c == '.' || is_digit(c) || c == 'I' || c == 'N') return parse_number();
    return fail("unexpected character");
  }

  Result<json> word(std::size_t length, json value) {
    pos_ += length;
    return value;
  }

  // One comma may precede the closing brace, as in {a:1,}. Both {,} and {a:1,,} fail, because
  // after the comma a member name is expected.
  Result<json> parse_object(std::size_t depth) {
    ++pos_;  // '{'
    json object = json::object();
    RETURN_IF_ERROR(skip_space());
    if (peek() == '}') {
      ++pos_;
      return object;
    }
    for (;;) {
      RETURN_IF_ERROR(skip_space());
      std::string key;
      if (at_end()) return fail("unexpected end of input");
      if (peek() == '"' || peek() == '\'') {
        ASSIGN_OR_RETURN(key, parse_string());
      } else {
        ASSIGN_OR_RETURN(key, parse_identifier());
      }
      RETURN_IF_ERROR(skip_space());
      if (peek() != ':') return fail(at_end() ? "unexpected end of input" : "expected ':'");
      ++pos_;
      RETURN_IF_ERROR(skip_space());
      ASSIGN_OR_RETURN(json value, parse_value(depth));
      // A repeated name overwrites the earlier member, so {a:1,a:2} yields a = 2.
      object[std::move(key)] = std::move(value);
      RETURN_IF_ERROR(skip_space());
      if (peek() == ',') {
        ++pos_;
        RETURN_IF_ERROR(skip_space());
        if (peek() == '}') {
          ++pos_;
          return object;
        }
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return object;
      }
      return fail(at_end() ? "unexpected end of input" : "expected ',' or '}'");
    }
  }

  // A trailing comma adds no element: [1,] has one. Holes are refused, since in [1,,2] parse_value
  // meets the second comma and reports an unexpected character.
  Result<json> parse_array(std::size_t depth) {
    ++pos_;  // '['
    json array = json::array();
    RETURN_IF_ERROR(skip_space());
    if (peek() == ']') {
      ++pos_;
      return array;
    }
    for (;;) {
      RETURN_IF_ERROR(skip_space());
      ASSIGN_OR_RETURN(json value, parse_value(depth));
      array.push_back(std::move(value));
      RETURN_IF_ERROR(skip_space());
      if (peek() == ',') {
        ++pos_;
        RETURN_IF_ERROR(skip_space());
        if (peek() == ']') {
          ++pos_;
          return array;
        }
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return array;
      }
      return fail(at_end() ? "unexpected end of input" : "expected ',' or ']'");
    }
  }

  // Four hex digits at pos_ (after "\u").
  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_digit_value(peek());
      if (at_end() || h < 0) return fail("invalid \\u escape");
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return v;
  }

  // After "\u": one code point, joining a surrogate pair.
  Result<std::uint32_t> unicode_escape() {
    ASSIGN_OR_RETURN(std::uint32_t cp, hex4());
    // A surrogate has no valid UTF-8 encoding on its own, so a low half may appear only directly
    // after an escaped high half.
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in \\u escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (peek() != '\\' || peek(1) != 'u') return fail("lone surrogate in \\u escape");
      pos_ += 2;
      ASSIGN_OR_RETURN(std::uint32_t low, hex4());
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in \\u escape");
      // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    return cp;
  }

  // After the backslash of a string escape.
  Status escape(std::string& out) {
    if (at_end()) return fail("unterminated string");
    const char c = peek();
    switch (c) {
      case 'b':
        out += '\b';
        ++pos_;
        return ok_status();
      case 'f':
        out += '\f';
        ++pos_;
        return ok_status();
      case 'n':
        out += '\n';
        ++pos_;
        return ok_status();
      case 'r':
        out += '\r';
        ++pos_;
        return ok_status();
      case 't':
        out += '\t';
        ++pos_;
        return ok_status();
      case 'v':
        out += '\v';
        ++pos_;
        return ok_status();
      case '0':
        // A digit after \0 would read like an octal escape, which JSON5 does not allow.
        if (is_digit(peek(1))) return fail("invalid escape");
        out += '\0';
        ++pos_;
        return ok_status();
      case 'x': {
        int hi = hex_digit_value(peek(1));
        int lo = hex_digit_value(peek(2));
        if (hi < 0 || lo < 0) return fail("invalid \\x escape");
        // The two digits name a code point, not a raw byte: \xE9 appends C3 A9, so the result
        // stays valid UTF-8.
        append_utf8(out, static_cast<std::uint32_t>(hi * 16 + lo));
        pos_ += 3;
        return ok_status();
      }
      case 'u': {
        ++pos_;
        ASSIGN_OR_RETURN(std::uint32_t cp, unicode_escape());
        append_utf8(out, cp);
        return ok_status();
      }
      case '\n':
        ++pos_;
        return ok_status();
      // An escaped line break adds nothing to the string, and CR LF counts as one break; otherwise
      // the LF would remain and fail as a raw line break.
      case '\r':
        ++pos_;
        if (peek() == '\n') ++pos_;
        return ok_status();
      default:
        break;
    }
    if (is_digit(c)) return fail("invalid escape");
    // Any other character stands for itself; U+2028 and U+2029 continue the line.
    auto [cp, len] = decode();
    if (cp != 0x2028 && cp != 0x2029) out.append(s_.substr(pos_, len));
    pos_ += len;
    return ok_status();
  }

  // The opening quote decides which character closes the string, so the other kind needs no escape
  // inside it.
  Result<std::string> parse_string() {
    const char quote = peek();
    ++pos_;
    std::string out;
    for (;;) {
      if (at_end()) return fail("unterminated string");
      const char c = peek();
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        RETURN_IF_ERROR(escape(out));
        continue;
      }
      // Raw CR and LF are refused, while U+2028, U+2029 and characters such as tabs are copied as
      // they stand.
      if (c == '\n' || c == '\r') return fail("line break in string");
      std::size_t len = decode().second;
      out.append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

  // An unquoted member name: ECMAScript identifier characters, \u escapes.
  Result<std::string> parse_identifier() {
    std::string out;
    for (;;) {
      if (at_end()) break;
      const char c = peek();
      if (c == '\\') {
        if (peek(1) != 'u') return fail("invalid escape in member name");
        pos_ += 2;
        ASSIGN_OR_RETURN(std::uint32_t cp, unicode_escape());
        append_utf8(out, cp);
        continue;
      }
      // Digits count only after the first character: a1 is a name, while 1a fails with "expected
      // member name".
      if (is_ascii_identifier_start(c) || (!out.empty() && is_digit(c))) {
        out += c;
        ++pos_;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        // Non-ASCII white space and the byte order mark end the name, leaving them for skip_space
        // to consume before the colon.
        if (white_space_length(s_, pos_) != 0 || starts_with(kByteOrderMark)) break;
        const std::size_t len = decode().second;
        out.append(s_.substr(pos_, len));
        pos_ += len;
        continue;
      }
      break;
    }
    if (out.empty()) return fail("expected member name");
    return out;
  }

  // Integers stay exact where they fit: non-negative ones as unsigned 64-bit, negative ones as
  // signed 64-bit. Fractions, exponents and integers out of range become doubles.
  Result<json> parse_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    if (starts_with("Infinity")) {
      pos_ += 8;
      double inf = std::numeric_limits<double>::infinity();
      return json(negative ? -inf : inf);
    }
    if (starts_with("NaN")) {
      pos_ += 3;
      return json(std::numeric_limits<double>::quiet_NaN());
    }
    // Hexadecimal must be tested before the digit loop, which would otherwise accept the 0 and
    // stop at the x.
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) return parse_hex(negative);
    const std::size_t digits_start = pos_;
    std::size_t int_digits = 0;
    std::size_t frac_digits = 0;
    bool floating = false;
    while (is_digit(peek())) {
      ++pos_;
      ++int_digits;
    }
    // 012 is refused with the cursor back on its zero, while 0 and 0.5 pass because their integer
    // part is a single digit.
    if (int_digits > 1 && s_[digits_start] == '0') {
      pos_ = digits_start;
      return fail("leading zero in number");
    }
    if (peek() == '.') {
      floating = true;
      ++pos_;
      while (is_digit(peek())) {
        ++pos_;
        ++frac_digits;
      }
    }
    // One digit on either side of the point is enough: 5. and .5 are accepted, a bare sign or
    // point is not.
    if (int_digits == 0 && frac_digits == 0) {
      pos_ = start;
      return fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      floating = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return fail("invalid number");
      while (is_digit(peek())) ++pos_;
    }
    // The sign is left out because from_chars takes no minus for an unsigned type; it is applied
    // to the result below.
    const std::string_view body = s_.substr(digits_start, pos_ - digits_start);
    if (!floating) {
      std::uint64_t u = 0;
      auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), u);
      if (ec == std::errc() && ptr == body.data() + body.size()) {
        if (!negative) return json(u);
        // Integer -0 becomes plain 0; -0.0 takes the floating path and keeps its sign.
        if (u == 0) return json(std::int64_t{0});
        // The negative range reaches one further than the positive. For 9223372036854775808 the
        // unsigned subtraction wraps to the same bits, which the cast turns into the lowest int64;
        // one more falls through to a double.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
          return json(static_cast<std::int64_t>(0 - u));
        }
      }
    }
    std::optional<double> v = decimal_to_double(body);
    if (!v) {
      pos_ = start;
      return fail("invalid number");
    }
    return json(negative ? -*v : *v);
  }

  // Accumulates the digits twice, exactly in u and approximately in wide, so a value too large for
  // 64 bits still has a double to return.
  Result<json> parse_hex(bool negative) {
    pos_ += 2;
    std::uint64_t u = 0;
    double wide = 0;
    bool overflow = false;
    std::size_t digits = 0;
    for (int h; (h = hex_digit_value(peek())) >= 0; ++pos_, ++digits) {
      wide = wide * 16 + h;
      // Tested before the shift: a value above max >> 4 has bits in its top four places that the
      // shift would drop. Sixteen F digits still fit, a seventeenth overflows, and leading zeros
      // never do.
      if (u > (std::numeric_limits<std::uint64_t>::max() >> 4)) overflow = true;
      u = (u << 4) | static_cast<std::uint64_t>(h);
    }
    if (digits == 0) return fail("invalid hexadecimal number");
    if (overflow) return json(negative ? -wide : wide);
    if (!negative) return json(u);
    if (u == 0) return json(std::int64_t{0});
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return json(static_cast<std::int64_t>(0 - u));
    }
    // Reached when the magnitude fits unsigned 64 bits but exceeds 2^63, as in
    // -0x8000000000000001, so precision may be lost.
    return json(-wide);
  }

  // The text is borrowed and must outlive the parser.
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// Each call builds its own parser, so calls share no state. Standard exceptions thrown while
// building values, such as a failed allocation, come back as errors without a line and column.
Result<json> parse_json5(std::string_view text) {
  try {
    return Parser(text).parse_document();
  } catch (const std::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace velmora::agents
