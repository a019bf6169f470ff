#include "common/json/writer.h"

#include "common/plain_bytes.h"
#include "common/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora::json {

char* format_f64_into(char* out, double v) {
  if (v == 0) {
    if (std::signbit(v)) *out++ = '-';
    std::memcpy(out, "0.0", 3);
    return out + 3;
  }
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* s = sci;
  if (*s == '-') {
    *out++ = '-';
    ++s;
  }
  // s is "d[.ddd]e[+-]xx": split into digits and the exponent of the first digit.
  char digits[24];
  int length = 0;
  for (; *s != 'e'; ++s) {
    if (*s != '.') digits[length++] = *s;
  }
  int exp10 = 0;
  std::from_chars(s + 1 + (s[1] == '+' ? 1 : 0), res.ptr, exp10);
  const auto copy = [&out](const char* from, int n) {
    std::memcpy(out, from, static_cast<std::size_t>(n));
    out += n;
  };
  const auto zeros = [&out](int n) {
    std::memset(out, '0', static_cast<std::size_t>(n));
    out += n;
  };
  const int kk = exp10 + 1;  // position of the decimal point
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    copy(digits, length);
    zeros(k);
    copy(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    copy(digits, kk);
    *out++ = '.';
    copy(digits + kk, length - kk);
  } else if (kk > -5 && kk <= 0) {
    copy("0.", 2);
    zeros(-kk);
    copy(digits, length);
  } else {
    *out++ = digits[0];
    if (length > 1) {
      *out++ = '.';
      copy(digits + 1, length - 1);
    }
    *out++ = 'e';
    out = std::to_chars(out, out + 8, kk - 1).ptr;
  }
  return out;
}

std::string format_f64(double v) {
  char buf[kMaxF64Chars];
  return std::string(buf, format_f64_into(buf, v));
}

std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  char32_t cp;
  return decode_utf8_char(s, i, cp);
}

bool append_quoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::size_t i = find_json_special_byte(s);
  const std::size_t at = out.size();
  if (i == s.size()) {
    // Most keys and texts need no escape: the quotes and the text in one growth.
    out.resize(at + s.size() + 2);
    char* p = out.data() + at;
    p[0] = '"';
    s.copy(p + 1, s.size());
    p[s.size() + 1] = '"';
    return true;
  }
  // Written at a cursor: room for the text and a few escapes at once, more
  // only when the escapes need it.
  constexpr std::size_t kEscapeRoom = 32;
  constexpr std::size_t kLongestPiece = 7;  // an escape of six bytes and the closing quote
  out.resize(at + s.size() + 2 + kEscapeRoom);
  char* p = out.data() + at;
  char* end = out.data() + out.size();
  const auto room = [&](std::size_t n) {
    if (static_cast<std::size_t>(end - p) >= n) return;
    const std::size_t used = static_cast<std::size_t>(p - out.data());
    out.resize(std::max(out.size() * 2, used + n));
    p = out.data() + used;
    end = out.data() + out.size();
  };
  const auto put = [&p](const char* from, std::size_t n) {
    std::memcpy(p, from, n);
    p += n;
  };
  bool valid = true;
  *p++ = '"';
  put(s.data(), i);
  while (i < s.size()) {
    const std::size_t run = find_json_special_byte(s.substr(i));
    room(run + kLongestPiece);
    put(s.data() + i, run);
    i += run;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = utf8_char_length(s, i);
      if (n == 0) {
        put("\xEF\xBF\xBD", 3);
        valid = false;
        ++i;
      } else {
        put(s.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        put("\\\"", 2);
        break;
      case '\\':
        put("\\\\", 2);
        break;
      case '\b':
        put("\\b", 2);
        break;
      case '\f':
        put("\\f", 2);
        break;
      case '\n':
        put("\\n", 2);
        break;
      case '\r':
        put("\\r", 2);
        break;
      case '\t':
        put("\\t", 2);
        break;
      default:
        put("\\u00", 4);
        *p++ = hex[c >> 4];
        *p++ = hex[c & 0xF];
    }
    ++i;
  }
  room(1);
  *p++ = '"';
  out.resize(static_cast<std::size_t>(p - out.data()));
  return valid;
}

// Inline in this file: every value and key starts here.
inline void Writer::prefix() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (comma_) out_.push_back(',');
  // Values at the top level are written side by side.
  comma_ = depth_ != 0;
}

