/*
 * Converts upstream stream events into client events while building up the full reply. Each
 * frame's data is counted against the size limit, read by a fast text scan or a full JSON parse,
 * and passed to the intake of the upstream format. The intakes reduce it to text and tool-call
 * deltas, which find or open a reply item by a string key, append to it and write the client
 * event. An end marker leads to the close in stream_completion, which needs completion_seen set
 * beforehand. A failed call drops its text and restores the sequence number.
 */
#include "translation/stream/stream_intake.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "translation/response/finish_words.h"
#include "translation/response/normalize_reply.h"
#include "translation/response/usage.h"
#include "translation/stream/client_events.h"
#include "translation/stream/stream_completion.h"
#include "translation/stream/upstream_events.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;

// A static null gives member_or_null something to refer to that outlives the call when a key is
// absent.
const Json& null_json() {
  static const Json kNull;
  return kNull;
}

// The result refers into `value` when the key exists, so it must not be used after `value` is
// changed or destroyed.
const Json& member_or_null(const Json& value, std::string_view key) {
  const Json* found = find_member(&value, key);
  return found != nullptr ? *found : null_json();
}

std::string_view text_member(const Json* value, std::string_view key) {
  return text_or_empty(find_member(value, key));
}

Status append_text_delta(ReplyAccumulator& acc, std::string_view key, std::string_view text, std::string& out) {
  // Empty text opens no item, so a block that never receives text leaves no trace in the reply.
  if (text.empty()) return ok_status();
  // The key ties later deltas to the same item: the first use opens an empty text item, and later
  // uses return its position.
  ASSIGN_OR_RETURN(const std::size_t position, open_stream_output(acc, key, ReplyItem::text(""), out));
  auto* item = std::get_if<ReplyItem::Text>(&acc.reply.items[position].value);
  // The key may already belong to a tool call, for example when a text delta names the index of a
  // tool_use block.
  if (item == nullptr) return make_error("Conflicting upstream content indexes");
  // The text is kept as well as sent, because the close and build_client_reply need it whole.
  item->text.append(text);
  write_text_delta_event(acc, position, text, out);
  return ok_status();
}

// The first fragment for a key must bring both call id and name; later ones may leave either
// empty. So ("c1", "f", "") opens the call, and ("", "", "{\"a\"") followed by ("", "", ":1}")
// builds the arguments {"a":1}.
Status append_tool_call_delta(ReplyAccumulator& acc, std::string_view key, std::string_view call_id,
                              std::string_view name, std::string_view fragment, std::string& out) {
  std::size_t position = 0;
  if (const auto open = acc.open_outputs.find(key); open != acc.open_outputs.end()) {
    position = open->second;  // a later fragment: no item to build
  } else if (call_id.empty() || name.empty()) {
    return make_error("Tool arguments arrived before an upstream call ID and name");
  } else {
    ASSIGN_OR_RETURN(
        position, open_stream_output(acc, key, ReplyItem::tool_call(std::string(call_id), std::string(name), ""), out));
  }
  auto* call = std::get_if<ReplyItem::ToolCall>(&acc.reply.items[position].value);
  if (call == nullptr) return make_error("Conflicting upstream content indexes");
  // An empty id or name means the upstream did not repeat it. A repeated value must equal the
  // stored one, since the client may already have been told the first.
  if ((!call_id.empty() && call_id != call->id) || (!name.empty() && name != call->name)) {
    return make_error("Upstream changed a tool call ID or name mid-stream");
  }
  call->arguments.append(fragment);
  // An empty fragment can still have opened the item above, but it gives no arguments delta.
  if (!fragment.empty()) write_arguments_delta_event(acc, position, fragment, out);
  return ok_status();
}

Status append_finish(ReplyAccumulator& acc, std::string& out) {
  return append_client_stream_close(acc, out);
}

Status intake_chat(ReplyAccumulator& acc, const UpstreamEvent& chunk, std::string& out) {
  // Read before the loop so that a chunk with usage and no choices still counts.
  read_upstream_usage(acc.reply.usage, chunk.usage, ApiFormat::chat_completions);
  for (const ChatChoice& choice : chunk.choices) {
    // A missing index counts as 0. Index 1 or higher is rejected because the deltas of a second
    // choice would be mixed into the same items.
    if (choice.index.value_or(0) > 0) return make_error("Multiple upstream choices cannot be converted");
    if (choice.content) RETURN_IF_ERROR(append_text_delta(acc, "text", *choice.content, out));
    // Content and refusal share the key "text", so both end up in one text item in order of
    // arrival.
    if (choice.refusal) RETURN_IF_ERROR(append_text_delta(acc, "text", *choice.refusal, out));
    for (const ChatToolCallDelta& call : choice.tool_calls) {
      // Parallel calls stay apart by index: "tool:0" and "tool:1" are two items even when their
      // fragments alternate.
      RETURN_IF_ERROR(
          append_tool_call_delta(acc, "tool:" + std::to_string(call.index), call.id, call.name, call.arguments, out));
    }
    // The reason is only recorded here. The close waits for "[DONE]" or the driver, so a usage
    // chunk arriving after the finish reason is still included.
    if (choice.finish_reason) {
      acc.reply.finish_reason = *choice.finish_reason;
      acc.completion_seen = true;
    }
  }
  return ok_status();
}

