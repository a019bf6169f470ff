#include "gateway/usage/usage_event_facts.h"

#include "common/json_reader.h"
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

// Reads the facts with the shared tokenizer, which takes exactly the texts
// parse_json_document takes: the members the tracker looks at are read, every
// other value is skipped without being built. A repeated member counts by its
// last value, as in a parsed value.
class TextFacts {
 public:
  explicit TextFacts(std::string_view text) : src_(text) {}

  Status read(EventFacts& out) {
    ASSIGN_OR_RETURN(json::Kind kind, src_.peek());
    RETURN_IF_ERROR(kind == json::Kind::object ? top_object(out) : src_.skip_value());
    return src_.finish();
  }

 private:
  // Hands each key of the object at hand to on_key, which must read its value.
  template <class OnKey>
  Status members(OnKey&& on_key) {
    RETURN_IF_ERROR(src_.begin_object());
    for (;;) {
      ASSIGN_OR_RETURN(std::optional<std::string> key, src_.next_key());
      if (!key) return ok_status();
      RETURN_IF_ERROR(on_key(std::string_view(*key)));
    }
  }

  Result<bool> is(json::Kind expected) {
    ASSIGN_OR_RETURN(json::Kind kind, src_.peek());
    return kind == expected;
  }

  Status text_fact(TextFact& out, bool& non_empty) {
    ASSIGN_OR_RETURN(bool is_string, is(json::Kind::string));
    if (!is_string) {
      out = TextFact::other;
      non_empty = false;
      return src_.skip_value();
    }
    ASSIGN_OR_RETURN(std::string text, src_.read_string());
    non_empty = !text.empty();
    out = non_empty ? TextFact::non_empty : TextFact::other;
    return ok_status();
  }

  Status count(CountFact& fact) {
    fact = CountFact{true, std::nullopt};
    ASSIGN_OR_RETURN(bool is_number, is(json::Kind::number));
    if (!is_number) return src_.skip_value();
    ASSIGN_OR_RETURN(json::Number n, src_.read_number());
    // "-0" is the integer 0; a fraction or a number past 64 bits is no count.
    if (n.type == json::Number::Type::positive) fact.count = n.u;
    if (n.type == json::Number::Type::negative && n.i == 0) fact.count = 0;
    return ok_status();
  }

  Status usage(UsageFacts& u) {
    u = UsageFacts{};
    u.present = true;
    ASSIGN_OR_RETURN(u.object, is(json::Kind::object));
    if (!u.object) return src_.skip_value();
    return members([&](std::string_view k) -> Status {
      if (k == "prompt_tokens") return count(u.prompt_tokens);
      if (k == "input_tokens") return count(u.input_tokens);
      if (k == "completion_tokens") return count(u.completion_tokens);
      if (k == "output_tokens") return count(u.output_tokens);
      if (k == "cache_read_input_tokens") return count(u.cache_read_input_tokens);
      if (k == "cache_creation_input_tokens") return count(u.cache_creation_input_tokens);
      if (k != "prompt_tokens_details" && k != "input_tokens_details") return src_.skip_value();
      CountFact& cached = k == "prompt_tokens_details" ? u.prompt_cached : u.input_cached;
      cached = CountFact{};
      ASSIGN_OR_RETURN(bool object, is(json::Kind::object));
      if (!object) return src_.skip_value();
      return members(
          [&](std::string_view inner) { return inner == "cached_tokens" ? count(cached) : src_.skip_value(); });
    });
  }

  Status first_delta(EventFacts& out) {
    out.first_delta_content = false;
    out.first_delta_tool_calls = false;
    ASSIGN_OR_RETURN(bool object, is(json::Kind::object));
    if (!object) return src_.skip_value();
    return members([&](std::string_view k) -> Status {
      if (k == "content") {
        TextFact unused;
        return text_fact(unused, out.first_delta_content);
      }
      if (k != "tool_calls") return src_.skip_value();
      out.first_delta_tool_calls = false;
      ASSIGN_OR_RETURN(bool array, is(json::Kind::array));
      if (!array) return src_.skip_value();
      RETURN_IF_ERROR(src_.begin_array());
      for (;;) {
        ASSIGN_OR_RETURN(bool more, src_.next_element());
        if (!more) return ok_status();
        out.first_delta_tool_calls = true;
        RETURN_IF_ERROR(src_.skip_value());
      }
    });
  }

