/*
 * Turns an accumulated reply into the last events its client receives, as a normal close or as a
 * failure. A close needs completion_seen, which intake sets; it then checks the tool calls, writes
 * the ending of the client's format and sets finished last. The Responses ending repeats the whole
 * reply, so its items are rendered first and their text is reused in the item events and the final
 * response. The failure path sets finished as well, which makes a later close succeed without
 * writing.
 */
#include "translation/stream/stream_completion.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "common/json/writer.h"

#include "common/json/access.h"
#include "translation/response/client_reply.h"
#include "translation/response/finish_words.h"
#include "translation/response/usage.h"
#include "translation/stream/client_events.h"
#include "translation/stream/protocol_error_body.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;

// Returns a copy that can be placed in a new event object. An absent key gives JSON null, so the
// event still carries that member.
Json member_or_null(const Json& value, std::string_view key) {
  const Json* found = find_member(&value, key);
  return found != nullptr ? *found : Json();
}

// The Chat Completions and Messages closing events hold no more than the
// finish words and the usage: they are written directly.
void close_chat(const ReplyAccumulator& acc, std::string& out) {
  // The quotes belong to the value because the chunk writer takes finish as JSON text, just as it
  // takes "{}" for the empty delta.
  std::string finish = "\"";
  finish += finish_words(acc.reply).chat;
  finish += '"';
  append_chat_chunk_text(acc.reply, "{}", finish, out);
  append_chat_usage_chunk(acc.reply, out);
  out += "data: [DONE]\n\n";
}

// One item of the final reply as its JSON text; an item of a custom or
// namespaced tool is rendered as a value (kept: its events read it), the
// others are written directly.
struct FinalItem {
  std::string id;    // the item's id, for plain items
  std::string json;  // compact text of the item
  std::optional<Json> value;
};

// Used for both the finished item and its content_part.done event, so the two show the same part.
void append_output_text_part(std::string& out, const std::string& text) {
  out += "{\"annotations\":[],\"logprobs\":[],\"text\":";
  json::append_compact_string(out, text);
  out += ",\"type\":\"output_text\"}";
}

// The items as build_response_output_item renders them final, failing where it
// fails, in item order.
Result<std::vector<FinalItem>> final_items(const ReplyAccumulator& acc) {
  // One entry per reply item, at the same position, since close_responses uses the index for both
  // lists and as output_index.
  std::vector<FinalItem> items(acc.reply.items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const ReplyItem& item = acc.reply.items[i];
    FinalItem& f = items[i];
    if (!is_plain_response_item(acc, item)) {
      ASSIGN_OR_RETURN(Json value, build_response_output_item(acc.reply, i, acc.tool_names, /*final=*/true));
      // The text must be taken before the value is moved into f.value on the next line.
      f.json = json::compact_json(value);
      f.value = std::move(value);
      continue;
    }
    // With reply id "abc", a text item at position 0 gets "msg_abc_0" and a tool call at position
    // 1 gets "fc_abc_1". The position keeps ids distinct within one reply.
    f.id = (item.is_tool_call() ? "fc_" : "msg_") + acc.reply.id + "_" + std::to_string(i);
    if (const auto* text = std::get_if<ReplyItem::Text>(&item.value)) {
      f.json = "{\"content\":[";
      append_output_text_part(f.json, text->text);
      f.json += "],\"id\":";
      json::append_compact_string(f.json, f.id);
      f.json += ",\"role\":\"assistant\",\"status\":\"completed\",\"type\":\"message\"}";
      continue;
    }
    const auto& call = std::get<ReplyItem::ToolCall>(item.value);
    f.json = "{\"arguments\":";
    // Arguments go out as a JSON string holding JSON text, not as a nested object: {"a":1} is
    // written as "{\"a\":1}".
    json::append_compact_string(f.json, call.arguments);
    f.json += ",\"call_id\":";
    json::append_compact_string(f.json, call.id);
    f.json += ",\"id\":";
    json::append_compact_string(f.json, f.id);
    f.json += ",\"name\":";
    json::append_compact_string(f.json, call.name);
    f.json += ",\"status\":\"completed\",\"type\":\"function_call\"}";
  }
  return items;
}

