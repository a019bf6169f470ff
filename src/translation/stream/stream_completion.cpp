#include "translation/stream/stream_completion.h"

#include <algorithm>

#include "translation/request/json_access.h"
#include "translation/response/client_reply.h"
#include "translation/response/finish_words.h"
#include "translation/response/usage.h"
#include "translation/stream/client_events.h"
#include "translation/stream/protocol_error_body.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;

Json member_or_null(const Json& value, std::string_view key) {
  const Json* found = find_member(&value, key);
  return found != nullptr ? *found : Json();
}

// The Chat Completions and Messages closing events hold no more than the
// finish words and the usage: they are written directly.
void close_chat(const ReplyAccumulator& acc, std::string& out) {
  std::string finish = "\"";
  finish += finish_words(acc.reply).chat;
  finish += '"';
  append_chat_chunk_text(acc.reply, "{}", finish, out);
  append_chat_usage_chunk(acc.reply, out);
  out += "data: [DONE]\n\n";
}

Status close_responses(ReplyAccumulator& acc, Json final_reply, std::string& out) {
  for (std::size_t i = 0; i < acc.reply.items.size(); ++i) {
    ASSIGN_OR_RETURN(Json item, build_response_output_item(acc.reply, i, acc.tool_names, /*final=*/true));
    const Json id = member_or_null(item, "id");
    if (!acc.reply.items[i].is_tool_call()) {
      const Json* first = find_element(find_member(&item, "content"), 0);
      const Json part = first != nullptr ? *first : Json();
      write_sse_event(acc, "response.output_text.done",
                      Json{{"item_id", id},
                           {"output_index", i},
                           {"content_index", 0},
                           {"text", member_or_null(part, "text")},
                           {"logprobs", Json::array()}},
                      out);
      write_sse_event(acc, "response.content_part.done",
                      Json{{"item_id", id}, {"output_index", i}, {"content_index", 0}, {"part", part}}, out);
    } else if (is_text(find_member(&item, "type"), "custom_tool_call")) {
      const Json input = member_or_null(item, "input");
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
    write_sse_event(acc, "response.output_item.done", Json{{"output_index", i}, {"item", std::move(item)}}, out);
  }
  write_sse_event(acc,
                  finish_words(acc.reply).incomplete_reason != nullptr ? "response.incomplete" : "response.completed",
                  Json{{"response", std::move(final_reply)}}, out);
  return ok_status();
}

void close_messages(const ReplyAccumulator& acc, std::string& out) {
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
  if (acc.finished) return std::string();
  if (!acc.completion_seen) return make_error("Upstream stream ended before a completion event");
  // Every tool call's arguments are one JSON document past this check, so
  // only a Responses reply (a custom tool's input) can still fail to render.
  RETURN_IF_ERROR(missing_tool_call_id_error(acc.reply));
  std::string out;
  switch (acc.client_format) {
    case ApiFormat::chat_completions:
      close_chat(acc, out);
      break;
    case ApiFormat::responses: {
      ASSIGN_OR_RETURN(Json final_reply, build_client_reply(acc.reply, ApiFormat::responses, acc.tool_names,
                                                            /*final=*/true));
      const std::uint64_t sequence = acc.sequence_number;
      if (Status closed = close_responses(acc, std::move(final_reply), out); !closed.ok()) {
        acc.sequence_number = sequence;
        return std::move(closed).error();
      }
      break;
    }
    case ApiFormat::messages:
      close_messages(acc, out);
      break;
  }
  acc.finished = true;
  return out;
}

std::string emit_stream_failure(ReplyAccumulator& acc, std::string_view message) {
  acc.finished = true;
  std::string out;
  if (acc.client_format == ApiFormat::responses) {
    auto snapshot = build_client_reply(acc.reply, ApiFormat::responses, acc.tool_names, /*final=*/false);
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
