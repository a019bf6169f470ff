#pragma once
// Internal to stream translation: the members of one Chat Completions or
// Messages upstream event that the intake converts, read straight from the
// event's text (the hot path: no value is built) or from its parsed value, so
// that both readings feed one conversion and cannot disagree on what it does.
//
// A text reader returns false when the text is not one it reads exactly as the
// parsed value would be read: no JSON, not an object, an escaped key, a
// non-null "error", a number the parser must round, or a member whose
// conversion needs the value itself (a tool's non-empty "input", an index that
// is not a count). The caller then parses the text and uses the value reader.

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

struct ChatToolCallDelta {
  std::uint64_t index = 0;          // "index" when a count, else 0
  std::string id, name, arguments;  // "id", /function/name, /function/arguments; empty unless texts

  bool operator==(const ChatToolCallDelta&) const = default;
};

// One element of "choices" (any JSON value; a non-object reads as the default).
struct ChatChoice {
  bool positive_index = false;                  // "index" is an integer above 0
  std::optional<std::string> content, refusal;  // /delta/content, /delta/refusal when texts
  std::vector<ChatToolCallDelta> tool_calls;    // /delta/tool_calls when an array, one per element
  std::optional<std::string> finish_reason;     // when a text

  bool operator==(const ChatChoice&) const = default;
};

struct ChatChunk {
  UsageMembers usage;
  std::vector<ChatChoice> choices;  // "choices" when an array

  bool operator==(const ChatChunk&) const = default;
};

struct MessagesEvent {
  std::string type;            // "type" when a text, else empty
  std::string index_text;      // "index" written as JSON, "null" when missing
  UsageMembers usage;          // "usage"
  UsageMembers message_usage;  // /message/usage
  // /content_block: "type", "text", "id", "name" (empty unless texts) and the
  // "input" written as compact JSON when it is an object with members, else empty.
  std::string block_type, block_text, block_id, block_name, block_input;
  // /delta: "type", "text", "partial_json" (empty unless texts), "stop_reason" when a text.
  std::string delta_type, delta_text, delta_partial_json;
  std::optional<std::string> stop_reason;

  bool operator==(const MessagesEvent&) const = default;
};

// From a parsed event (any value; the frame's name already lent as "type").
ChatChunk read_chat_chunk(const nlohmann::json& event);
MessagesEvent read_messages_event(const nlohmann::json& event);

// From the event's data text; `event_name` is lent as "type" when the event's
// own is missing or null. False: parse the text instead (see above).
bool scan_chat_chunk(std::string_view text, ChatChunk& out);
bool scan_messages_event(std::string_view text, std::string_view event_name, MessagesEvent& out);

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
