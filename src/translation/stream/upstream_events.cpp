/*
 * Turns one upstream event into an UpstreamEvent along two paths that must give equal results:
 * read_upstream_event walks a parsed value, and scan_upstream_event fills the same fields in one
 * pass over the text, through EventScanner and the scan helpers. The scan stores members as they
 * arrive, so a repeated object key first clears what its earlier copy left, matching a parsed
 * object that keeps the last copy. A scan that stops early yields no event, not a partly filled
 * one. A new field needs the same default and the same wrong-type behaviour on both paths.
 */
#include "translation/stream/upstream_events.h"

#include "common/json/access.h"
#include "common/json/scan.h"
#include "common/json/writer.h"

namespace velmora::translation {
namespace {

// ---- From a parsed value ------------------------------------------------------

std::string text_of(const Json* value) {
  return std::string(text_or_empty(value));
}

// Keeps an empty text apart from no text: "" gives an optional holding an empty string, while
// null, a number or a missing member gives nullopt.
std::optional<std::string> text_if_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A null member still counts as present: {"text":null} gives present with no text, {} gives
// neither.
TextMember text_member_of(const Json* value) {
  return TextMember{value != nullptr, text_if_text(value)};
}

ChatChoice read_choice(const Json& value) {
  ChatChoice choice;
  choice.index = as_unsigned(find_member(&value, "index"));
  // A missing delta is passed on as a null pointer, so content, refusal and tool_calls then keep
  // their defaults.
  const Json* delta = find_member(&value, "delta");
  choice.content = text_if_text(find_member(delta, "content"));
  choice.refusal = text_if_text(find_member(delta, "refusal"));
  if (const Json* calls = as_array(find_member(delta, "tool_calls"))) {
    for (const Json& call : *calls) {
      const Json* function = find_member(&call, "function");
      // Every array element adds an entry, even one that is not an object.
      // {"function":{"arguments":"{"}} becomes index 0, empty id and name, and arguments "{".
      choice.tool_calls.push_back({as_unsigned(find_member(&call, "index")).value_or(0),
                                   text_of(find_member(&call, "id")), text_of(find_member(function, "name")),
                                   text_of(find_member(function, "arguments"))});
    }
  }
  choice.finish_reason = text_if_text(find_member(&value, "finish_reason"));
  return choice;
}

// ---- From the text --------------------------------------------------------------

using Text = JsonScanner::Text;

// Wraps JsonScanner so that a value of the wrong type is skipped and reads as absent, as in the
// value readers. False from a method or key callback ends the scan and drops the event, so a
// callback must consume exactly one value and pass its result on.
class EventScanner {
 public:
  explicit EventScanner(std::string_view text) : s_(text) {}

  // Reads the top-level object with `on_key`; false unless the whole text is one
  // object read exactly.
  template <class OnKey>
  bool run(OnKey&& on_key) {
    if (!s_.begin() || !s_.at('{')) return false;
    return s_.object(0, [&](const Text& key, int d) { return on_key(s_.name(key), d); }) && s_.finish();
  }

  bool text(std::string& out, int depth) {
    // Cleared before the type is looked at: in {"id":"a","id":7} the second id must leave an empty
    // text, not "a".
    out.clear();
    if (!s_.at('"')) return s_.skip_value(depth);
    Text t;
    if (!s_.string(t)) return false;
    assign_text(out, t);
    return true;
  }

  bool optional_text(std::optional<std::string>& out, int depth) {
    out.reset();
    if (!s_.at('"')) return s_.skip_value(depth);
    Text t;
    if (!s_.string(t)) return false;
    // emplace engages the optional even for "", which keeps the distinction text_if_text makes.
    assign_text(out.emplace(), t);
    return true;
  }

  bool text_member(TextMember& out, int depth) {
    // Set before the value is read, since null counts as present. Nothing here sets it back, so
    // the caller resets the member when a new delta begins.
    out.present = true;
    return optional_text(out.text, depth);
  }

  // Reads an object member by member; any other value is skipped.
  template <class OnKey>
  bool members(int depth, OnKey&& on_key) {
    // For a non-object the callback never runs, so the fields stay as the caller left them;
    // callers clear them first.
    if (!s_.at('{')) return s_.skip_value(depth);
    return s_.object(depth, [&](const Text& key, int d) { return on_key(s_.name(key), d); });
  }

  // Anything but null, which reads as absent.
  bool not_null(int depth, bool& out) {
    // Only null starts with n among JSON values, so one character decides; it must be tested
    // before skip_value moves past it.
    out = !s_.at('n');
    return s_.skip_value(depth);
  }

  // Shares the one read position: calls through this reference and through the wrapper advance the
  // same text.
  JsonScanner& scanner() { return s_; }

