/*
 * Writes a ReplyRecord as the JSON reply of one of three client formats. build_client_reply picks
 * the writer; each writer takes its finish words from finish_words and its token counts from
 * write_usage, so only the layout differs here. The chat writer has no failing step, while the
 * Messages and Responses writers convert item by item and return the first error in place of a
 * partial reply. The item builders can also be called alone, for one block or one output item.
 */
#include "translation/response/client_reply.h"

#include <string>

#include "common/json/access.h"
#include "translation/response/finish_words.h"

namespace velmora::translation {
namespace {

// Joins every Text item without a separator and gathers the calls in their own array, so the order
// between text and calls is not kept: text "a", a call, text "b" becomes content "ab" with one
// tool call.
Json chat_reply(const ReplyRecord& record) {
  std::string text;
  Json tool_calls = Json::array();
  for (const ReplyItem& item : record.items) {
    if (const auto* t = std::get_if<ReplyItem::Text>(&item.value)) {
      text += t->text;
    } else {
      tool_calls.push_back(build_tool_call_json(item));
    }
  }
  // A reply with no text, or only empty text, gets null content. "tool_calls" is added only when
  // there is a call, never as an empty array.
  Json message{{"role", "assistant"}, {"content", text.empty() ? Json(nullptr) : Json(std::move(text))}};
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
  return Json{
      {"id", record.id},
      {"object", "chat.completion"},
      {"created", record.created},
      {"model", record.model},
      {"choices", Json::array({Json{
                      {"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_words(record).chat}}})},
      {"usage", write_usage(record.usage, ApiFormat::chat_completions)}};
}

// Each item becomes its own block, so text and tool calls keep their order, unlike in the chat
// reply.
Result<Json> messages_reply(const ReplyRecord& record) {
  Json content = Json::array();
  for (const ReplyItem& item : record.items) {
    ASSIGN_OR_RETURN(Json block, render_messages_content_block(item));
    content.push_back(std::move(block));
  }
  return Json{{"id", record.id},
              {"type", "message"},
              {"role", "assistant"},
              {"model", record.model},
              {"content", std::move(content)},
              {"stop_reason", finish_words(record).messages},
              {"stop_sequence", nullptr},
              {"usage", write_usage(record.usage, ApiFormat::messages)}};
}

Result<Json> responses_reply(const ReplyRecord& record, const ToolNameContext& names, bool final) {
  FinishWords words = finish_words(record);
  Json output = Json::array();
  // The snapshot does not look at the items at all, so tool arguments that are still incomplete
  // cannot make it fail.
  if (final) {
    for (std::size_t i = 0; i < record.items.size(); ++i) {
      ASSIGN_OR_RETURN(Json item, build_response_output_item(record, i, names, /*final=*/true));
      output.push_back(std::move(item));
    }
  }
  return Json{
      {"id", record.id},
      {"object", "response"},
      {"created_at", record.created},
      {"model", record.model},
      {"status", final ? words.responses_status : "in_progress"},
      {"error", nullptr},
      {"incomplete_details", words.incomplete_reason != nullptr ? Json{{"reason", words.incomplete_reason}} : Json()},
      {"output", std::move(output)},
      {"usage", final ? write_usage(record.usage, ApiFormat::responses) : Json(nullptr)},
      {"parallel_tool_calls", true},
      {"tool_choice", "auto"},
      {"tools", Json::array()},
      {"store", false}};
}

// The index is the item's place in the record, so an item gets the same id in its in-progress and
// its final form as long as items are only appended. Prefix "msg_", record id "resp_ab" and index
// 2 give "msg_resp_ab_2".
std::string item_id(const char* prefix, const ReplyRecord& record, std::size_t index) {
  return std::string(prefix) + record.id + "_" + std::to_string(index);
}

// A custom tool's plain input travels as the "input" member of a JSON arguments object:
// {"input":"ls"} yields ls. Arguments that do not parse, or whose "input" is missing or not a
// string, are an error.
Result<std::string> custom_tool_input(const std::string& arguments) {
  ASSIGN_OR_RETURN(Json parsed, parse_json_document(arguments));
  const Json* input = find_member(parsed, "input");
  if (input == nullptr || !input->is_string()) return make_error("Custom tool arguments must include a string input");
  return input->get<std::string>();
}

}  // namespace

Json build_tool_call_json(const ReplyItem& item) {
  const auto* call = std::get_if<ReplyItem::ToolCall>(&item.value);
  if (call == nullptr) return nullptr;
  // The arguments stay a JSON string here and are not parsed, so this builder does not notice
  // malformed ones.
  return Json{
      {"id", call->id}, {"type", "function"}, {"function", Json{{"name", call->name}, {"arguments", call->arguments}}}};
}

Result<Json> render_messages_content_block(const ReplyItem& item) {
  if (const auto* text = std::get_if<ReplyItem::Text>(&item.value)) {
    return Json{{"type", "text"}, {"text", text->text}};
  }
  // ReplyItem's variant has two alternatives, so once Text is ruled out std::get finds a ToolCall.
  const auto& call = std::get<ReplyItem::ToolCall>(item.value);
  // "input" holds a JSON value, not text, so the arguments must be parsed; a parse error is
  // returned to the caller.
  ASSIGN_OR_RETURN(Json input, parse_json_document(call.arguments));
  return Json{{"type", "tool_use"}, {"id", call.id}, {"name", call.name}, {"input", std::move(input)}};
}

Result<Json> build_response_output_item(const ReplyRecord& record, std::size_t index, const ToolNameContext& names,
                                        bool final) {
  if (index >= record.items.size()) return make_error("Reply item index is out of range");
  const ReplyItem& item = record.items[index];
  const char* status = final ? "completed" : "in_progress";
  if (const auto* text = std::get_if<ReplyItem::Text>(&item.value)) {
    Json content = Json::array();
    // The in-progress form of an item announces it with empty content, input or arguments; the
    // values appear when it is built again with `final` true.
    if (final) {
      content.push_back(Json{
          {"type", "output_text"}, {"text", text->text}, {"annotations", Json::array()}, {"logprobs", Json::array()}});
    }
    return Json{{"id", item_id("msg_", record, index)},
                {"type", "message"},
                {"role", "assistant"},
                {"status", status},
                {"content", std::move(content)}};
  }

  const auto& call = std::get<ReplyItem::ToolCall>(item.value);
  Json out;
  // The lookup uses the name the upstream used, so it has to come before the namespace step below
  // replaces "name" in the output.
  if (names.custom_tools.count(call.name) != 0) {
    std::string input;
    // Parsing waits for the final form, because arguments that are still arriving are not yet a
    // whole JSON document.
    if (final) {
      ASSIGN_OR_RETURN(input, custom_tool_input(call.arguments));
    }
    out = Json{{"type", "custom_tool_call"}, {"id", item_id("ctc_", record, index)},
               {"call_id", call.id},         {"name", call.name},
               {"input", std::move(input)},  {"status", status}};
  } else {
    out = Json{{"type", "function_call"},
               {"id", item_id("fc_", record, index)},
               {"call_id", call.id},
               {"name", call.name},
               {"arguments", final ? call.arguments : std::string()},
               {"status", status}};
  }
  // Applies to custom and function calls alike: the upstream's flattened name, already written to
  // "name", is overwritten with the tool's own name, and the namespace is given beside it.
  if (const auto it = names.namespaced_names.find(call.name); it != names.namespaced_names.end()) {
    out["namespace"] = it->second.namespace_name;
    out["name"] = it->second.tool_name;
  }
  return out;
}

Result<Json> build_client_reply(const ReplyRecord& record, ApiFormat client, const ToolNameContext& names, bool final) {
  switch (client) {
    case ApiFormat::chat_completions:
      return chat_reply(record);
    case ApiFormat::messages:
      return messages_reply(record);
    case ApiFormat::responses:
      return responses_reply(record, names, final);
  }
  // Reached only if `client` holds a value outside the three enumerators.
  return make_error("Unknown client format");
}

}  // namespace velmora::translation
