#include "gateway/usage/usage_event_facts.h"

#include "common/json_lexer.h"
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

namespace lex = json::lex;

constexpr int kMaxDepth = static_cast<int>(json::kMaxDepth);

// One pass of recursive descent over the event's text, on the shared lexer.
// Every method that reads a value starts at its first byte and returns false
// when the text is no JSON document.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : in_{text.data(), text.data() + text.size()} {}

  ScanOutcome run(EventFacts& out) {
    // The parser skips one byte-order mark at the very start.
    if (in_.end - in_.p >= 1 && static_cast<unsigned char>(*in_.p) == 0xEF) {
      if (in_.end - in_.p < 3 || static_cast<unsigned char>(in_.p[1]) != 0xBB ||
          static_cast<unsigned char>(in_.p[2]) != 0xBF) {
        return ScanOutcome::invalid;
      }
      in_.p += 3;
    }
    in_.skip_ws();
    bool ok = at('{') ? top_object(out) : skip_value(0);
    if (ok) {
      in_.skip_ws();
      ok = in_.p == in_.end;
    }
    return ok ? ScanOutcome::facts : ScanOutcome::invalid;
  }

 private:
  using Text = lex::StringToken;

  bool at(char c) const { return in_.at(c); }
  void ws() { in_.skip_ws(); }
  bool string(Text& out) { return in_.string(out) == lex::Fault::none; }

  // A key's name as the parser stores it. An escaped one is decoded into the
  // scanner's scratch: compare it before reading the member's value.
  std::string_view name(const Text& key) { return lex::unescaped(key, scratch_); }

  // A number; a count goes to `fact` when given.
  bool number(CountFact* fact) {
    json::Number n;
    if (in_.number(n) != lex::Fault::none) return false;
    if (fact != nullptr) {
      if (n.type == json::Number::Type::positive) {
        fact->count = n.u;
      } else if (n.type == json::Number::Type::negative && n.i == 0) {
        fact->count = 0;  // "-0" is the integer 0
      }
    }
    return true;
  }

  bool literal(std::string_view word) { return in_.literal(word) == lex::Fault::none; }

  // Reads an object, handing each key to on_key(key, depth), which must read
  // the value.
  template <class OnKey>
  bool object(int depth, OnKey&& on_key) {  // at '{'
    if (++depth > kMaxDepth) return false;
    ++in_.p;
    ws();
    if (at('}')) {
      ++in_.p;
      return true;
    }
    for (;;) {
      ws();
      if (!at('"')) return false;
      Text key;
      if (!string(key)) return false;
      ws();
      if (!at(':')) return false;
      ++in_.p;
      ws();
      if (!on_key(key, depth)) return false;
      ws();
      if (at(',')) {
        ++in_.p;
        continue;
      }
      if (at('}')) {
        ++in_.p;
        return true;
      }
      return false;
    }
  }

  template <class OnElement>
  bool array(int depth, OnElement&& on_element) {  // at '['
    if (++depth > kMaxDepth) return false;
    ++in_.p;
    ws();
    if (at(']')) {
      ++in_.p;
      return true;
    }
    for (std::size_t i = 0;; ++i) {
      ws();
      if (!on_element(i, depth)) return false;
      ws();
      if (at(',')) {
        ++in_.p;
        continue;
      }
      if (at(']')) {
        ++in_.p;
        return true;
      }
      return false;
    }
  }

  bool skip_value(int depth) {
    if (in_.p >= in_.end) return false;
    switch (*in_.p) {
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
    if (in_.p < in_.end && (*in_.p == '-' || lex::is_digit(*in_.p))) return number(&fact);
    return skip_value(depth);
  }

  // An exact text to compare with constants, decoded.
  bool compared_text(std::string& out, bool& is_string, int depth) {
    out.clear();
    is_string = at('"');
    if (!is_string) return skip_value(depth);
    Text t;
    if (!string(t)) return false;
    if (t.escaped) {
      lex::append_unescaped(out, t.raw);
    } else {
      out.assign(t.raw);
    }
    return true;
  }

  bool usage(UsageFacts& u, int depth) {
    u = UsageFacts{};
    u.present = true;
    if (!at('{')) return skip_value(depth);
    u.object = true;
    return object(depth, [&](const Text& key, int d) {
      const std::string_view k = name(key);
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
          if (name(inner) == "cached_tokens") return count(cached, d2);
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
      const std::string_view k = name(key);
      if (k == "finish_reason") {
        TextFact unused;
        return text_fact(unused, finished, d);
      }
      if (k == "index") return count(choice_index, d);
      if (k == "delta" && index == 0) {
        out.first_delta_content = false;
        out.first_delta_tool_calls = false;
        if (!at('{')) return skip_value(d);
        return object(d, [&](const Text& inner, int d2) {
          const std::string_view k2 = name(inner);
          if (k2 == "content") {
            TextFact unused;
            return text_fact(unused, out.first_delta_content, d2);
          }
          if (k2 == "tool_calls") {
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
      const std::string_view k = name(key);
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
          const std::string_view k2 = name(inner);
          bool unused = false;
          if (k2 == "text") return text_fact(out.delta_text, unused, d2);
          if (k2 == "partial_json") return text_fact(out.delta_partial_json, unused, d2);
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
          const std::string_view k2 = name(inner);
          if (k2 == "usage") return usage(u, d2);
          if (response && k2 == "status") {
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

  lex::Cursor in_;
  std::string scratch_;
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
