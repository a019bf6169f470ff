#pragma once
// Upstream event intake of a converted stream: reads each upstream frame by the
// rules of the upstream format, folds it into the reply accumulator and
// returns the client events it produces.
//
// Outputs are keyed per upstream output: "text" (all chat text), "tool:N"
// (a chat tool call), "block:N" (a Messages content block), "item:N" and
// "item:N:M" (a Responses item or text part), "final:N" (an item of a completed
// Responses reply that streamed nothing). N and M are the upstream's index
// values written as JSON ("null" when missing); a chat tool call's missing or
// negative index counts as 0.
//
// A failing call returns no text, though what it did to the accumulator before
// the failure stays (the stream is then ended with emit_stream_failure). The
// Responses sequence counter is the exception: it is put back, so the client's
// numbers stay consecutive. One accumulator, one task; nothing is shared.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/response/reply_record.h"
#include "translation/stream/sse_framing.h"

namespace velmora::translation {

// Converts one upstream frame; empty text once the accumulator is finished.
// Steps in order: the frame's data counts towards the 16 MiB limit ("Converted
// response exceeds the 16 MiB limit"), "[DONE]" closes the stream, the data is
// parsed as JSON, a named frame lends its name as "type", an "error" member
// fails ("Upstream stream error: {json}"), then the upstream format's rules.
Result<std::string> convert_stream_frame(ReplyAccumulator& acc, std::string_view data, std::string_view event_name);
// The same for a frame as the framer cut it (no chance of swapping the texts).
Result<std::string> convert_stream_frame(ReplyAccumulator& acc, const SseFrame& frame);

// Adds `text` to the text output `key`, opening it first when needed; empty
// text opens nothing. Fails with "Conflicting upstream content indexes" when the
// key holds a tool call.
Result<std::string> emit_text_delta(ReplyAccumulator& acc, std::string_view key, std::string_view text);

// Adds `fragment` to the tool-call output `key`. Empty `call_id` / `name` mean
// the event gives none; a new key needs both ("Tool arguments arrived before an
// upstream call ID and name"), and a different one later fails ("Upstream
// changed a tool call ID or name mid-stream").
Result<std::string> emit_tool_call_delta(ReplyAccumulator& acc, std::string_view key, std::string_view call_id,
                                         std::string_view name, std::string_view fragment);

struct UpstreamEvent;

// Shown each upstream event as the intake reads it, so that a second reader of
// the stream (the usage tracker) needs no framing or reading of its own: the
// parsed data before a frame's name is lent to it as "type", or, when the
// intake read the event from its text, what it read (its "type" is the event's
// own); or the "[DONE]" marker. Shown in stream order, before the event is
// converted; frames of a finished accumulator, frames past the size limit and
// data that does not parse are not shown.
class UpstreamEventWatcher {
 public:
  virtual void upstream_event(const nlohmann::json& event) = 0;
  virtual void upstream_event_read(const UpstreamEvent& event) = 0;
  virtual void upstream_done() = 0;

 protected:
  ~UpstreamEventWatcher() = default;
};

// convert_stream_frame showing the frame's event to `watcher` (none: nobody).
Result<std::string> convert_stream_frame(ReplyAccumulator& acc, std::string_view data, std::string_view event_name,
                                         UpstreamEventWatcher* watcher);

// One upstream body chunk, as the stream's driver handles it: cuts its frames
// from `pending` and converts them in order, returning their client text
// joined, each frame's event shown to `watcher` when given. On the first error
// nothing of the chunk is returned, and the Responses sequence numbers of the
// dropped events are given back, so the failure events that follow continue
// the numbers the client has seen.
Result<std::string> convert_stream_chunk(ReplyAccumulator& acc, SsePendingBuffer& pending, std::string_view bytes,
                                         UpstreamEventWatcher* watcher = nullptr);

}  // namespace velmora::translation