 private:
  // A string token's text, decoded when escaped.
  static void assign_text(std::string& out, const Text& t) {
    if (t.escaped) {
      json::lex::append_unescaped(out, t.raw);
    } else {
      out.assign(t.raw);
    }
  }

  JsonScanner s_;
};

bool scan_tool_call(EventScanner& e, ChatToolCallDelta& call, int depth) {
  JsonScanner& s = e.scanner();
  return e.members(depth, [&](std::string_view k, int d) {
    if (k == "index") {
      ScannedCount index;
      if (!s.count(index, d)) return false;
      // Falls back to 0 as read_choice does, which also overwrites the index of an earlier
      // duplicate.
      call.index = index.count.value_or(0);
      return true;
    }
    if (k == "id") return e.text(call.id, d);
    if (k == "function") {
      // A second "function" replaces the first as a whole: a name from the first must not join
      // arguments from the second.
      call.name.clear();
      call.arguments.clear();
      return e.members(d, [&](std::string_view inner, int d2) {
        if (inner == "name") return e.text(call.name, d2);
        if (inner == "arguments") return e.text(call.arguments, d2);
        return s.skip_value(d2);
      });
    }
    return s.skip_value(d);
  });
}

bool scan_choice(EventScanner& e, ChatChoice& choice, int depth) {
  JsonScanner& s = e.scanner();
  return e.members(depth, [&](std::string_view k, int d) {
    if (k == "index") {
      ScannedCount index;
      if (!s.count(index, d)) return false;
      // Unlike a tool call's index, one that is no count stays empty here instead of becoming 0.
      choice.index = index.count;
      return true;
    }
    if (k == "finish_reason") return e.optional_text(choice.finish_reason, d);
    if (k == "delta") {
      choice.content.reset();
      choice.refusal.reset();
      choice.tool_calls.clear();
      return e.members(d, [&](std::string_view inner, int d2) {
        if (inner == "content") return e.optional_text(choice.content, d2);
        if (inner == "refusal") return e.optional_text(choice.refusal, d2);
        if (inner == "tool_calls") {
          // Needed besides the clear above, for "tool_calls" repeated inside one delta; without it
          // the second array would be appended to the first.
          choice.tool_calls.clear();
          if (!s.at('[')) return s.skip_value(d2);
          return s.array(d2, [&](std::size_t, int d3) {
            // Appended before its value is read, so [null,{"index":1}] gives two entries. The
            // reference from back() is used only until the next element, whose append may move the
            // vector's storage.
            choice.tool_calls.emplace_back();
            return scan_tool_call(e, choice.tool_calls.back(), d3);
          });
        }
        return s.skip_value(d2);
      });
    }
    return s.skip_value(d);
  });
}

}  // namespace

std::string output_index_text(const Json* value) {
  if (value == nullptr) return "null";
  // Shortcut for the usual case, giving the same digits as the JSON writer. Other values keep
  // their JSON form: -1 gives "-1", and a text keeps its quotes.
  if (value->is_number_unsigned()) return std::to_string(value->get<std::uint64_t>());
  return json::compact_json(*value);
}

UpstreamEvent read_upstream_event(const Json& event, ApiFormat upstream) {
  UpstreamEvent e;
  // {"type":null} counts as missing, so the frame's name is used; {"type":5} does not, and leaves
  // an empty type.
  if (const Json* type = find_member(&event, "type"); type != nullptr && !type->is_null()) {
    e.type = text_of(type);
    e.type_missing = false;
  }
  e.usage = usage_members(find_member(&event, "usage"));
  e.message_usage = usage_members(find_member(find_member(&event, "message"), "usage"));
  const Json* response = find_member(&event, "response");
  e.response_usage = usage_members(find_member(response, "usage"));
  e.response_failed = is_text(find_member(response, "status"), "failed");
  if (const Json* choices = as_array(find_member(&event, "choices"))) {
    e.choices_array = true;
    for (const Json& choice : *choices) e.choices.push_back(read_choice(choice));
  }
  const Json* delta = find_member(&event, "delta");
  e.delta_as_text = text_if_text(delta);
  e.delta_text = text_member_of(find_member(delta, "text"));
  e.delta_partial_json = text_member_of(find_member(delta, "partial_json"));
  e.delta_type = text_member_of(find_member(delta, "type"));
  e.stop_reason = text_member_of(find_member(delta, "stop_reason"));
  // Other formats keep index_text "null" and empty block fields; the scan matches this by testing
  // `messages` on the same keys.
  if (upstream != ApiFormat::messages) return e;
  e.index_text = output_index_text(find_member(&event, "index"));
  const Json* block = find_member(&event, "content_block");
  e.block_type = text_of(find_member(block, "type"));
  e.block_text = text_of(find_member(block, "text"));
  e.block_id = text_of(find_member(block, "id"));
  e.block_name = text_of(find_member(block, "name"));
  if (const Json* input = find_member(block, "input"); input != nullptr && input->is_object() && !input->empty()) {
    e.block_input = json::compact_json(*input);
  }
  return e;
}

std::optional<UpstreamEvent> scan_upstream_event(std::string_view text, ApiFormat upstream) {
  std::optional<UpstreamEvent> read(std::in_place);
  UpstreamEvent& out = *read;
  const bool messages = upstream == ApiFormat::messages;
  EventScanner e(text);
  JsonScanner& s = e.scanner();
  const bool whole = e.run([&](std::string_view k, int d) {
    if (k == "type") {
      // Tested before e.text consumes the value.
      out.type_missing = s.at('n');
      return e.text(out.type, d);
    }
    if (k == "error") {
      bool error = false;
      if (!e.not_null(d, error)) return false;
      return !error || s.give_up();  // its message quotes the value
    }
    if (k == "usage") return scan_usage_members(s, out.usage, d);
    if (k == "message") {
      out.message_usage = UsageMembers{};
      return e.members(d, [&](std::string_view inner, int d2) {
        if (inner == "usage") return scan_usage_members(s, out.message_usage, d2);
        return s.skip_value(d2);
      });
    }
    if (k == "response") {
      out.response_usage = UsageMembers{};
      // Reset with the usage, so a repeated "response" without a status does not inherit "failed".
      out.response_failed = false;
      return e.members(d, [&](std::string_view inner, int d2) {
        if (inner == "usage") return scan_usage_members(s, out.response_usage, d2);
        if (inner == "status") {
          std::optional<std::string> status;
          if (!e.optional_text(status, d2)) return false;
          out.response_failed = status == "failed";
          return true;
        }
        return s.skip_value(d2);
      });
    }
    if (k == "choices") {
      out.choices.clear();
      out.choices_array = s.at('[');
      if (!out.choices_array) return s.skip_value(d);
      return s.array(d, [&](std::size_t, int d2) {
        out.choices.emplace_back();
        return scan_choice(e, out.choices.back(), d2);
      });
    }
    if (k == "delta") {
      out.delta_as_text.reset();
      // Both forms of delta are cleared, so {"delta":"a","delta":{"text":"b"}} leaves just
      // delta_text.
      out.delta_text = out.delta_partial_json = out.delta_type = out.stop_reason = TextMember{};
      if (s.at('"')) return e.optional_text(out.delta_as_text, d);
      return e.members(d, [&](std::string_view inner, int d2) {
        if (inner == "text") return e.text_member(out.delta_text, d2);
        if (inner == "partial_json") return e.text_member(out.delta_partial_json, d2);
        if (inner == "type") return e.text_member(out.delta_type, d2);
        if (inner == "stop_reason") return e.text_member(out.stop_reason, d2);
        return s.skip_value(d2);
      });
    }
    // For a chat event this key falls through to the final skip, so an odd top-level index there
    // does not force a parse.
    if (messages && k == "index") {
      if (s.at('n')) {
        out.index_text = "null";
        return s.skip_value(d);
      }
      ScannedCount index;
      if (!s.count(index, d)) return false;
      if (!index.count) return s.give_up();  // written as the parser writes it
      out.index_text = std::to_string(*index.count);
      return true;
    }
    if (messages && k == "content_block") {
      // block_input needs no clearing: the scan never writes it, because an input with members
      // ends the scan.
      out.block_type.clear();
      out.block_text.clear();
      out.block_id.clear();
      out.block_name.clear();
      return e.members(d, [&](std::string_view inner, int d2) {
        if (inner == "type") return e.text(out.block_type, d2);
        if (inner == "text") return e.text(out.block_text, d2);
        if (inner == "id") return e.text(out.block_id, d2);
        if (inner == "name") return e.text(out.block_name, d2);
        if (inner == "input") {
          // An empty object or any other value gives no arguments; members
          // are written in the parser's order and form, so the value decides.
          if (!s.at('{')) return s.skip_value(d2);
          // Walking the object tells { } from {"a":1}, which a look at its first character could
          // not.
          bool has_members = false;
          const bool read_input = s.object(d2, [&](const Text&, int d3) {
            has_members = true;
            return s.skip_value(d3);
          });
          return read_input && (!has_members || s.give_up());
        }
        return s.skip_value(d2);
      });
    }
    return s.skip_value(d);
  });
  // A scan that failed late has already filled some fields, so they are dropped. `out` refers into
  // `read` and must not be used after this.
  if (!whole) read.reset();
  return read;
}

}  // namespace velmora::translation
