/*
 * Boils one upstream event down to an EventFacts, so that the tracker applies one set of rules
 * whatever form the event came in. A parsed value is walked member by member, raw text is scanned
 * in one pass without building a value, and a translator's event has its fields copied over. A
 * whole compact body reuses the scanner's member reader on slices of its text. These routes have
 * to agree, so a change to how one fact is read belongs in each of them. The type in the result is
 * a view: its source must outlive the facts.
 */
#include "gateway/usage/usage_event_facts.h"

#include <utility>

#include "common/json/access.h"
#include "common/json/scan.h"

namespace velmora::gateway::detail {
namespace {

using translation::as_unsigned;
using translation::find_element;
using translation::find_member;
using translation::Json;
using translation::JsonScanner;

// ---- From a parsed value ------------------------------------------------------

TextFact text_fact(const Json* member) {
  if (member == nullptr) return TextFact::absent;
  // An empty string counts as `other`, just as a number or null does, so `non_empty` alone means
  // real text.
  return member->is_string() && !member->get_ref<const std::string&>().empty() ? TextFact::non_empty : TextFact::other;
}

// ---- From the text --------------------------------------------------------------

// One pass over the event's text, reading the facts as it goes.
class Scanner {
 public:
  // Keeps a reference to the caller's string, because out.type may view it after the scanner is
  // gone.
  Scanner(std::string_view text, std::string& decoded_type) : s_(text), decoded_type_(decoded_type) {}

  // A document that is not an object has no facts but is still read through, so that malformed
  // text is refused. The facts are written while scanning, so `out` may be half filled when the
  // result is `invalid`; use it only after checking the outcome.
  ScanOutcome run(EventFacts& out) {
    bool ok = s_.begin();
    if (ok) ok = s_.at('{') ? top_object(out) : s_.skip_value(0);
    if (ok) ok = s_.finish();
    return ok ? ScanOutcome::facts : ScanOutcome::invalid;
  }

  // The value of the document's member `k`, where the scanner stands; `k` is
  // compared before the value is read, so it may view the scanner's scratch.
  bool top_member(std::string_view k, EventFacts& out, int d) {
    // Each branch below first resets what an earlier member of the same name set, because the last
    // of repeated keys counts. The return value tells whether the text could be read, not whether
    // a fact was found.
    if (k == "type") {
      bool is_string = false;
      return compared_text(out.type, is_string, decoded_type_, d);
    }
    if (k == "error") {
      // Null is the only JSON value that begins with "n", so one character decides; the skip still
      // checks the spelling of the value.
      out.error = !at('n');
      return skip_value(d);
    }
    if (k == "choices") {
      out.choices_array = at('[');
      // For {"choices":[{"finish_reason":"stop"}],"choices":[]} this leaves no finished choice, as
      // the parsed route does.
      out.first_delta_content = out.first_delta_tool_calls = false;
      out.finished_indexes.clear();
      if (!out.choices_array) return skip_value(d);
      return array(d, [&](std::size_t i, int d2) { return choice(out, i, d2); });
    }
    if (k == "delta") {
      // "delta" comes as a plain string in some events and as an object in others. Both sets of
      // facts are cleared, so that a repeated key of the other form leaves nothing behind.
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
      // Both members carry a usage object and share this branch, but the status is read from
      // "response" alone.
      const bool response = k == "response";
      UsageFacts& u = response ? out.response_usage : out.message_usage;
      u = UsageFacts{};
      if (response) out.response_failed = false;
      if (!at('{')) return skip_value(d);
      return object(d, [&](const Text& inner, int d2) {
        const std::string_view k2 = name(inner);
        if (k2 == "usage") return usage(u, d2);
        if (response && k2 == "status") {
          std::string_view status;
          std::string decoded;
          bool is_string = false;
          // A local buffer is enough for an escaped status, since the comparison ends before the
          // buffer goes away.
          if (!compared_text(status, is_string, decoded, d2)) return false;
          out.response_failed = is_string && status == "failed";
          return true;
        }
        return skip_value(d2);
      });
    }
    if (k == "usage") return usage(out.usage, d);
    return skip_value(d);
  }

 private:
  using Text = JsonScanner::Text;

  bool at(char c) const { return s_.at(c); }
  bool skip_value(int depth) { return s_.skip_value(depth); }
  bool string(Text& out) { return s_.string(out); }
  bool count(CountFact& fact, int depth) { return s_.count(fact, depth); }
  bool usage(UsageFacts& u, int depth) { return translation::scan_usage_members(s_, u, depth); }
  template <class OnKey>
  bool object(int depth, OnKey&& on_key) {
    return s_.object(depth, std::forward<OnKey>(on_key));
  }
  template <class OnElement>
  bool array(int depth, OnElement&& on_element) {
    return s_.array(depth, std::forward<OnElement>(on_element));
  }

  // A key's name as the parser stores it: compare it before reading the value.
  std::string_view name(const Text& key) { return s_.name(key); }

  // Returns whether the scan succeeded; the fact itself goes to the two outputs, and callers that
  // need one of them pass a dummy for the other.
  bool text_fact(TextFact& out, bool& non_empty, int depth) {
    if (!at('"')) {
      out = TextFact::other;
      non_empty = false;
      return skip_value(depth);
    }
    Text t;
    if (!string(t)) return false;
    // The raw bytes can stand for the decoded text here, as every valid escape yields at least one
    // character. No decoding is needed to tell whether the string is empty.
    non_empty = !t.raw.empty();
    out = non_empty ? TextFact::non_empty : TextFact::other;
    return true;
  }

