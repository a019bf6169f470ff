#include "gateway/usage/usage_event_facts.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "translation/request/json_access.h"

namespace velmora::gateway::detail {
namespace {

using translation::as_unsigned;
using translation::find_element;
using translation::find_member;
using translation::Json;

// ---- From a parsed value ------------------------------------------------------

CountFact count_fact(const Json* member) {
  return CountFact{member != nullptr, as_unsigned(member)};
}

TextFact text_fact(const Json* member) {
  if (member == nullptr) return TextFact::absent;
  return member->is_string() && !member->get_ref<const std::string&>().empty() ? TextFact::non_empty : TextFact::other;
}

UsageFacts usage_facts(const Json* usage) {
  UsageFacts u;
  if (usage == nullptr) return u;
  u.present = true;
  u.object = usage->is_object();
  if (!u.object) return u;
  u.prompt_tokens = count_fact(find_member(*usage, "prompt_tokens"));
  u.input_tokens = count_fact(find_member(*usage, "input_tokens"));
  u.completion_tokens = count_fact(find_member(*usage, "completion_tokens"));
  u.output_tokens = count_fact(find_member(*usage, "output_tokens"));
  u.prompt_cached = count_fact(find_member(find_member(*usage, "prompt_tokens_details"), "cached_tokens"));
  u.input_cached = count_fact(find_member(find_member(*usage, "input_tokens_details"), "cached_tokens"));
  u.cache_read_input_tokens = count_fact(find_member(*usage, "cache_read_input_tokens"));
  u.cache_creation_input_tokens = count_fact(find_member(*usage, "cache_creation_input_tokens"));
  return u;
}

// ---- From the text --------------------------------------------------------------

constexpr int kMaxDepth = static_cast<int>(translation::kMaxJsonNesting);

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One pass of recursive descent over the event's text. Every method that
// reads a value starts at its first byte and returns false when the text is
// no JSON document (or when `unsure_` was set: the caller checks that first).
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  ScanOutcome run(EventFacts& out) {
    // The reader skips one byte-order mark at the very start.
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB || static_cast<unsigned char>(p_[2]) != 0xBF) {
        return ScanOutcome::invalid;
      }
      p_ += 3;
    }
    ws();
    bool ok = at('{') ? top_object(out) : skip_value(0);
    if (unsure_) return ScanOutcome::unsure;
    if (ok) {
      ws();
      ok = p_ == end_;
    }
    if (!ok) return ScanOutcome::invalid;
    return ScanOutcome::facts;
  }

 private:
  struct Text {
    std::string_view raw;  // between the quotes, escapes not decoded
    bool escaped = false;
  };

  bool at(char c) const { return p_ < end_ && *p_ == c; }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool give_up() {
    unsure_ = true;
    return false;
  }

  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = hex_value(p_[i]);
      if (v < 0) return false;
      out = out * 16 + static_cast<unsigned>(v);
    }
    p_ += 4;
    return true;
  }

  bool escape() {  // after the backslash
    if (p_ >= end_) return false;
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
  bool utf8_char() {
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

  bool string(Text& out) {  // at the opening quote
    ++p_;
    const char* start = p_;
    out.escaped = false;
    while (p_ < end_) {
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

  // A number; a count goes to `fact` when given.
  bool number(CountFact* fact) {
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
          if (fact != nullptr) fact->count = magnitude;
          return true;
        }
        if (magnitude <= (std::uint64_t{1} << 63)) {
          if (fact != nullptr && magnitude == 0) fact->count = 0;  // "-0" is the integer 0
          return true;
        }
      }
    }
    // A float must be finite; where the reader's own rounding decides, let it.
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, p_, value);
    if (ec == std::errc::result_out_of_range) return give_up();
    return ec == std::errc() && ptr == p_ && std::isfinite(value);
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Reads an object, handing each key to on_key(key, depth), which must read
  // the value. Keys the caller inspects must not be escaped (give up then).
  template <class OnKey>
  bool object(int depth, OnKey&& on_key) {  // at '{'
    if (++depth > kMaxDepth) return false;
    ++p_;
    ws();
    if (at('}')) {
      ++p_;
      return true;
    }
    for (;;) {
      ws();
      if (!at('"')) return false;
      Text key;
      if (!string(key)) return false;
      ws();
      if (!at(':')) return false;
      ++p_;
      ws();
      if (!on_key(key, depth)) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at('}')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  template <class OnElement>
  bool array(int depth, OnElement&& on_element) {  // at '['
    if (++depth > kMaxDepth) return false;
    ++p_;
    ws();
    if (at(']')) {
      ++p_;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      ws();
      if (!on_element(i, depth)) return false;
      ws();
      if (at(',')) {
        ++p_;
        continue;
      }
      if (at(']')) {
        ++p_;
        return true;
      }
      return false;
    }
  }

  bool skip_value(int depth) {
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

  // A member whose name we compare: an escaped name could spell any of them.
  bool plain(const Text& key) { return !key.escaped || give_up(); }

  bool text_fact(TextFact& out, bool& non_empty, int depth) {
    if (!at('"')) {
      out = TextFact::other;
      non_empty = false;
      return skip_value(depth);
    }
    Text t;
    if (!string(t)) return false;
    non_empty = !t.raw.empty();
    out = non_empty ? TextFact::non_empty : TextFact::other;
    return true;
  }

  bool count(CountFact& fact, int depth) {
    fact = CountFact{true, std::nullopt};
    if (p_ < end_ && (*p_ == '-' || is_digit(*p_))) return number(&fact);
    return skip_value(depth);
  }

  // An exact text to compare with constants (an escaped one: give up).
  bool compared_text(std::string& out, bool& is_string, int depth) {
    out.clear();
    is_string = at('"');
    if (!is_string) return skip_value(depth);
    Text t;
    if (!string(t)) return false;
    if (t.escaped) return give_up();
    out.assign(t.raw);
    return true;
  }

  bool usage(UsageFacts& u, int depth) {
    u = UsageFacts{};
    u.present = true;
    if (!at('{')) return skip_value(depth);
    u.object = true;
    return object(depth, [&](const Text& key, int d) {
      if (!plain(key)) return false;
      const std::string_view k = key.raw;
      if (k == "prompt_tokens") return count(u.prompt_tokens, d);
      if (k == "input_tokens") return count(u.input_tokens, d);
      if (k == "completion_tokens") return count(u.completion_tokens, d);
      if (k == "output_tokens") return count(u.output_tokens, d);
      if (k == "cache_read_input_tokens") return count(u.cache_read_input_tokens, d);
      if (k == "cache_creation_input_tokens") return count(u.cache_creation_input_tokens, d);
      if (k == "prompt_tokens_details" || k == "input_tokens_details") {
        CountFact& cached = k == "prompt_tokens_details" ? u.prompt_cached : u.input_cached;
        cached = CountFact{};
        if (!at('{')) return skip_value(d);
        return object(d, [&](const Text& inner, int d2) {
          if (!plain(inner)) return false;
          if (inner.raw == "cached_tokens") return count(cached, d2);
          return skip_value(d2);
        });
      }
      return skip_value(d);
    });
  }

  bool choice(EventFacts& out, std::size_t index, int depth) {
    if (!at('{')) return skip_value(depth);
    bool finished = false;
    CountFact choice_index;
    const bool ok = object(depth, [&](const Text& key, int d) {
      if (!plain(key)) return false;
      if (key.raw == "finish_reason") {
        TextFact unused;
        return text_fact(unused, finished, d);
      }
      if (key.raw == "index") return count(choice_index, d);
      if (key.raw == "delta" && index == 0) {
        out.first_delta_content = false;
        out.first_delta_tool_calls = false;
        if (!at('{')) return skip_value(d);
        return object(d, [&](const Text& inner, int d2) {
          if (!plain(inner)) return false;
          if (inner.raw == "content") {
            TextFact unused;
            return text_fact(unused, out.first_delta_content, d2);
          }
          if (inner.raw == "tool_calls") {
            out.first_delta_tool_calls = false;
            if (!at('[')) return skip_value(d2);
            std::size_t elements = 0;
            const bool read = array(d2, [&](std::size_t, int d3) {
              ++elements;
              return skip_value(d3);
            });
            out.first_delta_tool_calls = elements > 0;
            return read;
          }
          return skip_value(d2);
        });
      }
      return skip_value(d);
    });
    if (ok && finished) out.finished_indexes.push_back(choice_index.count.value_or(0));
    return ok;
  }

  bool top_object(EventFacts& out) {
    return object(0, [&](const Text& key, int d) {
      if (!plain(key)) return false;
      const std::string_view k = key.raw;
      if (k == "type") {
        bool is_string = false;
        return compared_text(out.type, is_string, d);
      }
      if (k == "error") {
        out.error = !at('n');
        return skip_value(d);
      }
      if (k == "choices") {
        out.choices_array = at('[');
        out.first_delta_content = out.first_delta_tool_calls = false;
        out.finished_indexes.clear();
        if (!out.choices_array) return skip_value(d);
        return array(d, [&](std::size_t i, int d2) { return choice(out, i, d2); });
      }
      if (k == "delta") {
        out.delta_text = out.delta_partial_json = TextFact::absent;
        out.delta_text_member = false;
        if (at('"')) {
          TextFact unused;
          return text_fact(unused, out.delta_text_member, d);
        }
        if (!at('{')) return skip_value(d);
        return object(d, [&](const Text& inner, int d2) {
          if (!plain(inner)) return false;
          bool unused = false;
          if (inner.raw == "text") return text_fact(out.delta_text, unused, d2);
          if (inner.raw == "partial_json") return text_fact(out.delta_partial_json, unused, d2);
          return skip_value(d2);
        });
      }
      if (k == "response" || k == "message") {
        const bool response = k == "response";
        UsageFacts& u = response ? out.response_usage : out.message_usage;
        u = UsageFacts{};
        if (response) out.response_failed = false;
        if (!at('{')) return skip_value(d);
        return object(d, [&](const Text& inner, int d2) {
          if (!plain(inner)) return false;
          if (inner.raw == "usage") return usage(u, d2);
          if (response && inner.raw == "status") {
            std::string status;
            bool is_string = false;
            if (!compared_text(status, is_string, d2)) return false;
            out.response_failed = is_string && status == "failed";
            return true;
          }
          return skip_value(d2);
        });
      }
      if (k == "usage") return usage(out.usage, d);
      return skip_value(d);
    });
  }

  const char* p_;
  const char* const end_;
  bool unsure_ = false;
};

}  // namespace

EventFacts event_facts(const nlohmann::json& value) {
  EventFacts f;
  if (!value.is_object()) return f;
  if (const Json* type = find_member(value, "type"); type != nullptr && type->is_string()) {
    f.type = type->get<std::string>();
  }
  const Json* error = find_member(value, "error");
  f.error = error != nullptr && !error->is_null();
  const Json* response = find_member(value, "response");
  f.response_failed = translation::is_text(find_member(response, "status"), "failed");

  if (const Json* choices = find_member(value, "choices"); choices != nullptr && choices->is_array()) {
    f.choices_array = true;
    const Json* delta = find_member(find_element(choices, 0), "delta");
    f.first_delta_content = text_fact(find_member(delta, "content")) == TextFact::non_empty;
    const Json* calls = find_member(delta, "tool_calls");
    f.first_delta_tool_calls = calls != nullptr && calls->is_array() && !calls->empty();
    for (const Json& choice : *choices) {
      if (text_fact(find_member(choice, "finish_reason")) != TextFact::non_empty) continue;
      f.finished_indexes.push_back(as_unsigned(find_member(choice, "index")).value_or(0));
    }
  }

  const Json* delta = find_member(value, "delta");
  f.delta_text_member = text_fact(delta) == TextFact::non_empty;
  f.delta_text = text_fact(find_member(delta, "text"));
  f.delta_partial_json = text_fact(find_member(delta, "partial_json"));

  f.usage = usage_facts(find_member(value, "usage"));
  f.message_usage = usage_facts(find_member(find_member(value, "message"), "usage"));
  f.response_usage = usage_facts(find_member(response, "usage"));
  return f;
}

ScanOutcome scan_event_facts(std::string_view text, EventFacts& out) {
  out = EventFacts{};
  return Scanner(text).run(out);
}

}  // namespace velmora::gateway::detail
