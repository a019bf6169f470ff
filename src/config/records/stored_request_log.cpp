#include "config/records/stored_request_log.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/json_lexer.h"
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
    json::lex::Cursor c = cursor();
    json::lex::StringToken token;
    if (c.string(token) != json::lex::Fault::none || (token.escaped && !writer_escapes(token.raw))) return false;
    if (empty != nullptr) *empty = token.raw.empty();
    advance(c);
    return true;
  }

  // An integer without sign, fraction or exponent, at most `max`.
  bool unsigned_number(std::uint64_t max) {
    json::lex::Cursor c = cursor();
    json::Number n;
    if (c.number(n) != json::lex::Fault::none || n.type != json::Number::Type::positive || n.u > max) return false;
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
    const double value = n.type == json::Number::Type::floating   ? n.f
                         : n.type == json::Number::Type::positive ? static_cast<double>(n.u)
                                                                  : static_cast<double>(n.i);
    const std::string_view written = t_.substr(p_, static_cast<std::size_t>(c.p - t_.data()) - p_);
    advance(c);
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