// The done events of an item rendered as a value, as they were always built.
void write_value_item_events(ReplyAccumulator& acc, std::size_t i, const Json& item, std::string& out) {
  // The id is read back from the rendered item, because final_items leaves FinalItem::id empty for
  // items kept as values.
  const Json id = member_or_null(item, "id");
  if (is_text(find_member(&item, "type"), "custom_tool_call")) {
    const Json input = member_or_null(item, "input");
    // The whole input is sent as one delta and then repeated in the done event, so a client that
    // joins deltas and one that reads only the done event get the same text.
    write_sse_event(acc, "response.custom_tool_call_input.delta",
                    Json{{"item_id", id}, {"output_index", i}, {"delta", input}}, out);
    write_sse_event(acc, "response.custom_tool_call_input.done",
                    Json{{"item_id", id}, {"output_index", i}, {"input", input}}, out);
  } else {
    write_sse_event(acc, "response.function_call_arguments.done",
                    Json{{"item_id", id},
                         {"output_index", i},
                         {"name", member_or_null(item, "name")},
                         {"arguments", member_or_null(item, "arguments")}},
                    out);
  }
}

// The done events of each item, then "response.completed" (or
// "response.incomplete") with the final reply, as build_client_reply renders
// it; written directly, as the items are.
Status close_responses(ReplyAccumulator& acc, std::string& out) {
  // Every item is rendered before the first event is written, so an item that fails to render
  // leaves `out` and the sequence number untouched.
  ASSIGN_OR_RETURN(const std::vector<FinalItem> items, final_items(acc));
  for (std::size_t i = 0; i < items.size(); ++i) {
    const FinalItem& f = items[i];
    const std::string index = std::to_string(i);
    if (f.value) {
      write_value_item_events(acc, i, *f.value, out);
    } else if (const auto* text = std::get_if<ReplyItem::Text>(&acc.reply.items[i].value)) {
      begin_responses_event("response.output_text.done", out);
      out += "{\"content_index\":0,\"item_id\":";
      json::append_compact_string(out, f.id);
      out += ",\"logprobs\":[],\"output_index\":";
      out += index;
      out += ',';
      // The number stands between output_index and text because members are written in
      // alphabetical order, the order a default nlohmann::json object has. The other events
      // written by hand here place it by the same rule.
      append_sequence_number(acc, out);
      out += ",\"text\":";
      json::append_compact_string(out, text->text);
      end_responses_event("response.output_text.done", out);

      begin_responses_event("response.content_part.done", out);
      out += "{\"content_index\":0,\"item_id\":";
      json::append_compact_string(out, f.id);
      out += ",\"output_index\":";
      out += index;
      out += ",\"part\":";
      append_output_text_part(out, text->text);
      out += ',';
      append_sequence_number(acc, out);
      end_responses_event("response.content_part.done", out);
    } else {
      const auto& call = std::get<ReplyItem::ToolCall>(acc.reply.items[i].value);
      begin_responses_event("response.function_call_arguments.done", out);
      out += "{\"arguments\":";
      json::append_compact_string(out, call.arguments);
      out += ",\"item_id\":";
      json::append_compact_string(out, f.id);
      out += ",\"name\":";
      json::append_compact_string(out, call.name);
      out += ",\"output_index\":";
      out += index;
      out += ',';
      append_sequence_number(acc, out);
      end_responses_event("response.function_call_arguments.done", out);
    }
    begin_responses_event("response.output_item.done", out);
    out += "{\"item\":";
    // The same text is used again in the final response below, so the item a client sees here
    // matches the one in the closing event.
    out += f.json;
    out += ",\"output_index\":";
    out += index;
    out += ',';
    append_sequence_number(acc, out);
    end_responses_event("response.output_item.done", out);
  }

  // An incomplete_reason decides the event name, and the same name has to be passed to both the
  // begin and the end call.
  const std::string_view type =
      finish_words(acc.reply).incomplete_reason != nullptr ? "response.incomplete" : "response.completed";
  begin_responses_event(type, out);
  out += "{\"response\":";
  std::vector<std::string_view> texts;
  texts.reserve(items.size());
  // These are views into the FinalItem strings, so `items` must stay alive and unchanged until
  // append_response_json returns.
  for (const FinalItem& f : items) texts.push_back(f.json);
  append_response_json(acc.reply, /*final=*/true, texts, out);
  out += ',';
  append_sequence_number(acc, out);
  end_responses_event(type, out);
  return ok_status();
}

