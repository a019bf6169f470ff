/*
 * Writes the SSE text a client receives while its reply is still being produced, in one of three
 * shapes chosen by the accumulator's client format. A stream begins with start_client_stream;
 * open_stream_output then records an item in the reply and returns its position, which the delta
 * writers need to name the same output again. The calls share the reply record, the map of open
 * keys and the sequence counter, so their order decides the positions and numbers a client sees.
 * Events are mostly pasted together as text, so the order of the string pieces is the order of the
 * JSON members; write_sse_event and write_chat_chunk go through a JSON value instead.
 */
#include "translation/stream/client_events.h"

#include <algorithm>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/plain_bytes.h"
#include "translation/response/client_reply.h"
#include "translation/response/finish_words.h"
#include "translation/response/usage.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;

// The JSON must hold no raw line feed, because it goes out as a single data line; compact JSON
// meets this, as line feeds inside its strings are escaped. The closing blank line ends the event.
void append_event_frame(std::string_view type, std::string_view json, std::string& out) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
}

// A Responses item id (prefix, reply id, "_", position) as a JSON text.
// Written in place: the prefix and "_N" are plain ASCII, so quoting the whole
// id equals quoting the reply id and putting them inside its quotes.
void append_item_id(std::string& out, std::string_view prefix, const ReplyRecord& reply, std::size_t position) {
  // A result equal to the id's size means no special byte was found, so the id can be copied
  // without escaping. With prefix "msg_", id "r1" and position 2 the text becomes "msg_r1_2",
  // quotes included.
  if (find_json_special_byte(reply.id) == reply.id.size()) {
    out += '"';
    out += prefix;
    out += reply.id;
  } else {
    // `out` already holds the earlier part of the event, so the place of the opening quote is
    // remembered. The closing quote is taken off to let the position follow the id, and the prefix
    // goes in just after the opening one; the shared tail below closes the string again.
    const std::size_t start = out.size();
    json::append_quoted(out, reply.id);
    out.pop_back();
    out.insert(start + 1, prefix);
  }
  out += '_';
  out += std::to_string(position);
  out += '"';
}

// Delta events are the bulk of a stream; they are written directly rather than
// through a JSON value, in the same compact, name-ordered form.
void append_chat_chunk_text(const ReplyRecord& reply, std::string_view delta_json, std::string& out) {
  out += "data: {\"choices\":[{\"delta\":";
  out += delta_json;
  out += ",\"finish_reason\":null,\"index\":0}],\"created\":";
  out += std::to_string(reply.created);
  out += ",\"id\":";
  json::append_quoted(out, reply.id);
  out += ",\"model\":";
  json::append_quoted(out, reply.model);
  out += ",\"object\":\"chat.completion.chunk\"}\n\n";
}

// The members every chunk has after "choices", as the value's writer puts them.
void append_chat_chunk_identity(const ReplyRecord& reply, std::string& out) {
  // Starts without a comma and leaves the object open: the caller has written the comma after
  // "choices" and may still add "usage", which sorts after "object", before closing the chunk.
  out += "\"created\":";
  out += std::to_string(reply.created);
  out += ",\"id\":";
  json::append_compact_string(out, reply.id);
  out += ",\"model\":";
  json::append_compact_string(out, reply.model);
  out += ",\"object\":\"chat.completion.chunk\"";
}

}  // namespace

bool is_plain_response_item(const ReplyAccumulator& acc, const ReplyItem& item) {
  // A text item has no ToolCall alternative and is plain at once. A call is plain when its name is
  // in neither the custom tools nor the namespaced names; open_stream_output chooses its way of
  // rendering by this.
  const auto* call = std::get_if<ReplyItem::ToolCall>(&item.value);
  return call == nullptr || (!is_custom_tool_call(acc, *call) &&
                             acc.tool_names.namespaced_names.find(call->name) == acc.tool_names.namespaced_names.end());
}

void begin_responses_event(std::string_view type, std::string& out) {
  out += "event: ";
  out += type;
  out += "\ndata: ";
}

void append_sequence_number(ReplyAccumulator& acc, std::string& out) {
  out += "\"sequence_number\":";
  // The current value is written and then advanced, so call this once per event and only for an
  // event that is really sent; an extra call would leave a gap in the client's numbering.
  out += std::to_string(acc.sequence_number++);
}

void end_responses_event(std::string_view type, std::string& out) {
  // The comma relies on a member standing before it, at least the sequence number. The type is
  // pasted without escaping, so it must be plain text that needs none.
  out += ",\"type\":\"";
  out += type;
  out += "\"}\n\n";
}

