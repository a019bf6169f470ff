/*
 * Turns the conversation in a client's request body into one flat list of neutral messages.
 * Responses bodies are read item by item, where an item gives one message or none; Chat
 * Completions and Messages bodies share one reader that fills each message in its place in the
 * list. Tool results end up as parts of "user" messages in both paths, so a "tool" role never
 * leaves here. The first error ends the read, and the caller gets that error instead of a list.
 */
#include "translation/request/read_conversation.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "translation/request/content_parts.h"
#include "translation/request/conversion_error.h"

namespace velmora::translation {
namespace {

// The reference is to the caller's value or to a static null that lives as long as the program, so
// a missing "content" reaches parse_content_parts as JSON null instead of a null pointer.
const Json& value_or_null(const Json* value) {
  static const Json kNull = nullptr;
  return value != nullptr ? *value : kNull;
}

// Chat Completions and Messages elements of "messages", read into `message`
// in its place in the list.
Status read_chat_style_message(const Json& element, ApiFormat client, ConversationMessage& message) {
  const auto role = non_empty_text(find_member(element, "role"));
  if (!role) return missing_member_error("role");
  message.role = std::string(*role);
  ASSIGN_OR_RETURN(message.content, parse_content_parts(value_or_null(find_member(element, "content")), client));

  // A "tool" message becomes a "user" message with one result part: content "42" for call c1 turns
  // into a ToolResult for c1 that holds the text 42.
  if (message.role == "tool") {
    const auto call_id = non_empty_text(find_member(element, "tool_call_id"));
    if (!call_id) return missing_member_error("tool_call_id");
    // The parsed parts are moved into the result before the new list replaces them; the other
    // order would lose them.
    std::vector<ContentPart> result;
    result.push_back(ContentPart{ContentPart::ToolResult{*call_id, std::move(message.content), false}});
    message.content = std::move(result);
    message.role = "user";
  }
  // Calls are added behind the parts already read from "content", so text comes before calls.
  // Their arguments stay unparsed text.
  if (const Json* calls = as_array(find_member(element, "tool_calls"))) {
    for (const Json& call : *calls) {
      if (!is_text(find_member(call, "type"), "function")) return unsupported_feature_error("non-function tool calls");
      const auto id = non_empty_text(find_member(call, "id"));
      if (!id) return missing_member_error("id");
      const Json* function = find_member(call, "function");
      const auto name = non_empty_text(find_member(function, "name"));
      if (!name) return missing_member_error("name");
      message.content.push_back(ContentPart{
          ContentPart::ToolCall{*id, *name, std::string(text_or_empty(find_member(function, "arguments")))}});
    }
  }
  // Being present is enough to be refused, even with a null value.
  if (find_member(element, "function_call") != nullptr) {
    return unsupported_feature_error("legacy function_call; use tool_calls");
  }
  return ok_status();
}

ConversationMessage single_part_message(std::string role, ContentPart part) {
  ConversationMessage message{std::move(role), {}};
  // Added with push_back because a braced initializer list could only copy the part, not move it.
  message.content.push_back(std::move(part));
  return message;
}

// An empty optional means that the item is left out without an error.
Result<std::optional<ConversationMessage>> read_responses_item(const Json& item) {
  const std::string_view type = text_or_empty(find_member(item, "type"));
  // An item without a type is read as a message, so a bare role and content will do.
  if (type.empty() || type == "message") {
    const auto role = non_empty_text(find_member(item, "role"));
    if (!role) return unsupported_feature_error(type);
    ConversationMessage message{std::string(*role), {}};
    ASSIGN_OR_RETURN(message.content,
                     parse_content_parts(value_or_null(find_member(item, "content")), ApiFormat::responses));
    return std::optional<ConversationMessage>(std::move(message));
  }
  if (type == "reasoning") return std::optional<ConversationMessage>();

  const bool call = type == "function_call" || type == "custom_tool_call";
  const bool output = type == "function_call_output" || type == "custom_tool_call_output";
  if (!call && !output) return unsupported_feature_error(type);
  const auto call_id = non_empty_text(find_member(item, "call_id"));
  if (!call_id) return missing_member_error("call_id");
  // Outputs are finished before the name is looked for, since they are tied to their call by
  // call_id alone.
  if (output) {
    ASSIGN_OR_RETURN(std::vector<ContentPart> content,
                     parse_content_parts(value_or_null(find_member(item, "output")), ApiFormat::responses));
    return std::optional<ConversationMessage>(
        single_part_message("user", ContentPart{ContentPart::ToolResult{*call_id, std::move(content), false}}));
  }
  const auto name = non_empty_text(find_member(item, "name"));
  if (!name) return missing_member_error("name");
  // A custom call carries free text, which is wrapped so that arguments are a JSON object for both
  // kinds of call: input ls becomes {"input":"ls"}.
  std::string arguments = type == "function_call"
                              ? std::string(text_or_empty(find_member(item, "arguments")))
                              : json::compact_json(Json{{"input", text_or_empty(find_member(item, "input"))}});
  return std::optional<ConversationMessage>(
      single_part_message("assistant", ContentPart{ContentPart::ToolCall{*call_id, *name, std::move(arguments)}}));
}

Result<std::vector<ConversationMessage>> read_responses_conversation(const Json& body) {
  // The turns behind such a reference are not in the body, so going on would drop them silently.
  // An explicit null counts as no reference.
  if (find_non_null(body, "previous_response_id") != nullptr || find_non_null(body, "conversation") != nullptr) {
    return unsupported_feature_error("server-side conversation references; send the full input history");
  }
  std::vector<ConversationMessage> messages;
  if (const auto instructions = non_empty_text(find_member(body, "instructions"))) {
    messages.push_back(single_part_message("system", ContentPart{ContentPart::Text{*instructions}}));
  }
  const Json* input = find_member(body, "input");
  // A string input is short for a single user message.
  if (input != nullptr && input->is_string()) {
    messages.push_back(
        single_part_message("user", ContentPart{ContentPart::Text{input->get_ref<const std::string&>()}}));
    return messages;
  }
  // Input that is neither a string nor an array adds no messages and is not an error.
  if (const Json* items = as_array(input)) {
    for (const Json& item : *items) {
      ASSIGN_OR_RETURN(std::optional<ConversationMessage> message, read_responses_item(item));
      if (message) messages.push_back(std::move(*message));
    }
  }
  return messages;
}

}  // namespace

Result<std::vector<ConversationMessage>> read_client_conversation(const Json& body, ApiFormat client) {
  if (client == ApiFormat::responses) return read_responses_conversation(body);
  std::vector<ConversationMessage> messages;
  if (client == ApiFormat::messages) {
    // Messages clients send the system prompt beside the list, so it is put in front as a message
    // of its own.
    if (const Json* system = find_non_null(body, "system")) {
      ConversationMessage message{"system", {}};
      ASSIGN_OR_RETURN(message.content, parse_content_parts(*system, ApiFormat::messages));
      messages.push_back(std::move(message));
    }
  }
  if (const Json* elements = as_array(find_member(body, "messages"))) {
    // Each element is added empty and then filled through a reference; if reading it fails, the
    // half-filled message goes away with the whole list.
    messages.reserve(messages.size() + elements->size());
    for (const Json& element : *elements)
      RETURN_IF_ERROR(read_chat_style_message(element, client, messages.emplace_back()));
  }
  return messages;
}

}  // namespace velmora::translation