Status intake_messages(ReplyAccumulator& acc, const UpstreamEvent& event, std::string_view type, std::string& out) {
  if (type == "ping") return ok_status();
  if (type == "message_start") {
    read_upstream_usage(acc.reply.usage, event.message_usage, ApiFormat::messages);
    return ok_status();
  }
  if (type == "message_delta") {
    read_upstream_usage(acc.reply.usage, event.usage, ApiFormat::messages);
    // A message_delta without a stop reason updates usage alone and does not count as completion.
    if (event.stop_reason.text) {
      acc.reply.finish_reason = messages_finish_reason(*event.stop_reason.text);
      acc.completion_seen = true;
    }
    return ok_status();
  }
  if (type == "message_stop") return append_finish(acc, out);

  const bool block_event =
      type == "content_block_start" || type == "content_block_delta" || type == "content_block_stop";
  if (!block_event) return make_error("Unsupported upstream stream event: " + std::string(type));
  const std::string key = "block:" + event.index_text;

  if (type == "content_block_start") {
    const std::string_view block_type = event.block_type;
    // Text carried by the start event is handled as a first delta. When it is empty, the item
    // opens with the first text_delta.
    if (block_type == "text") return append_text_delta(acc, key, event.block_text, out);
    if (block_type == "tool_use") {
      return append_tool_call_delta(acc, key, event.block_id, event.block_name, event.block_input, out);
    }
    // Reasoning blocks are accepted but open no item; their deltas are skipped below in the same
    // way.
    if (block_type == "thinking" || block_type == "redacted_thinking") return ok_status();
    return make_error("Unsupported upstream stream block: " + std::string(block_type));
  }
  if (type == "content_block_delta") {
    const std::string_view delta_type = event.delta_type.or_empty();
    if (delta_type == "text_delta") return append_text_delta(acc, key, event.delta_text.or_empty(), out);
    if (delta_type == "input_json_delta") {
      // The empty id and name rely on content_block_start having opened this key; without it the
      // fragment is an error.
      return append_tool_call_delta(acc, key, "", "", event.delta_partial_json.or_empty(), out);
    }
    if (delta_type == "thinking_delta" || delta_type == "signature_delta") return ok_status();
    return make_error("Unsupported upstream stream delta: " + std::string(delta_type));
  }
  // content_block_stop: a tool call that never received arguments gets "{}".
  const auto open = acc.open_outputs.find(key);
  // No item is open for a thinking block or for a text block that stayed empty.
  if (open == acc.open_outputs.end()) return ok_status();
  const auto* call = std::get_if<ReplyItem::ToolCall>(&acc.reply.items[open->second].value);
  if (call == nullptr || !call->arguments.empty()) return ok_status();
  // Sent through the usual delta path, so the client receives the "{}" as well as the stored call.
  return append_tool_call_delta(acc, key, "", "", "{}", out);
}

// Takes the final reply from the completion event. If nothing was streamed, its items are replayed
// as deltas under keys "final:0", "final:1" and so on; otherwise the streamed items stand and only
// usage and finish reason are taken, so the client gets no content twice.
Status complete_responses_stream(ReplyAccumulator& acc, const Json& event, std::string& out) {
  ASSIGN_OR_RETURN(ReplyRecord normalized,
                   normalize_upstream_reply(ApiFormat::responses, member_or_null(event, "response"), acc.reply.model,
                                            ReplyStamp{acc.reply.id, acc.reply.created}));
  if (acc.reply.items.empty()) {
    for (std::size_t i = 0; i < normalized.items.size(); ++i) {
      const std::string key = "final:" + std::to_string(i);
      const ReplyItem& item = normalized.items[i];
      if (const auto* text = std::get_if<ReplyItem::Text>(&item.value)) {
        RETURN_IF_ERROR(append_text_delta(acc, key, text->text, out));
      } else {
        const auto& call = std::get<ReplyItem::ToolCall>(item.value);
        RETURN_IF_ERROR(append_tool_call_delta(acc, key, call.id, call.name, call.arguments, out));
      }
    }
  }
  acc.reply.usage = normalized.usage;
  acc.reply.finish_reason = std::move(normalized.finish_reason);
  // Must be set before append_finish, which refuses to close without it.
  acc.completion_seen = true;
  return append_finish(acc, out);
}

