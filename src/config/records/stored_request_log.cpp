#include "config/records/stored_request_log.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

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

// Where, from `p`, the first byte a string's scan must look at lies: a quote,
// a backslash, a control character or a non-ASCII byte (or the end). Eight
// bytes at a time over the plain text most members hold.
inline std::size_t skip_plain(std::string_view t, std::size_t p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // Subtracting n from every byte sets the high bit of each byte below n, and
  // of bytes after one that borrowed: among bytes below 0x80 the lowest set
  // high bit is the first byte below n. A byte equal to c is one of x ^ c below 1.
  const auto below = [](std::uint64_t x, std::uint64_t n) { return x - kOnes * n; };
  while (t.size() - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, t.data() + p, 8);
    const std::uint64_t special =
        (below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1) | w) & kHighs;
    if (special != 0) {
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(special) / 8;
      break;
    }
    p += 8;
  }
  while (p < t.size()) {
    const auto c = static_cast<unsigned char>(t[p]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++p;
  }
  return p;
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

bool float_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e';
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
    if (p_ >= t_.size() || t_[p_] != '"') return false;
    const std::size_t start = ++p_;
    while (p_ < t_.size()) {
      p_ = skip_plain(t_, p_);
      if (p_ == t_.size()) break;
      const auto c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        if (empty != nullptr) *empty = p_ == start;
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c >= 0x80) {
        char32_t cp;
        const std::size_t n = decode_utf8_char(t_, p_, cp);
        if (n == 0) return false;
        p_ += n;
      } else {
        ++p_;
      }
    }
    return false;
  }

  // Digits without a leading zero, at most `max`.
  bool unsigned_number(std::uint64_t max) {
    const std::size_t start = p_;
    std::uint64_t value = 0;
    while (p_ < t_.size() && static_cast<unsigned char>(t_[p_] - '0') <= 9) {
      value = value * 10 + static_cast<std::uint64_t>(t_[p_] - '0');
      ++p_;
    }
    const std::size_t digits = p_ - start;
    if (digits == 0 || (t_[start] == '0' && digits > 1)) return false;
    // Up to 19 digits cannot overflow; more may, and are read exactly.
    if (digits > 19) {
      const auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + p_, value);
      if (ec != std::errc() || end != t_.data() + p_) return false;
    }
    return value <= max;
  }

  bool optional_unsigned() { return literal("null") || unsigned_number(std::numeric_limits<std::uint64_t>::max()); }

  bool boolean() { return literal("true") || literal("false"); }

  // null, or a finite number exactly as format_f64 writes it.
  bool optional_float() {
    if (literal("null")) return true;
    const std::size_t start = p_;
    while (p_ < t_.size() && float_char(t_[p_])) ++p_;
    if (written_as_it_reads(t_.substr(start, p_ - start))) return true;
    double value = 0;
    const auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + p_, value);
    if (ec != std::errc() || end != t_.data() + p_ || !std::isfinite(value)) return false;
    return json::format_f64(value) == t_.substr(start, p_ - start);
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
  // One escape at p_, in the writer's form: the short ones it uses, else
  // \u00xx (lower-case) for a control character without a short form.
  bool escape() {
    if (p_ + 1 >= t_.size()) return false;
    switch (t_[p_ + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        p_ += 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (t_.compare(p_ + 2, 2, "00") != 0 || p_ + 6 > t_.size()) return false;
    const char high = t_[p_ + 4];
    const char low = t_[p_ + 5];
    if (high != '0' && high != '1') return false;
    int digit = 0;
    if (low >= '0' && low <= '9') {
      digit = low - '0';
    } else if (low >= 'a' && low <= 'f') {
      digit = low - 'a' + 10;
    } else {
      return false;
    }
    const int code = (high - '0') * 16 + digit;
    if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r') return false;
    p_ += 6;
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