void close_messages(const ReplyAccumulator& acc, std::string& out) {
  // Two items give stops for index 0 and then 1. A reply without items goes straight to
  // message_delta.
  for (std::size_t i = 0; i < acc.reply.items.size(); ++i) {
    out += "event: content_block_stop\ndata: {\"index\":";
    out += std::to_string(i);
    out += ",\"type\":\"content_block_stop\"}\n\n";
  }
  out += "event: message_delta\ndata: {\"delta\":{\"stop_reason\":\"";
  out += finish_words(acc.reply).messages;
  out += "\",\"stop_sequence\":null},\"type\":\"message_delta\",\"usage\":";
  append_usage_json(out, acc.reply.usage, ApiFormat::messages);
  out += "}\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

}  // namespace

Result<std::string> finish_client_stream(ReplyAccumulator& acc) {
  // An already finished stream returns the empty string without reserving anything.
  std::string out;
  // Room for a usual closing, which otherwise grows the text several times.
  if (!acc.finished) out.reserve(512);
  RETURN_IF_ERROR(append_client_stream_close(acc, out));
  return out;
}

Status append_client_stream_close(ReplyAccumulator& acc, std::string& out) {
  // Tested first so that a second close succeeds and writes nothing. This happens when
  // message_stop closes the stream and the driver then calls finish_client_stream.
  if (acc.finished) return ok_status();
  if (!acc.completion_seen) return make_error("Upstream stream ended before a completion event");
  // Every tool call's arguments are one JSON document past this check, so
  // only a Responses item (a custom tool's input) can still fail to render.
  RETURN_IF_ERROR(missing_tool_call_id_error(acc.reply));
  switch (acc.client_format) {
    case ApiFormat::chat_completions:
      close_chat(acc, out);
      break;
    case ApiFormat::responses: {
      // Saved so that a failed close gives back any numbers it took, and a following
      // response.failed event continues from the last number the client saw.
      const std::uint64_t sequence = acc.sequence_number;
      if (Status closed = close_responses(acc, out); !closed.ok()) {
        acc.sequence_number = sequence;
        return std::move(closed).error();
      }
      break;
    }
    case ApiFormat::messages:
      close_messages(acc, out);
      break;
  }
  // Set only after the events are written: a failed close leaves the stream open for
  // emit_stream_failure.
  acc.finished = true;
  return ok_status();
}

std::string emit_stream_failure(ReplyAccumulator& acc, std::string_view message) {
  // From here on convert_stream_frame returns empty text, so nothing is converted after the
  // failure event.
  acc.finished = true;
  std::string out;
  if (acc.client_format == ApiFormat::responses) {
    auto snapshot = build_client_reply(acc.reply, ApiFormat::responses, acc.tool_names, /*final=*/false);
    // If the partial reply cannot be rendered, an empty object takes its place, and the event then
    // carries just the status and error set below.
    Json failed = snapshot.ok() && snapshot->is_object() ? std::move(snapshot).value() : Json::object();
    failed["status"] = "failed";
    failed["error"] = Json{{"code", "upstream_error"}, {"message", message}};
    write_sse_event(acc, "response.failed", Json{{"response", std::move(failed)}}, out);
  } else {
    write_sse_event(acc, "error", protocol_error_body(acc.client_format, message), out);
  }
  return out;
}

}  // namespace velmora::translation
