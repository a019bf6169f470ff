#pragma once
// The client side of a converted stream: SSE framing of client events, the
// Chat Completions chunk envelope, the opening events of the stream and of each
// new output, and the text and arguments delta events.
//
// Every function appends to or returns client SSE text (UTF-8, whole events);
// nothing is sent from here. Event objects are written compactly with their
// members in ascending byte order at every level. A Responses client's events
// carry "sequence_number" from the accumulator's counter, one per event across
// the whole stream. All functions work on the accumulator of one stream, used
// by one task at a time.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "translation/response/reply_record.h"

namespace velmora::translation {

// Appends one event of `type` to `out`. Chat Completions: "data: {json}\n\n"
// (the type is not used). Responses: sets "sequence_number" (then advances the
// counter) and "type". Messages: sets "type". Both then append
// "event: {type}\ndata: {json}\n\n". Cannot fail.
void write_sse_event(ReplyAccumulator& acc, std::string_view type, nlohmann::json event, std::string& out);

// Appends one Chat Completions chunk carrying the reply's id, creation time and
// model, with one choice of index 0, `delta` and `finish_reason` (null or a
// text). Cannot fail.
void write_chat_chunk(ReplyAccumulator& acc, nlohmann::json delta, nlohmann::json finish_reason, std::string& out);

// Appends one Chat Completions chunk as write_chat_chunk writes it, from the
// JSON texts of its delta and finish reason (both compact, members in ascending
// order). Cannot fail.
void append_chat_chunk_text(const ReplyRecord& reply, std::string_view delta_json, std::string_view finish_json,
                            std::string& out);

// Appends the closing usage chunk: no choices, and the reply's usage in Chat
// Completions form. Cannot fail.
void append_chat_usage_chunk(const ReplyRecord& reply, std::string& out);

// Whether a Responses item is written by hand: text, or a call of a tool
// neither custom nor namespaced (those are rendered as values).
bool is_plain_response_item(const ReplyAccumulator& acc, const ReplyItem& item);

// A Responses event written by hand: begin_responses_event writes
// "event: {type}\ndata: "; the caller writes "{" and the members sorting
// before "sequence_number", each followed by ","; append_sequence_number
// writes it (advancing the counter); the caller writes the members sorting
// between it and "type", each after ","; end_responses_event closes it.
void begin_responses_event(std::string_view type, std::string& out);
void append_sequence_number(ReplyAccumulator& acc, std::string& out);
void end_responses_event(std::string_view type, std::string& out);

// The Responses reply as compact_json(build_client_reply(reply, responses,
// names, final)) writes it, its output being the texts of its final `items`
// (none unless `final`). Cannot fail.
void append_response_json(const ReplyRecord& reply, bool final, const std::vector<std::string_view>& items,
                          std::string& out);

// The opening events of the client stream: a role chunk (Chat Completions),
// "response.created" + "response.in_progress" with the in-progress response
// (Responses), or "message_start" (Messages). Fails only when the Responses
// snapshot cannot be rendered.
Result<std::string> start_client_stream(ReplyAccumulator& acc);

struct OpenedOutput {
  std::size_t position = 0;  // index of the output's item in the reply
  std::string events;        // opening events; empty when the key was open already
};

// Opens the output `key` with `item` as its reply item, or finds it when the key
// is open already (then `item` is dropped). Fails only when a Responses output
// item cannot be rendered; the key and the item stay recorded then.
Result<OpenedOutput> open_stream_output(ReplyAccumulator& acc, std::string_view key, ReplyItem item);
// The same writing the opening events at the end of `out` and returning the
// item's position; on failure `out` may hold part of them (the caller drops it).
Result<std::size_t> open_stream_output(ReplyAccumulator& acc, std::string_view key, ReplyItem item, std::string& out);

// Appends the client event for `text` (non-empty) just added to the text item
// at `position`.
void write_text_delta_event(ReplyAccumulator& acc, std::size_t position, std::string_view text, std::string& out);

// Appends the client event for the arguments `fragment` (non-empty) just added
// to the tool-call item at `position`; a custom tool call of a Responses client
// gets none (its input is sent whole at the close).
void write_arguments_delta_event(ReplyAccumulator& acc, std::size_t position, std::string_view fragment,
                                 std::string& out);

// Whether `call` names one of the request's custom tools.
bool is_custom_tool_call(const ReplyAccumulator& acc, const ReplyItem::ToolCall& call);

// The number of tool-call items before `position`: a chat tool call's "index".
std::size_t tool_call_ordinal(const ReplyRecord& reply, std::size_t position);

}  // namespace velmora::translation
