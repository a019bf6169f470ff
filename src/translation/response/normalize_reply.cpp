/*
 * Reads a complete upstream body into a ReplyRecord. normalize_upstream_reply first rejects a
 * reported error, then makes the record, reads the usage and hands the body to the reader for its
 * format. Each reader appends text and tool calls to record.items and settles the finish reason,
 * failing on content types it does not know. Tool calls are checked once at the end, so the
 * readers may store incomplete ones.
 */
#include "translation/response/normalize_reply.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "translation/response/finish_words.h"

namespace velmora::translation {
namespace {

std::string text_of(const Json* object, std::string_view key) {
  return std::string(text_or_empty(find_member(object, key)));
}

Error unsupported_output(std::string_view type) {
  return make_error("Unsupported upstream output: " + std::string(type));
}

Error unsupported_content(std::string_view type) {
  return make_error("Unsupported upstream content: " + std::string(type));
}

// Only the first choice is read; further choices are ignored. Items are appended as content,
// refusal, then tool calls, whatever the order of these members in the body.
Status read_chat_completion(const Json& body, ReplyRecord& record) {
  const Json* choice = find_element(find_member(body, "choices"), 0);
  if (choice == nullptr) return make_error("Upstream returned no choices");
  const Json* message = find_member(choice, "message");

  // String content gives one item and an array gives one item per part; content of another type,
  // such as null, adds nothing and is not an error.
  if (const Json* content = find_member(message, "content")) {
    if (content->is_string()) {
      record.items.push_back(ReplyItem::text(content->get<std::string>()));
    } else if (content->is_array()) {
      for (const Json& part : *content) {
        if (!is_text(find_member(part, "type"), "text")) {
          return make_error("Unsupported upstream output content");
        }
        record.items.push_back(ReplyItem::text(text_of(&part, "text")));
      }
    }
  }
  // A refusal is added after any content, as a separate text item, so the record does not show
  // that it was a refusal.
  if (const Json* refusal = find_member(message, "refusal"); refusal != nullptr && refusal->is_string()) {
    record.items.push_back(ReplyItem::text(refusal->get<std::string>()));
  }
  if (const Json* calls = as_array(find_member(message, "tool_calls"))) {
    for (const Json& call : *calls) {
      const Json* function = find_member(call, "function");
      record.items.push_back(
          ReplyItem::tool_call(text_of(&call, "id"), text_of(function, "name"), text_of(function, "arguments")));
    }
  }
  // Copied without translation, so it may be a word this program does not know. finish_words then
  // decides between "tool_calls" and "stop" from the items.
  record.finish_reason = text_of(choice, "finish_reason");
  return ok_status();
}

Status read_response(const Json& body, ReplyRecord& record) {
  const Json* status = find_member(body, "status");
  // Tested before the output is read, so a failed response is an error even if it holds usable
  // items.
  if (is_text(status, "failed")) return make_error("Upstream response failed");

  if (const Json* output = as_array(find_member(body, "output"))) {
    for (const Json& item : *output) {
      const Json* type = find_member(item, "type");
      if (type == nullptr || !type->is_string()) return unsupported_output("");
      const std::string_view kind = text_or_empty(type);
      if (kind == "message") {
        const Json* parts = as_array(find_member(item, "content"));
        if (parts == nullptr) continue;
        for (const Json& part : *parts) {
          const Json* part_type = find_member(part, "type");
          if (part_type == nullptr || !part_type->is_string()) return unsupported_content("");
          const std::string_view part_kind = text_or_empty(part_type);
          if (part_kind == "output_text") {
            record.items.push_back(ReplyItem::text(text_of(&part, "text")));
          } else if (part_kind == "refusal") {
            record.items.push_back(ReplyItem::text(text_of(&part, "refusal")));
          } else {
            return unsupported_content(part_kind);
          }
        }
      } else if (kind == "function_call") {
        record.items.push_back(
            ReplyItem::tool_call(text_of(&item, "call_id"), text_of(&item, "name"), text_of(&item, "arguments")));
      } else if (kind != "reasoning") {
        return unsupported_output(kind);
      }
    }
  }

  // Any other status leaves the finish reason the record started with, "stop". An incomplete
  // response counts as "length" unless its reason is "content_filter", so a missing or new reason
  // is also treated as a length cut.
  if (is_text(status, "incomplete")) {
    const Json* reason = find_member(find_member(body, "incomplete_details"), "reason");
    record.finish_reason = is_text(reason, "content_filter") ? "content_filter" : "length";
  }
  return ok_status();
}

Status read_message(const Json& body, ReplyRecord& record) {
  if (const Json* blocks = as_array(find_member(body, "content"))) {
    for (const Json& block : *blocks) {
      const Json* type = find_member(block, "type");
      if (type == nullptr || !type->is_string()) return unsupported_content("");
      const std::string_view kind = text_or_empty(type);
      if (kind == "text") {
        record.items.push_back(ReplyItem::text(text_of(&block, "text")));
      } else if (kind == "tool_use") {
        // The input is a JSON value here, but the record keeps arguments as text, so it is
        // serialized again. A missing input becomes the text null, which is itself a JSON document
        // and so can pass the later argument check.
        const Json* input = find_member(block, "input");
        record.items.push_back(ReplyItem::tool_call(text_of(&block, "id"), text_of(&block, "name"),
                                                    input == nullptr ? "null" : json::compact_json(*input)));
      } else if (kind != "thinking" && kind != "redacted_thinking") {
        return unsupported_content(kind);
      }
    }
  }
  record.finish_reason = messages_finish_reason(text_or_empty(find_member(body, "stop_reason")));
  return ok_status();
}

}  // namespace

Result<ReplyRecord> normalize_upstream_reply(ApiFormat upstream, const Json& body, std::string model,
                                             ReplyStamp stamp) {
  // Only a non-null "error" counts, because a successful response may carry "error": null.
  if (const Json* error = find_non_null(body, "error")) {
    return make_error("Upstream returned an error: " + json::compact_json(*error));
  }
  ReplyRecord record = new_response_record(std::move(model), std::move(stamp));
  // A body without "usage" leaves the record's counts at their starting values.
  if (const Json* usage = find_member(body, "usage")) read_upstream_usage(record.usage, *usage, upstream);
  Status filled = ok_status();
  switch (upstream) {
    case ApiFormat::chat_completions:
      filled = read_chat_completion(body, record);
      break;
    case ApiFormat::responses:
      filled = read_response(body, record);
      break;
    case ApiFormat::messages:
      filled = read_message(body, record);
      break;
  }
  RETURN_IF_ERROR(filled);
  // Runs after the readers so that all three formats share one rule: an absent id or name, stored
  // as empty text, is rejected here.
  RETURN_IF_ERROR(missing_tool_call_id_error(record));
  return record;
}

Result<ReplyRecord> normalize_upstream_reply(ApiFormat upstream, const Json& body, std::string model) {
  return normalize_upstream_reply(upstream, body, std::move(model), new_reply_stamp());
}

}  // namespace velmora::translation
