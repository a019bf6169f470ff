/*
 * Checks JSON text by moving p_ towards end_, without building a tree. begin() comes first, to
 * pass a byte-order mark and leading space; skip_value() then picks a check by the next byte and
 * recurses through callbacks for members and elements. string() hands back a view of the raw
 * bytes, so the input must outlive it, and unescaped() decodes that view on request. After a false
 * return p_ may stand in the middle of a token.
 */
#include "translation/request/json_scan.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "common/json_reader.h"
#include "common/plain_bytes.h"
#include "common/utf8.h"

namespace velmora::translation {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The caller must have checked all four digits, as a negative digit value would turn into a huge
// unsigned one. "00e9" gives 14 after three digits, then 14 * 16 + 9 = 233.
unsigned hex4_at(const char* p) {
  unsigned out = 0;
  for (int i = 0; i < 4; ++i) out = out * 16 + static_cast<unsigned>(hex_digit_value(p[i]));
  return out;
}

}  // namespace

bool JsonScanner::begin() {
  // The parser skips one byte-order mark at the very start.
  if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
    if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF) {
      return false;
    }
    p_ += 3;
  }
  ws();
  return true;
}

bool JsonScanner::escape() {  // after the backslash
  if (p_ >= end_) return false;
  const auto hex4 = [this](unsigned& out) {
    if (end_ - p_ < 4) return false;
    for (int i = 0; i < 4; ++i) {
      if (hex_digit_value(p_[i]) < 0) return false;
    }
    out = hex4_at(p_);
    p_ += 4;
    return true;
  };
  switch (*p_++) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return true;
    case 'u': {
      unsigned cp = 0;
      if (!hex4(cp)) return false;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
      if (cp < 0xD800 || cp > 0xDBFF) return true;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      unsigned low = 0;
      return hex4(low) && low >= 0xDC00 && low <= 0xDFFF;
    }
    default:
      return false;
  }
}

// Expects p_ on the opening quote. The raw text excludes both quotes but lies directly between
// them, which unescaped() relies on.
bool JsonScanner::string(Text& out) {
  ++p_;
  const char* start = p_;
  out.escaped = false;
  while (p_ < end_) {
    p_ += find_json_special_byte(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (p_ >= end_) break;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      out.raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      out.escaped = true;
      if (!escape()) return false;
    } else if (c < 0x20) {
      return false;
    } else if (c < 0x80) {
      // An ordinary ASCII byte at which the search stopped; stepping over it keeps the loop
      // moving.
      ++p_;
    } else {
      char32_t cp = 0;
      const std::size_t length = decode_utf8_char(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0, cp);
      // A zero length means no valid character, and going on would leave p_ where it is for good.
      if (length == 0) return false;
      p_ += length;
    }
  }
  return false;
}

// Writes `count` only for a non-negative integer that fits 64 bits: 3 sets it, while 3.0, 1e2 and
// -5 pass as numbers and leave it alone.
bool JsonScanner::number(std::optional<std::uint64_t>* count) {
  const char* start = p_;
  const bool negative = at('-');
  if (negative) ++p_;
  // Nothing more is taken as the integer part after a leading zero, so "012" stops before the 1
  // and the caller finds a digit where a separator or the end belongs.
  if (at('0')) {
    ++p_;
  } else if (p_ < end_ && *p_ >= '1' && *p_ <= '9') {
    while (p_ < end_ && is_digit(*p_)) ++p_;
  } else {
    return false;
  }
  bool floating = false;
  if (at('.')) {
    ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    floating = true;
  }
  if (at('e') || at('E')) {
    ++p_;
    if (at('+') || at('-')) ++p_;
    if (p_ >= end_ || !is_digit(*p_)) return false;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    floating = true;
  }
  if (!floating) {
    // Integers that fit are integers; a larger one is read as a float.
    std::uint64_t magnitude = 0;
    // The sign is stepped over because from_chars reads no minus into an unsigned type.
    const char* digits = start + (negative ? 1 : 0);
    auto [ptr, ec] = std::from_chars(digits, p_, magnitude);
    if (ec == std::errc() && ptr == p_) {
      if (!negative) {
        if (count != nullptr) *count = magnitude;
        return true;
      }
      // 2^63 is the magnitude of the lowest signed 64-bit integer, so -9223372036854775808 still
      // counts as an integer and the next one below goes on to the float check.
      if (magnitude <= (std::uint64_t{1} << 63)) {
        if (count != nullptr && magnitude == 0) *count = 0;  // "-0" is the integer 0
        return true;
      }
    }
  }
  // A float must be finite; where the parser's own rounding decides, let it.
  double value = 0;
  auto [ptr, ec] = std::from_chars(start, p_, value);
  // Both too large and too small values are reported this way, such as 1e999 and 1e-999.
  if (ec == std::errc::result_out_of_range) return give_up();
  return ec == std::errc() && ptr == p_ && std::isfinite(value);
}

bool JsonScanner::literal(std::string_view word) {
  // The length is compared first so that the view cannot reach past the end.
  if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
  p_ += word.size();
  return true;
}

bool JsonScanner::skip_value(int depth) {
  if (p_ >= end_) return false;
  switch (*p_) {
    case '{':
      return object(depth, [this](const Text&, int d) { return skip_value(d); });
    case '[':
      return array(depth, [this](std::size_t, int d) { return skip_value(d); });
    case '"': {
      Text t;
      return string(t);
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number(nullptr);
  }
}

bool JsonScanner::count(ScannedCount& out, int depth) {
  // Reset before reading, so a string or null leaves the first field true with no count, and
  // nothing from an earlier value remains.
  out = ScannedCount{true, std::nullopt};
  if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) return number(&out.count);
  return skip_value(depth);
}

// Takes only a Text filled by string(): widening the view by one byte on each side is valid
// because the quotes are there in the same buffer.
std::optional<std::string> unescaped(const JsonScanner::Text& text) {
  if (!text.escaped) return std::string(text.raw);
  // The token with its quotes, decoded by the common reader (the rare case).
  json::TextSource token(std::string_view(text.raw.data() - 1, text.raw.size() + 2));
  Result<std::string> decoded = token.read_string();
  if (!decoded.ok()) return std::nullopt;
  return std::move(decoded).value();
}

}  // namespace velmora::translation
