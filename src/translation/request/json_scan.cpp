#include "translation/request/json_scan.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velmora::translation {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

unsigned hex4_at(const char* p) {
  unsigned out = 0;
  for (int i = 0; i < 4; ++i) out = out * 16 + static_cast<unsigned>(hex_value(p[i]));
  return out;
}

static_assert(std::endian::native == std::endian::little, "special_bytes reads the first byte as the lowest");

// The bytes among the eight at `p` that need a look of their own inside a
// string (quote, backslash, control byte, non-ASCII byte), as their high bits.
// Borrows can flag bytes above a flagged one, never below it, so the lowest
// flag is exact.
std::uint64_t special_bytes(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  const auto zero_bytes = [](std::uint64_t x) { return (x - kOnes) & ~x; };
  const std::uint64_t flagged =
      zero_bytes(v ^ (kOnes * '"')) | zero_bytes(v ^ (kOnes * '\\')) | ((v - kOnes * 0x20) & ~v) | v;
  return flagged & kHighs;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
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
      if (hex_value(p_[i]) < 0) return false;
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

// Well-formed UTF-8 of one multi-byte character whose lead byte is at p_.
bool JsonScanner::utf8_char() {
  const auto b = [this](int i) { return static_cast<unsigned char>(p_[i]); };
  const auto cont = [&](int i, unsigned lo, unsigned hi) { return end_ - p_ > i && b(i) >= lo && b(i) <= hi; };
  const unsigned c = b(0);
  int len = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = cont(1, 0x80, 0xBF) ? 2 : 0;
  } else if (c == 0xE0) {
    len = cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  } else if (c == 0xED) {
    len = cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  } else if (c == 0xF0) {
    len = cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  } else if (c == 0xF4) {
    len = cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  }
  p_ += len;
  return len != 0;
}

bool JsonScanner::string(Text& out) {
  ++p_;
  const char* start = p_;
  out.escaped = false;
  while (p_ < end_) {
    // Plain bytes eight at a time (little-endian: the lowest flag is the first byte).
    while (end_ - p_ >= 8) {
      const std::uint64_t special = special_bytes(p_);
      if (special == 0) {
        p_ += 8;
        continue;
      }
      p_ += std::countr_zero(special) / 8;
      break;
    }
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
      ++p_;
    } else if (!utf8_char()) {
      return false;
    }
  }
  return false;
}

bool JsonScanner::number(std::optional<std::uint64_t>* count) {
  const char* start = p_;
  const bool negative = at('-');
  if (negative) ++p_;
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
    const char* digits = start + (negative ? 1 : 0);
    auto [ptr, ec] = std::from_chars(digits, p_, magnitude);
    if (ec == std::errc() && ptr == p_) {
      if (!negative) {
        if (count != nullptr) *count = magnitude;
        return true;
      }
      if (magnitude <= (std::uint64_t{1} << 63)) {
        if (count != nullptr && magnitude == 0) *count = 0;  // "-0" is the integer 0
        return true;
      }
    }
  }
  // A float must be finite; where the parser's own rounding decides, let it.
  double value = 0;
  auto [ptr, ec] = std::from_chars(start, p_, value);
  if (ec == std::errc::result_out_of_range) return give_up();
  return ec == std::errc() && ptr == p_ && std::isfinite(value);
}

bool JsonScanner::literal(std::string_view word) {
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
  out = ScannedCount{true, std::nullopt};
  if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) return number(&out.count);
  return skip_value(depth);
}

std::string unescaped(const JsonScanner::Text& text) {
  if (!text.escaped) return std::string(text.raw);
  std::string out;
  out.reserve(text.raw.size());
  const std::string_view raw = text.raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    const char e = raw[++i];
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
        std::uint32_t cp = hex4_at(raw.data() + i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {  // the scan checked the low half follows
          const std::uint32_t low = hex4_at(raw.data() + i + 3);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
        break;
    }
  }
  return out;
}

}  // namespace velmora::translation