void append_response_json(const ReplyRecord& reply, bool final, const std::vector<std::string_view>& items,
                          std::string& out) {
  // These words are looked up even for an unfinished reply, and "incomplete_details" follows them
  // whatever `final` is. Status, output and usage do depend on `final`.
  const FinishWords words = finish_words(reply);
  out += "{\"created_at\":";
  out += std::to_string(reply.created);
  out += ",\"error\":null,\"id\":";
  json::append_compact_string(out, reply.id);
  out += ",\"incomplete_details\":";
  if (words.incomplete_reason != nullptr) {
    out += "{\"reason\":\"";
    out += words.incomplete_reason;
    out += "\"}";
  } else {
    out += "null";
  }
  out += ",\"model\":";
  json::append_compact_string(out, reply.model);
  out += ",\"object\":\"response\",\"output\":[";
  if (final) {
    // The items are finished JSON texts and are pasted unchanged, in the order given, which
    // becomes the output order the client sees.
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += items[i];
    }
  }
  out += "],\"parallel_tool_calls\":true,\"status\":\"";
  out += final ? words.responses_status : "in_progress";
  out += "\",\"store\":false,\"tool_choice\":\"auto\",\"tools\":[],\"usage\":";
  if (final) {
    append_usage_json(out, reply.usage, ApiFormat::responses);
  } else {
    out += "null";
  }
  out += '}';
}

// Both texts are pasted as they are, so a finish reason that is a word must arrive with its JSON
// quotes, as "stop" in quotes, while null arrives as the bare word.
void append_chat_chunk_text(const ReplyRecord& reply, std::string_view delta_json, std::string_view finish_json,
                            std::string& out) {
  out += "data: {\"choices\":[{\"delta\":";
  out += delta_json;
  out += ",\"finish_reason\":";
  out += finish_json;
  out += ",\"index\":0}],";
  append_chat_chunk_identity(reply, out);
  out += "}\n\n";
}

void append_chat_usage_chunk(const ReplyRecord& reply, std::string& out) {
  out += "data: {\"choices\":[],";
  append_chat_chunk_identity(reply, out);
  out += ",\"usage\":";
  append_usage_json(out, reply.usage, ApiFormat::chat_completions);
  out += "}\n\n";
}

bool is_custom_tool_call(const ReplyAccumulator& acc, const ReplyItem::ToolCall& call) {
  return acc.tool_names.custom_tools.find(call.name) != acc.tool_names.custom_tools.end();
}

std::size_t tool_call_ordinal(const ReplyRecord& reply, std::size_t position) {
  // The position is clamped to the number of items, so one past the end counts all tool calls
  // instead of running off the list. For the items text, call, text, call, position 1 gives 0 and
  // position 3 gives 1: text items take no number.
  const auto end = reply.items.begin() + static_cast<std::ptrdiff_t>(std::min(position, reply.items.size()));
  return static_cast<std::size_t>(
      std::count_if(reply.items.begin(), end, [](const ReplyItem& item) { return item.is_tool_call(); }));
}

void write_sse_event(ReplyAccumulator& acc, std::string_view type, Json event, std::string& out) {
  // Setting a member by name on an array, number or text would throw, so anything but an object is
  // replaced by an empty one.
  if (!event.is_object()) event = Json::object();
  switch (acc.client_format) {
    // Leaves before the shared framing below: a chat event has no event line, and neither a type
    // nor a sequence number is added to it.
    case ApiFormat::chat_completions:
      out += "data: ";
      out += json::compact_json(event);
      out += "\n\n";
      return;
    case ApiFormat::responses:
      event["sequence_number"] = acc.sequence_number++;
      event["type"] = type;
      break;
    case ApiFormat::messages:
      event["type"] = type;
      break;
  }
  append_event_frame(type, json::compact_json(event), out);
}

// The members may be set in any order, since nlohmann::json keeps object keys sorted. The
// accumulator must belong to a chat client: with another format write_sse_event would frame the
// chunk as an event with an empty type.
void write_chat_chunk(ReplyAccumulator& acc, Json delta, Json finish_reason, std::string& out) {
  Json choice = Json::object();
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  choice["finish_reason"] = std::move(finish_reason);
  Json chunk = Json::object();
  chunk["id"] = acc.reply.id;
  chunk["object"] = "chat.completion.chunk";
  chunk["created"] = acc.reply.created;
  chunk["model"] = acc.reply.model;
  chunk["choices"] = Json::array({std::move(choice)});
  write_sse_event(acc, "", std::move(chunk), out);
}

