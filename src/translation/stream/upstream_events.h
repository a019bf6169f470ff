#pragma once
// The members of one Chat Completions or Messages upstream event that its
// readers use, the intake and the usage tracker: read straight from the
// event's text (the hot path: one pass, no value built) or from its parsed
// value, so that both readings feed one conversion and cannot disagree.
//
// A text reader returns nothing when the text is not one it reads exactly as the
// parsed value would be read: no JSON, not an object, a non-null "error", or a
// member whose conversion needs the value itself (a tool's non-empty "input",
// an index that is not a count). The caller then parses the text and uses the
// value reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/response/reply_record.h"
#include "translation/response/usage.h"
#include "translation/stream/sse_framing.h"
#include "translation/stream/stream_intake.h"

namespace velmora::translation {

// A member read as a text: absent, present but not a text, or the text.
struct TextMember {
  bool present = false;
  std::optional<std::string> text;

  std::string_view or_empty() const { return text ? std::string_view(*text) : std::string_view(); }
  bool operator==(const TextMember&) const = default;
};

struct ChatToolCallDelta {
  std::uint64_t index = 0;          // "index" when a count, else 0
  std::string id, name, arguments;  // "id", /function/name, /function/arguments; empty unless texts

  bool operator==(const ChatToolCallDelta&) const = default;
};

// One element of "choices" (any JSON value; a non-object reads as the default).
struct ChatChoice {
  std::optional<std::uint64_t> index;           // "index" when a count
  std::optional<std::string> content, refusal;  // /delta/content, /delta/refusal when texts
  std::vector<ChatToolCallDelta> tool_calls;    // /delta/tool_calls when an array, one per element
  std::optional<std::string> finish_reason;     // when a text

  bool operator==(const ChatChoice&) const = default;
};

struct UpstreamEvent {
  // "type" as the event has it (a text, else empty), and whether it was
  // missing or null: then the frame's name stands in for it.
  std::string type;
  bool type_missing = true;
  UsageMembers usage;            // "usage"
  UsageMembers message_usage;    // /message/usage
  UsageMembers response_usage;   // /response/usage
  bool response_failed = false;  // /response/status is "failed"
  bool choices_array = false;
  std::vector<ChatChoice> choices;  // "choices" when an array
  // "delta" when it is a text; its "text", "partial_json", "type" and
  // "stop_reason" when it is an object.
  std::optional<std::string> delta_as_text;
  TextMember delta_text, delta_partial_json, delta_type, stop_reason;
  // Messages events only. "index" written as JSON ("null" when missing);
  // /content_block: "type", "text", "id", "name" (empty unless texts) and its
  // "input" as compact JSON when an object with members, else empty.
  std::string index_text = "null";
  std::string block_type, block_text, block_id, block_name, block_input;

  // The type the intake converts by: the frame's name when the event has none.
  std::string_view type_or(std::string_view event_name) const { return type_missing ? event_name : type; }
  bool operator==(const UpstreamEvent&) const = default;
};

// An upstream index as it appears in an output key: its JSON text, "null" when
// missing.
std::string output_index_text(const nlohmann::json* value);

// From a parsed event (any value; a non-object reads as the default).
UpstreamEvent read_upstream_event(const nlohmann::json& event, ApiFormat upstream);

// From the event's data text, for a Chat Completions or Messages upstream.
// None: parse the text instead (see above).
std::optional<UpstreamEvent> scan_upstream_event(std::string_view text, ApiFormat upstream);

// How the intake reads each event: from its text where it can (what the
// gateway does), or always through the parsed value (the reference the text
// reading is checked against).
enum class EventReading { text_first, parsed_only };

// convert_stream_frame and convert_stream_chunk reading events as `reading` says.
Result<std::string> convert_stream_frame(ReplyAccumulator& acc, std::string_view data, std::string_view event_name,
                                         UpstreamEventWatcher* watcher, EventReading reading);
Result<std::string> convert_stream_chunk(ReplyAccumulator& acc, SsePendingBuffer& pending, std::string_view bytes,
                                         UpstreamEventWatcher* watcher, EventReading reading);

}  // namespace velmora::translation
