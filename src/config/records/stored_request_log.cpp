#include "config/records/stored_request_log.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/json_lexer.h"
#include "common/json_writer.h"
#include "common/utf8.h"

namespace velmora::config {
namespace {

// `name`: a text the logs command fills in when a direct model request left
// all three empty.
enum class Kind { text, name, u16, u64, optional_u64, boolean, optional_f64, attempts };

struct Member {
  std::string_view key;
  Kind kind;
};

// RequestLog's members in the order write_json writes them.
constexpr Member kMembers[] = {
    {"performance_model_id", Kind::name},
    {"performance_fingerprint", Kind::text},
    {"performance_context_tokens", Kind::u64},
    {"performance_requires_vision", Kind::boolean},
    {"first_content_ms", Kind::optional_u64},
    {"upstream_duration_ms", Kind::u64},
    {"attempts", Kind::attempts},
    {"id", Kind::text},
    {"created_at", Kind::text},
    {"agent", Kind::text},
    {"endpoint", Kind::text},
    {"requested_model", Kind::text},
    {"route_id", Kind::text},
    {"route_strategy", Kind::text},
    {"route_preference", Kind::text},
    {"provider_name", Kind::name},
    {"model_name", Kind::name},
    {"model_id", Kind::text},
    {"source", Kind::text},
    {"reason", Kind::text},
    {"streaming", Kind::boolean},
    {"status", Kind::text},
    {"status_code", Kind::u16},
    {"duration_ms", Kind::u64},
    {"first_byte_ms", Kind::optional_u64},
    {"input_tokens", Kind::optional_u64},
    {"output_tokens", Kind::optional_u64},
    {"cache_read_tokens", Kind::u64},
    {"cache_write_tokens", Kind::u64},
    {"estimated_cost", Kind::optional_f64},
    {"error", Kind::text},
};

// What comes before each member's value: `{"key":` for the first, `,"key":` after.
const std::vector<std::string>& member_heads() {
  static const std::vector<std::string> heads = [] {
    std::vector<std::string> out;
    for (const Member& m : kMembers) out.push_back((out.empty() ? "{\"" : ",\"") + std::string(m.key) + "\":");
    return out;
  }();
  return heads;
}

inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  // Word by word (the last word overlapping), inline: the member heads are short.
  if (n >= 8) {
    std::uint64_t x, y;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A plain decimal, [-]D.F or [-]0.ZF, that format_f64 writes exactly so: D
// without a leading zero, Z at most four zeros, F ending in a non-zero digit,
// and at most 15 significant digits. A decimal of 15 digits or fewer reads
// back from the nearest double unchanged, so no other of as few digits reads
// as that double: these digits are the shortest form the writer picks, and the
// writer lays such a value out just so. False says nothing: format_f64 decides.
bool written_as_it_reads(std::string_view s) {
  const auto digit = [&](std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; };
  std::size_t i = s.starts_with('-') ? 1 : 0;
  std::size_t significant = 0;
  if (s.substr(i).starts_with("0.")) {
    i += 2;
    std::size_t zeros = 0;
    while (i < s.size() && s[i] == '0') ++i, ++zeros;
    if (zeros > 4) return false;
  } else {
    if (!digit(i) || s[i] == '0') return false;
    while (digit(i)) ++i, ++significant;
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
  const std::size_t fraction = i;
  while (digit(i)) ++i, ++significant;
  return i == s.size() && i > fraction && s.back() != '0' && significant <= 15;
}

// A cursor that accepts only the writer's forms.
class Scan {
 public:
  explicit Scan(std::string_view text) : t_(text) {}

  bool done() const { return p_ == t_.size(); }

  bool literal(std::string_view s) {
    if (t_.size() - p_ < s.size() || !same_bytes(t_.data() + p_, s.data(), s.size())) return false;
    p_ += s.size();
    return true;
  }

  // A string as append_quoted writes it; `empty` is set when it holds nothing.
  bool text(bool* empty = nullptr) {
    json::lex::Cursor c = cursor();
    json::lex::StringToken token;
    if (!c.at('"') || c.string(token) != json::lex::Fault::none || (token.escaped && !writer_escapes(token.raw))) {
      return false;
    }
    if (empty != nullptr) *empty = token.raw.empty();
    advance(c);
    return true;
  }

  // An integer without sign, fraction or exponent, at most `max`.
  bool unsigned_number(std::uint64_t max) {
    json::lex::Cursor c = cursor();
    json::Number n;
    if (c.at('-') || c.number(n) != json::lex::Fault::none || n.type != json::Number::Type::positive || n.u > max) {
      return false;
    }
    advance(c);
    return true;
  }

  bool optional_unsigned() { return literal("null") || unsigned_number(std::numeric_limits<std::uint64_t>::max()); }

  bool boolean() { return literal("true") || literal("false"); }

  // null, or a finite number exactly as format_f64 writes it.
  bool optional_float() {
    if (literal("null")) return true;
    json::lex::Cursor c = cursor();
    json::Number n;
    if (c.number(n) != json::lex::Fault::none) return false;
    const std::string_view written = t_.substr(p_, static_cast<std::size_t>(c.p - t_.data()) - p_);
    advance(c);
    if (written_as_it_reads(written)) return true;
    const double value = n.type == json::Number::Type::floating   ? n.f
                         : n.type == json::Number::Type::positive ? static_cast<double>(n.u)
                                                                  : static_cast<double>(n.i);
    return json::format_f64(value) == written;
  }

  bool attempts() {
    if (!literal("[")) return false;
    if (literal("]")) return true;
    do {
      if (!literal("{\"provider\":") || !text() || !literal(",\"model\":") || !text() || !literal(",\"status\":") ||
          !unsigned_number(std::numeric_limits<std::uint16_t>::max()) || !literal(",\"duration_ms\":") ||
          !unsigned_number(std::numeric_limits<std::uint64_t>::max()) || !literal("}")) {
        return false;
      }
    } while (literal(","));
    return literal("]");
  }

 private:
  json::lex::Cursor cursor() const { return json::lex::Cursor{t_.data() + p_, t_.data() + t_.size()}; }
  void advance(const json::lex::Cursor& c) { p_ = static_cast<std::size_t>(c.p - t_.data()); }

  // Whether each escape of a string the lexer accepted is in the writer's
  // form: the short ones it uses, else \u00xx (lower-case) for a control
  // character without a short form.
  static bool writer_escapes(std::string_view raw) {
    for (std::size_t i = raw.find('\\'); i != std::string_view::npos; i = raw.find('\\', i)) {
      switch (raw[i + 1]) {
        case '"':
        case '\\':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          i += 2;
          continue;
        case 'u':
          break;
        default:
          return false;
      }
      // The lexer checked four hex digits.
      const std::string_view hex = raw.substr(i + 2, 4);
      if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1')) return false;
      const char low = hex[3];
      if (low >= 'A' && low <= 'F') return false;
      const int code = (hex[2] - '0') * 16 + hex_digit_value(low);
      if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
      i += 6;
    }
    return true;
  }

  std::string_view t_;
  std::size_t p_ = 0;
};

}  // namespace

StoredLogShape inspect_stored_request_log(std::string_view text) {
  const std::vector<std::string>& heads = member_heads();
  Scan scan(text);
  bool named = false;
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    if (!scan.literal(heads[i])) return {};
    bool ok = false;
    switch (kMembers[i].kind) {
      case Kind::text:
        ok = scan.text();
        break;
      case Kind::name: {
        bool empty = false;
        ok = scan.text(&empty);
        named = named || !empty;
        break;
      }
      case Kind::u16:
        ok = scan.unsigned_number(std::numeric_limits<std::uint16_t>::max());
        break;
      case Kind::u64:
        ok = scan.unsigned_number(std::numeric_limits<std::uint64_t>::max());
        break;
      case Kind::optional_u64:
        ok = scan.optional_unsigned();
        break;
      case Kind::boolean:
        ok = scan.boolean();
        break;
      case Kind::optional_f64:
        ok = scan.optional_float();
        break;
      case Kind::attempts:
        ok = scan.attempts();
        break;
    }
    if (!ok) return {};
  }
  if (!scan.literal("}") || !scan.done()) return {};
  return StoredLogShape{true, !named};
}

}  // namespace velmora::config