Result<std::string> start_client_stream(ReplyAccumulator& acc) {
  std::string out;
  switch (acc.client_format) {
    case ApiFormat::chat_completions:
      append_chat_chunk_text(acc.reply, R"({"content":"","role":"assistant"})", "null", out);
      break;
    case ApiFormat::responses: {
      // Both opening events carry the same response, so it is rendered once and pasted twice; they
      // differ in their type and sequence number.
      std::string snapshot;
      append_response_json(acc.reply, /*final=*/false, {}, snapshot);
      for (std::string_view type : {"response.created", "response.in_progress"}) {
        begin_responses_event(type, out);
        out += "{\"response\":";
        out += snapshot;
        out += ',';
        append_sequence_number(acc, out);
        end_responses_event(type, out);
      }
      break;
    }
    // The id and model come from the reply; the empty content, null stop reason and zero token
    // counts are fixed text, whatever the reply holds by then.
    case ApiFormat::messages:
      out += "event: message_start\ndata: {\"message\":{\"content\":[],\"id\":";
      json::append_compact_string(out, acc.reply.id);
      out += ",\"model\":";
      json::append_compact_string(out, acc.reply.model);
      out +=
          ",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,\"type\":\"message\","
          "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}},\"type\":\"message_start\"}\n\n";
      break;
  }
  return out;
}

Result<OpenedOutput> open_stream_output(ReplyAccumulator& acc, std::string_view key, ReplyItem item) {
  OpenedOutput opened;
  // The other overload writes into this result's own string, so on failure a half-written opening
  // is dropped together with it.
  ASSIGN_OR_RETURN(opened.position, open_stream_output(acc, key, std::move(item), opened.events));
  return opened;
}

Result<std::size_t> open_stream_output(ReplyAccumulator& acc, std::string_view key, ReplyItem item, std::string& out) {
  // A known key gives back its first position and writes nothing, so callers may ask again for
  // each fragment without opening the output twice.
  if (const auto it = acc.open_outputs.find(key); it != acc.open_outputs.end()) return it->second;
  // The size before the push is the new item's index. The item is recorded before any event is
  // written because the Responses renderer and the ordinal count below read it from the reply by
  // position.
  const std::size_t position = acc.reply.items.size();
  acc.open_outputs.emplace(std::string(key), position);
  acc.reply.items.push_back(std::move(item));
  // This reference and `call` point into the item list, so nothing may be added to the list while
  // they are in use.
  const ReplyItem& added = acc.reply.items.back();
  const auto* call = std::get_if<ReplyItem::ToolCall>(&added.value);

  switch (acc.client_format) {
    case ApiFormat::chat_completions: {
      // A chat client gets no opening event for text; its first content delta is enough.
      if (call == nullptr) break;
      std::string delta = "{\"tool_calls\":[{\"function\":{\"arguments\":\"\",\"name\":";
      json::append_compact_string(delta, call->name);
      delta += "},\"id\":";
      json::append_compact_string(delta, call->id);
      delta += ",\"index\":";
      delta += std::to_string(tool_call_ordinal(acc.reply, position));
      delta += ",\"type\":\"function\"}]}";
      append_chat_chunk_text(acc.reply, delta, "null", out);
      break;
    }
    case ApiFormat::responses: {
      const std::string index = std::to_string(position);
      // Hides the parameter of the same name, which was moved into the reply above; from here
      // `item` is JSON text.
      std::string item;
      std::string id;
      // A rendered item brings its own id, so `id` stays empty on this path. It is read again only
      // for text items, which are plain and take the other branch.
      if (!is_plain_response_item(acc, added)) {
        ASSIGN_OR_RETURN(const Json rendered, build_response_output_item(acc.reply, position, acc.tool_names,
                                                                         /*final=*/false));
        json::append_compact_json(item, rendered);
      } else {
        // Must match what append_item_id builds, since later deltas name the item by that id. A
        // call at position 2 of reply "r1" becomes "fc_r1_2".
        id = (call != nullptr ? "fc_" : "msg_") + acc.reply.id + "_" + index;
        if (call == nullptr) {
          item = "{\"content\":[],\"id\":";
          json::append_compact_string(item, id);
          item += ",\"role\":\"assistant\",\"status\":\"in_progress\",\"type\":\"message\"}";
        } else {
          item = "{\"arguments\":\"\",\"call_id\":";
          json::append_compact_string(item, call->id);
          item += ",\"id\":";
          json::append_compact_string(item, id);
          item += ",\"name\":";
          json::append_compact_string(item, call->name);
          item += ",\"status\":\"in_progress\",\"type\":\"function_call\"}";
        }
      }
      begin_responses_event("response.output_item.added", out);
      out += "{\"item\":";
      out += item;
      out += ",\"output_index\":";
      out += index;
      out += ',';
      append_sequence_number(acc, out);
      end_responses_event("response.output_item.added", out);
      // A text item needs a second event that opens its content part 0, the part the text deltas
      // refer to by content index.
      if (call == nullptr) {
        begin_responses_event("response.content_part.added", out);
        out += "{\"content_index\":0,\"item_id\":";
        json::append_compact_string(out, id);
        out += ",\"output_index\":";
        out += index;
        out += ",\"part\":{\"annotations\":[],\"logprobs\":[],\"text\":\"\",\"type\":\"output_text\"},";
        append_sequence_number(acc, out);
        end_responses_event("response.content_part.added", out);
      }
      break;
    }
    case ApiFormat::messages:
      out += "event: content_block_start\ndata: {\"content_block\":";
      if (call == nullptr) {
        out += "{\"text\":\"\",\"type\":\"text\"}";
      } else {
        out += "{\"id\":";
        json::append_compact_string(out, call->id);
        out += ",\"input\":{},\"name\":";
        json::append_compact_string(out, call->name);
        out += ",\"type\":\"tool_use\"}";
      }
      // The block index is the position among all items, text included, unlike the chat index,
      // which counts tool calls alone.
      out += ",\"index\":";
      out += std::to_string(position);
      out += ",\"type\":\"content_block_start\"}\n\n";
      break;
  }
  return position;
}