void Writer::open(char bracket) {
  prefix();
  out_.push_back(bracket);
  if (depth_ >= 64) deep_.push_back((outer_ >> 63) != 0);
  outer_ = (outer_ << 1) | (comma_ ? 1U : 0U);
  ++depth_;
  comma_ = false;
}

void Writer::close(char bracket) {
  out_.push_back(bracket);
  comma_ = (outer_ & 1U) != 0;
  outer_ >>= 1;
  --depth_;
  if (depth_ >= 64) {
    outer_ |= static_cast<std::uint64_t>(deep_.back()) << 63;
    deep_.pop_back();
  }
}

void Writer::null() {
  prefix();
  out_ += "null";
}

void Writer::boolean(bool v) {
  prefix();
  out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
  prefix();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
  prefix();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
  prefix();
  if (!std::isfinite(v)) {
    out_ += "0.0";
  } else if (floats_ == FloatForm::dumped) {
    out_ += nlohmann::json(v).dump();
  } else {
    char buf[kMaxF64Chars];
    out_.append(buf, format_f64_into(buf, v));
  }
}

void Writer::string(std::string_view v) {
  prefix();
  if (!append_quoted(out_, v)) replaced_invalid_utf8_ = true;
}

void Writer::raw(std::string_view json_text) {
  prefix();
  out_ += json_text;
}

void Writer::begin_object() {
  open('{');
}

void Writer::key(std::string_view name) {
  prefix();
  if (!append_quoted(out_, name)) replaced_invalid_utf8_ = true;
  out_.push_back(':');
  after_key_ = true;
}

void Writer::end_object() {
  close('}');
}

void Writer::begin_array() {
  open('[');
}

void Writer::end_array() {
  close(']');
}

namespace {

// The library serializer's compact text of `v`, written without building one
// (each costs an adapter and a 512-byte indent string). False when a string
// held invalid UTF-8 or the value is of a kind only the library writes: what
// replaces such bytes is the library's to decide.
bool append_compact_exact(std::string& out, const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::null:
      out += "null";
      return true;
    case Type::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case Type::number_integer:
    case Type::number_unsigned: {
      char buf[24];
      const auto res = v.type() == Type::number_unsigned ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                                         : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, static_cast<std::size_t>(res.ptr - buf));
      return true;
    }
    case Type::number_float: {
      const double x = v.get<double>();
      if (!std::isfinite(x)) {
        out += "null";
        return true;
      }
      append_dumped_f64(out, x);
      return true;
    }
    case Type::string:
      return append_quoted(out, v.get_ref<const std::string&>());
    // The containers are walked directly: the library's iterators switch on
    // the value's kind at every step.
    case Type::array: {
      out += '[';
      bool first = true;
      for (const nlohmann::json& element : v.get_ref<const nlohmann::json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_compact_exact(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        if (!append_quoted(out, key)) return false;
        out += ':';
        if (!append_compact_exact(out, member)) return false;
      }
      out += '}';
      return true;
    }
    default:
      return false;  // binary, discarded
  }
}

}  // namespace

std::string compact_json(const nlohmann::json& v) {
  std::string out;
  append_compact_json(out, v);
  return out;
}

std::string compact_json(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_compact_json(std::string& out, const nlohmann::json& v) {
  const std::size_t start = out.size();
  if (append_compact_exact(out, v)) return;
  // Rare (invalid UTF-8, binary): the library's public dump decides the text.
  out.resize(start);
  out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_compact_string(std::string& out, std::string_view s) {
  const std::size_t start = out.size();
  if (append_quoted(out, s)) return;
  out.resize(start);
  append_compact_json(out, nlohmann::json(s));
}

void append_dumped_f64(std::string& out, double v) {
  // The library's digits are not always the shortest ones (std::to_chars
  // writes "-0.0819924" where it writes "-0.08199239999999999"), so its dump
  // writes them: bodies keep the bytes they always had.
  out += nlohmann::json(v).dump();
}

void write_json(Writer& w, const nlohmann::json& v) {
  w.raw(compact_json(v));
}

void write_dumped_f64(Writer& w, std::optional<double> v) {
  if (!v || !std::isfinite(*v)) {
    w.null();
    return;
  }
  w.raw(nlohmann::json(*v).dump());
}

}  // namespace velmora::json