// Lists events that add nothing to the conversion, such as done events whose content was already
// taken from deltas. The prefix test at the end covers the whole family of reasoning events.
bool is_ignored_responses_event(std::string_view type) {
  static constexpr std::string_view kIgnored[] = {
      "response.created",           "response.in_progress",
      "response.output_item.done",  "response.content_part.added",
      "response.content_part.done", "response.output_text.done",
      "response.refusal.done",      "response.function_call_arguments.done"};
  for (std::string_view ignored : kIgnored) {
    if (type == ignored) return true;
  }
  return type.starts_with("response.reasoning");
}

Status intake_responses(ReplyAccumulator& acc, const Json& event, std::string_view type, std::string& out) {
  if (type == "error" || type == "response.failed") {
    return make_error("Upstream Responses stream failed");
  }
  if (is_ignored_responses_event(type)) return ok_status();
  const std::string item_key = "item:" + output_index_text(find_member(&event, "output_index"));
  if (type == "response.output_text.delta" || type == "response.refusal.delta") {
    // Text is keyed by item and content index, so two content parts of one output item become two
    // text items. Function calls use the item key alone.
    const std::string key = item_key + ":" + output_index_text(find_member(&event, "content_index"));
    return append_text_delta(acc, key, text_member(&event, "delta"), out);
  }
  if (type == "response.function_call_arguments.delta") {
    return append_tool_call_delta(acc, item_key, "", "", text_member(&event, "delta"), out);
  }
  if (type == "response.output_item.added") {
    const Json* item = find_member(&event, "item");
    const std::string_view item_type = text_member(item, "type");
    if (item_type == "function_call") {
      // This event supplies the call id and name; the argument deltas that follow identify the
      // call only by output_index.
      return append_tool_call_delta(acc, item_key, text_member(item, "call_id"), text_member(item, "name"),
                                    text_member(item, "arguments"), out);
    }
    // A message opens no item yet: that happens with its first non-empty text delta.
    if (item_type == "message" || item_type == "reasoning") return ok_status();
    return make_error("Unsupported upstream output item: " + std::string(item_type));
  }
  if (type == "response.completed" || type == "response.incomplete") {
    return complete_responses_stream(acc, event, out);
  }
  return make_error("Unsupported upstream stream event: " + std::string(type));
}

Status convert_frame_into(ReplyAccumulator& acc, std::string_view data, std::string_view event_name, std::string& out,
                          UpstreamEventWatcher* watcher, EventReading reading) {
  // Counts the data of each frame that gets here, ignored events included, before any parsing. The
  // total runs over the whole stream and is not taken back on failure.
  acc.total_bytes += data.size();
  if (acc.total_bytes > kMaxTranslatedStreamBytes) {
    return make_error("Converted response exceeds the 16 MiB limit");
  }
  // Handled before the parsers because the marker is not JSON. If no finish was seen before it,
  // the close reports the early end.
  if (data == "[DONE]") {
    if (watcher != nullptr) watcher->upstream_done();
    return append_finish(acc, out);
  }

  if (reading == EventReading::text_first && acc.upstream_format != ApiFormat::responses) {
    // An empty result is not an error: the frame falls through to the full parse, which decides
    // whether it is valid. The watcher is told on one of the two paths, not both.
    if (const std::optional<UpstreamEvent> event = scan_upstream_event(data, acc.upstream_format)) {
      if (watcher != nullptr) watcher->upstream_event_read(*event);
      if (acc.upstream_format == ApiFormat::chat_completions) return intake_chat(acc, *event, out);
      return intake_messages(acc, *event, event->type_or(event_name), out);
    }
  }

  ASSIGN_OR_RETURN(Json event, parse_json_document(data));
  // The watcher sees the event as it was sent, before a type is filled in and before an error
  // member ends the conversion.
  if (watcher != nullptr) watcher->upstream_event(event);
  if (!event_name.empty()) {
    if (event.is_null()) event = Json::object();
    if (!event.is_object()) return make_error("Upstream stream event is not a JSON object");
    // The frame's event name only fills a missing or null type; a type in the body wins.
    const auto type = event.find("type");
    if (type == event.end() || type->is_null()) event["type"] = event_name;
  }
  // Applies to all upstream formats. An "error": null member is let through.
  if (const Json* error = find_member(&event, "error"); error != nullptr && !error->is_null()) {
    return make_error("Upstream stream error: " + json::compact_json(*error));
  }
  switch (acc.upstream_format) {
    case ApiFormat::chat_completions:
      return intake_chat(acc, read_upstream_event(event, ApiFormat::chat_completions), out);
    case ApiFormat::messages:
      return intake_messages(acc, read_upstream_event(event, ApiFormat::messages), text_member(&event, "type"), out);
    case ApiFormat::responses:
      return intake_responses(acc, event, text_member(&event, "type"), out);
  }
  return ok_status();
}

