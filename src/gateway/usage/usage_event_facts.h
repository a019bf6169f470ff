#pragma once
// Internal to the usage tracker: the few things it reads from one upstream
// event, taken from a parsed value, straight from the event's text, or from
// the translator's reading of a translated stream's event.
//
// Reading a stream event without building its JSON value is what keeps the
// tracker fast: every upstream byte passes through it. The text reader runs on
// translation's JsonScanner (the tokens of common/json/lexer.h) and accepts
// exactly the texts the protocol layer's parse_json_document accepts (same
// grammar, UTF-8 and escape checks, finite numbers, nesting limit, a byte-order
// mark skipped; a repeated key counts by its last value, an escaped key by its
// decoded name) and gives the same facts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/compact.h"
#include "translation/response/usage.h"
#include "translation/stream/upstream_events.h"

namespace velmora::gateway::detail {

// A member read as a token count: absent, present but not a count, or a count.
using CountFact = translation::ScannedCount;

// What the tracker reads from one usage object.
using UsageFacts = translation::UsageMembers;

// A text member: absent, present but not a non-empty string, or non-empty.
enum class TextFact : std::uint8_t { absent, other, non_empty };

struct EventFacts {
  std::string_view type;         // the member "type" when it is a string, else empty; points into what was read
  bool error = false;            // member "error" present and not null
  bool response_failed = false;  // /response/status is "failed"
  bool choices_array = false;
  bool first_delta_content = false;                // /choices/0/delta/content non-empty text
  bool first_delta_tool_calls = false;             // /choices/0/delta/tool_calls non-empty array
  std::vector<std::uint64_t> finished_indexes;     // "index" (0 when not a count) of each finished choice
  bool delta_text_member = false;                  // member "delta" is a non-empty string
  TextFact delta_text = TextFact::absent;          // /delta/text
  TextFact delta_partial_json = TextFact::absent;  // /delta/partial_json
  UsageFacts usage, message_usage, response_usage;

  bool operator==(const EventFacts&) const = default;
};

// The facts of a parsed value (any JSON value; a non-object has none).
EventFacts event_facts(const nlohmann::json& value);
// The facts of an event as the translator read it from its text.
EventFacts event_facts(const translation::UpstreamEvent& event);

enum class ScanOutcome { facts, invalid };

// The facts of `text` read as one JSON document: `facts` (filled into `out`),
// or `invalid` when parse_json_document would refuse the text. An escaped
// "type" is decoded into `decoded_type`, which out.type then views.
ScanOutcome scan_event_facts(std::string_view text, EventFacts& out, std::string& decoded_type);

// What scan_event_facts reads of a whole JSON body that a tracker in body mode
// uses (type, error, the response's status and the three usage objects), read
// from the body's compact document: only those members' texts are read. The
// stream-only facts (choices, delta) stay empty. An escaped "type" is decoded
// into `decoded_type`; out.type views it or the document's text.
EventFacts body_facts(const translation::CompactDocument& document, std::string& decoded_type);

}  // namespace velmora::gateway::detail
