#include "config/records/stored_request_log.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json_writer.h"
#include "common/utf8.h"

namespace velmora::config {
namespace {

enum class Kind { text, u16, u64, optional_u64, boolean, optional_f64, attempts };

struct Member {
  std::string_view key;
  Kind kind;
};

// RequestLog's members in the order write_json writes them.
constexpr Member kMembers[] = {
    {"performance_model_id", Kind::text},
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
    {"provider_name", Kind::text},
    {"model_name", Kind::text},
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

// A cursor that accepts only the writer's forms.
class Scan {
 public:
  explicit Scan(std::string_view text) : t_(text) {}

  bool done() const { return p_ == t_.size(); }

  bool literal(std::string_view s) {
    if (t_.compare(p_, s.size(), s) != 0) return false;
    p_ += s.size();
    return true;
  }

  // A string as append_quoted writes it; `empty` is set when it holds nothing.
  bool text(bool* empty = nullptr) {
    if (p_ >= t_.size() || t_[p_] != '"') return false;
    const std::size_t start = ++p_;
    while (p_ < t_.size()) {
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
    while (p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    if (p_ == start || (t_[start] == '0' && p_ - start > 1)) return false;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(t_.data() + start, t_.data() + p_, value);
    return ec == std::errc() && end == t_.data() + p_ && value <= max;
  }

  bool optional_unsigned() { return literal("null") || unsigned_number(std::numeric_limits<std::uint64_t>::max()); }

  bool boolean() { return literal("true") || literal("false"); }

  // null, or a finite number exactly as format_f64 writes it.
  bool optional_float() {
    if (literal("null")) return true;
    const std::size_t start = p_;
    while (p_ < t_.size() && std::string_view("0123456789.-+e").find(t_[p_]) != std::string_view::npos) ++p_;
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
  bool no_performance_model = false;
  bool no_provider = false;
  bool no_model = false;
  for (std::size_t i = 0; i < std::size(kMembers); ++i) {
    if (!scan.literal(heads[i])) return {};
    const std::string_view key = kMembers[i].key;
    bool ok = false;
    switch (kMembers[i].kind) {
      case Kind::text: {
        bool empty = false;
        ok = scan.text(&empty);
        if (key == "performance_model_id") no_performance_model = empty;
        if (key == "provider_name") no_provider = empty;
        if (key == "model_name") no_model = empty;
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
  return StoredLogShape{true, no_performance_model && no_provider && no_model};
}

}  // namespace velmora::config