  Status choice(EventFacts& out, std::size_t index) {
    ASSIGN_OR_RETURN(bool object, is(json::Kind::object));
    if (!object) return src_.skip_value();
    bool finished = false;
    CountFact choice_index;
    RETURN_IF_ERROR(members([&](std::string_view k) -> Status {
      if (k == "finish_reason") {
        TextFact unused;
        return text_fact(unused, finished);
      }
      if (k == "index") return count(choice_index);
      if (k == "delta" && index == 0) return first_delta(out);
      return src_.skip_value();
    }));
    if (finished) out.finished_indexes.push_back(choice_index.count.value_or(0));
    return ok_status();
  }

  Status choices(EventFacts& out) {
    out.first_delta_content = out.first_delta_tool_calls = false;
    out.finished_indexes.clear();
    ASSIGN_OR_RETURN(out.choices_array, is(json::Kind::array));
    if (!out.choices_array) return src_.skip_value();
    RETURN_IF_ERROR(src_.begin_array());
    for (std::size_t i = 0;; ++i) {
      ASSIGN_OR_RETURN(bool more, src_.next_element());
      if (!more) return ok_status();
      RETURN_IF_ERROR(choice(out, i));
    }
  }

  Status delta(EventFacts& out) {
    out.delta_text = out.delta_partial_json = TextFact::absent;
    out.delta_text_member = false;
    ASSIGN_OR_RETURN(json::Kind kind, src_.peek());
    if (kind == json::Kind::string) {
      TextFact unused;
      return text_fact(unused, out.delta_text_member);
    }
    if (kind != json::Kind::object) return src_.skip_value();
    return members([&](std::string_view k) {
      bool unused = false;
      if (k == "text") return text_fact(out.delta_text, unused);
      if (k == "partial_json") return text_fact(out.delta_partial_json, unused);
      return src_.skip_value();
    });
  }

  // The member "response" (with a status) or "message": where a usage may sit.
  Status holder(EventFacts& out, bool response) {
    UsageFacts& u = response ? out.response_usage : out.message_usage;
    u = UsageFacts{};
    if (response) out.response_failed = false;
    ASSIGN_OR_RETURN(bool object, is(json::Kind::object));
    if (!object) return src_.skip_value();
    return members([&](std::string_view k) -> Status {
      if (k == "usage") return usage(u);
      if (!response || k != "status") return src_.skip_value();
      ASSIGN_OR_RETURN(bool is_string, is(json::Kind::string));
      out.response_failed = false;
      if (!is_string) return src_.skip_value();
      ASSIGN_OR_RETURN(std::string status, src_.read_string());
      out.response_failed = status == "failed";
      return ok_status();
    });
  }

  Status top_object(EventFacts& out) {
    return members([&](std::string_view k) -> Status {
      if (k == "type") {
        out.type.clear();
        ASSIGN_OR_RETURN(bool is_string, is(json::Kind::string));
        if (!is_string) return src_.skip_value();
        ASSIGN_OR_RETURN(out.type, src_.read_string());
        return ok_status();
      }
      if (k == "error") {
        ASSIGN_OR_RETURN(bool null, is(json::Kind::null));
        out.error = !null;
        return src_.skip_value();
      }
      if (k == "choices") return choices(out);
      if (k == "delta") return delta(out);
      if (k == "response") return holder(out, true);
      if (k == "message") return holder(out, false);
      if (k == "usage") return usage(out.usage);
      return src_.skip_value();
    });
  }

  json::TextSource src_;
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
  // The parser skips one byte-order mark at the very start.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return TextFacts(text).read(out).ok() ? ScanOutcome::facts : ScanOutcome::invalid;
}

}  // namespace velmora::gateway::detail
