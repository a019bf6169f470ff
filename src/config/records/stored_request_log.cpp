#include "config/records/stored_request_log.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/json/lexer.h"
#include "common/json/writer.h"
#include "common/utf8.h"
#include "config/records/request_log_members.h"

namespace velmora::config {
namespace {

using detail::kAttemptMembers;
using detail::kRequestLogMembers;

// The members the logs command fills in when a direct model request left all
// three empty.
constexpr bool names_model(std::string RequestLog::*member) {
  return member == &RequestLog::performance_model_id || member == &RequestLog::provider_name ||
         member == &RequestLog::model_name;
}
template <class P>
constexpr bool names_model(P) {
  return false;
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

  // `separator`, then a key's text of N bytes.
  template <std::size_t N>
  bool key(char separator, const char* text) {
    if (t_.size() - p_ < N + 1 || t_[p_] != separator || !same_bytes(t_.data() + p_ + 1, text, N)) return false;
    p_ += N + 1;
    return true;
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

// Whether the text at the cursor is a record of `Members` as the writer
// writes it; `named` is set when a member that names the model is not empty.
template <const auto& Members>
bool scan_record(Scan& scan, bool& named) {
  return detail::all_members<Members>([&](auto i) {
           constexpr std::size_t I = decltype(i)::value;
           constexpr const auto& m = std::get<I>(Members);
           using V = typename std::remove_cvref_t<decltype(m)>::value_type;
           if (!scan.key<m.key.size>(I == 0 ? '{' : ',', m.key.bytes)) return false;
           if constexpr (std::is_same_v<V, std::string>) {
             bool empty = false;
             if (!scan.text(&empty)) return false;
             if constexpr (names_model(m.pointer)) named = named || !empty;
             return true;
           } else if constexpr (std::is_same_v<V, std::uint16_t>) {
             return scan.unsigned_number(std::numeric_limits<std::uint16_t>::max());
           } else if constexpr (std::is_same_v<V, std::uint64_t>) {
             return scan.unsigned_number(std::numeric_limits<std::uint64_t>::max());
           } else if constexpr (std::is_same_v<V, std::optional<std::uint64_t>>) {
             return scan.optional_unsigned();
           } else if constexpr (std::is_same_v<V, bool>) {
             return scan.boolean();
           } else if constexpr (std::is_same_v<V, std::optional<double>>) {
             return scan.optional_float();
           } else {
             static_assert(std::is_same_v<V, std::vector<Attempt>>, "a member of a type the check does not know");
             if (!scan.literal("[")) return false;
             if (scan.literal("]")) return true;
             do {
               if (!scan_record<kAttemptMembers>(scan, named)) return false;
             } while (scan.literal(","));
             return scan.literal("]");
           }
         }) &&
         scan.literal("}");
}

}  // namespace

StoredLogShape inspect_stored_request_log(std::string_view text) {
  Scan scan(text);
  bool named = false;
  if (!scan_record<kRequestLogMembers>(scan, named) || !scan.done()) return {};
  return StoredLogShape{true, !named};
}

}  // namespace velmora::config