// Runs one intake step; on failure the events it wrote are dropped, and so are
// their sequence numbers, which the client never sees.
template <class Step>
Result<std::string> run_step(ReplyAccumulator& acc, Step&& step) {
  // Only the sequence number is restored on failure; text and arguments already added to acc.reply
  // stay there.
  const std::uint64_t sequence = acc.sequence_number;
  std::string out;
  Status status = step(out);
  if (!status.ok()) {
    acc.sequence_number = sequence;
    return std::move(status).error();
  }
  return out;
}

}  // namespace

Result<std::string> convert_stream_frame(ReplyAccumulator& acc, std::string_view data, std::string_view event_name,
                                         UpstreamEventWatcher* watcher) {
  return convert_stream_frame(acc, data, event_name, watcher, EventReading::text_first);
}

Result<std::string> convert_stream_frame(ReplyAccumulator& acc, std::string_view data, std::string_view event_name,
                                         UpstreamEventWatcher* watcher, EventReading reading) {
  // Frames after the close are ignored rather than rejected, such as a "[DONE]" that follows
  // message_stop.
  if (acc.finished) return std::string();
  return run_step(acc,
                  [&](std::string& out) { return convert_frame_into(acc, data, event_name, out, watcher, reading); });
}

Result<std::string> convert_stream_frame(ReplyAccumulator& acc, std::string_view data, std::string_view event_name) {
  return convert_stream_frame(acc, data, event_name, nullptr);
}

Result<std::string> convert_stream_frame(ReplyAccumulator& acc, const SseFrame& frame) {
  return convert_stream_frame(acc, frame.data, frame.event);
}

// Uses the same key space as converted frames, so a key such as "text" continues the item that
// Chat content opened.
Result<std::string> emit_text_delta(ReplyAccumulator& acc, std::string_view key, std::string_view text) {
  return run_step(acc, [&](std::string& out) { return append_text_delta(acc, key, text, out); });
}

Result<std::string> emit_tool_call_delta(ReplyAccumulator& acc, std::string_view key, std::string_view call_id,
                                         std::string_view name, std::string_view fragment) {
  return run_step(acc,
                  [&](std::string& out) { return append_tool_call_delta(acc, key, call_id, name, fragment, out); });
}

Result<std::string> convert_stream_chunk(ReplyAccumulator& acc, SsePendingBuffer& pending, std::string_view bytes,
                                         UpstreamEventWatcher* watcher) {
  return convert_stream_chunk(acc, pending, bytes, watcher, EventReading::text_first);
}

Result<std::string> convert_stream_chunk(ReplyAccumulator& acc, SsePendingBuffer& pending, std::string_view bytes,
                                         UpstreamEventWatcher* watcher, EventReading reading) {
  const std::uint64_t sequence = acc.sequence_number;
  // The frames view bytes held by `bytes` or `pending`, and `pending` is brought up to date when
  // the cut is destroyed. The cut therefore has to live through the loop, and `pending` must not
  // be touched during it.
  const SseFrameCut cut(pending, bytes);
  if (!cut.status().ok()) return cut.status().error();
  // Every frame writes straight into the chunk's text: a failure drops all of
  // it anyway. Sized for a typical conversion, so it is seldom grown.
  std::string out;
  out.reserve(2 * bytes.size());
  for (const SseFrameView& frame : cut.frames()) {
    // Frames behind the closing one in the same chunk are dropped unread, so they reach neither
    // the watcher nor the byte count.
    if (acc.finished) break;
    Status status = convert_frame_into(acc, frame.data, frame.event, out, watcher, reading);
    if (!status.ok()) {
      // Goes back to the start of the chunk, not of the frame. If the first frame used numbers 5
      // and 6 and the second fails, the count returns to 5, because the first frame's text is lost
      // too.
      acc.sequence_number = sequence;
      return std::move(status).error();
    }
  }
  return out;
}

}  // namespace velmora::translation