// Writes the event but does not store the text in the reply. The position must be the one
// open_stream_output returned, or the event names another output; the chat form leaves it out, as
// its text belongs to the single choice.
void write_text_delta_event(ReplyAccumulator& acc, std::size_t position, std::string_view text, std::string& out) {
  switch (acc.client_format) {
    case ApiFormat::chat_completions: {
      std::string delta = "{\"content\":";
      json::append_quoted(delta, text);
      delta += '}';
      append_chat_chunk_text(acc.reply, delta, out);
      return;
    }
    case ApiFormat::responses:
      out += "event: response.output_text.delta\ndata: {\"content_index\":0,\"delta\":";
      json::append_quoted(out, text);
      out += ",\"item_id\":";
      append_item_id(out, "msg_", acc.reply, position);
      out += ",\"logprobs\":[],\"output_index\":";
      out += std::to_string(position);
      out += ",\"sequence_number\":";
      out += std::to_string(acc.sequence_number++);
      out += ",\"type\":\"response.output_text.delta\"}\n\n";
      return;
    case ApiFormat::messages:
      out += "event: content_block_delta\ndata: {\"delta\":{\"text\":";
      json::append_quoted(out, text);
      out += ",\"type\":\"text_delta\"},\"index\":";
      out += std::to_string(position);
      out += ",\"type\":\"content_block_delta\"}\n\n";
      return;
  }
}

void write_arguments_delta_event(ReplyAccumulator& acc, std::size_t position, std::string_view fragment,
                                 std::string& out) {
  switch (acc.client_format) {
    case ApiFormat::chat_completions: {
      std::string delta = "{\"tool_calls\":[{\"function\":{\"arguments\":";
      json::append_quoted(delta, fragment);
      delta += "},\"index\":";
      // Gives the same number as the opening chunk did, because the items before this position are
      // unchanged. The fragment carries no id or name, so this index is what ties it to its call.
      delta += std::to_string(tool_call_ordinal(acc.reply, position));
      delta += "}]}";
      append_chat_chunk_text(acc.reply, delta, out);
      return;
    }
    case ApiFormat::responses: {
      // The item is read without a range check, so the position must come from an opened output. A
      // custom call returns before anything is written and uses up no sequence number.
      const auto* call = std::get_if<ReplyItem::ToolCall>(&acc.reply.items[position].value);
      if (call != nullptr && is_custom_tool_call(acc, *call)) return;
      out += "event: response.function_call_arguments.delta\ndata: {\"delta\":";
      json::append_quoted(out, fragment);
      out += ",\"item_id\":";
      append_item_id(out, "fc_", acc.reply, position);
      out += ",\"output_index\":";
      out += std::to_string(position);
      out += ",\"sequence_number\":";
      out += std::to_string(acc.sequence_number++);
      out += ",\"type\":\"response.function_call_arguments.delta\"}\n\n";
      return;
    }
    case ApiFormat::messages:
      // The fragment is sent as a JSON string, so it may be cut anywhere and need not be valid
      // JSON itself: {"a": goes out as "{\"a\":".
      out += "event: content_block_delta\ndata: {\"delta\":{\"partial_json\":";
      json::append_quoted(out, fragment);
      out += ",\"type\":\"input_json_delta\"},\"index\":";
      out += std::to_string(position);
      out += ",\"type\":\"content_block_delta\"}\n\n";
      return;
  }
}

}  // namespace velmora::translation