  // An exact text to compare with constants: its raw bytes, or decoded into
  // `decoded` when escaped.
  bool compared_text(std::string_view& out, bool& is_string, std::string& decoded, int depth) {
    // Cleared first so that a value that is not a string leaves an empty view, including when a
    // repeated key had set one before.
    out = {};
    is_string = at('"');
    if (!is_string) return skip_value(depth);
    Text t;
    if (!string(t)) return false;
    out = json::lex::unescaped(t, decoded);
    return true;
  }

  // Reads one element of "choices". `index` is the element's position in the array and picks the
  // first delta; the member "index" is the choice's own number and is what gets recorded as
  // finished.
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
        // A second "delta" in the same choice replaces the first, even when it is not an object.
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
            // Only the number of elements matters, so each one is skipped over: [] gives false and
            // [{}] gives true.
            out.first_delta_tool_calls = elements > 0;
            return read;
          }
          return skip_value(d2);
        });
      }
      return skip_value(d);
    });
    // Recorded after the whole object is read, because "index" may follow "finish_reason":
    // {"finish_reason":"stop","index":1} records 1, and without an "index" it records 0.
    if (ok && finished) out.finished_indexes.push_back(choice_index.count.value_or(0));
    return ok;
  }

  bool top_object(EventFacts& out) {
    // The document stands at depth 0; body_facts, which starts at a member's value, passes 1
    // instead, so that nesting is counted alike.
    return object(0, [&](const Text& key, int d) { return top_member(name(key), out, d); });
  }

  JsonScanner s_;
  std::string& decoded_type_;
};

}  // namespace

EventFacts event_facts(const nlohmann::json& value) {
  EventFacts f;
  if (!value.is_object()) return f;
  if (const Json* type = find_member(value, "type"); type != nullptr && type->is_string()) {
    // A view into the value's own string, so `value` must outlive the returned facts.
    f.type = type->get_ref<const std::string&>();
  }
  const Json* error = find_member(value, "error");
  f.error = error != nullptr && !error->is_null();
  const Json* response = find_member(value, "response");
  f.response_failed = translation::is_text(find_member(response, "status"), "failed");

  if (const Json* choices = find_member(value, "choices"); choices != nullptr && choices->is_array()) {
    f.choices_array = true;
    // The content facts come from the first element alone, while the loop below looks for a finish
    // reason in all of them.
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
  // The string form of "delta"; the two lines after it read the object form.
  f.delta_text_member = text_fact(delta) == TextFact::non_empty;
  f.delta_text = text_fact(find_member(delta, "text"));
  f.delta_partial_json = text_fact(find_member(delta, "partial_json"));

  f.usage = translation::usage_members(find_member(value, "usage"));
  f.message_usage = translation::usage_members(find_member(find_member(value, "message"), "usage"));
  f.response_usage = translation::usage_members(find_member(response, "usage"));
  return f;
}

namespace {

TextFact text_fact(const translation::TextMember& member) {
  // Keeps a missing member apart from one that holds no usable text, since is_content_event falls
  // back to another member only when the first is absent.
  if (!member.present) return TextFact::absent;
  return member.text && !member.text->empty() ? TextFact::non_empty : TextFact::other;
}

}  // namespace

EventFacts event_facts(const translation::UpstreamEvent& e) {
  EventFacts f;
  f.type = e.type;
  f.response_failed = e.response_failed;  // a non-null "error" is never read from the text
  f.choices_array = e.choices_array;
  // The translator may report a choices array without elements, so the front is read only when
  // there is one.
  if (!e.choices.empty()) {
    const translation::ChatChoice& first = e.choices.front();
    f.first_delta_content = first.content && !first.content->empty();
    f.first_delta_tool_calls = !first.tool_calls.empty();
  }
  for (const translation::ChatChoice& choice : e.choices) {
    if (choice.finish_reason && !choice.finish_reason->empty()) f.finished_indexes.push_back(choice.index.value_or(0));
  }
  f.delta_text_member = e.delta_as_text && !e.delta_as_text->empty();
  f.delta_text = text_fact(e.delta_text);
  f.delta_partial_json = text_fact(e.delta_partial_json);
  f.usage = e.usage;
  f.message_usage = e.message_usage;
  f.response_usage = e.response_usage;
  return f;
}

ScanOutcome scan_event_facts(std::string_view text, EventFacts& out, std::string& decoded_type) {
  // Starts from empty facts, so a reused `out` carries nothing over from the event before.
  out = EventFacts{};
  return Scanner(text, decoded_type).run(out);
}

EventFacts body_facts(const translation::CompactDocument& document, std::string& decoded_type) {
  EventFacts out;
  // Each member's compact text is a valid value of the document, read at the
  // depth it stands at there; the keys are unique, so their order is free.
  const std::string_view text = document.text;
  for (const translation::CompactDocument::Member& m : document.members) {
    const std::string_view key = text.substr(m.key_pos, m.key_len);
    if (key == "error" || key == "message" || key == "response" || key == "type" || key == "usage") {
      // A fresh scanner runs on the member's slice and its result is ignored, because the text is
      // already known to be valid. The scanners share `decoded_type`, but only the "type" member
      // writes to it, so members read later cannot disturb the view in out.type.
      Scanner(text.substr(m.value_pos, m.value_len), decoded_type).top_member(key, out, 1);
    }
  }
  return out;
}

}  // namespace velmora::gateway::detail
