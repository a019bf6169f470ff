/*
 * Rewrites a Gemini body as a chat request, returning at the first error. The system message goes
 * first, then the contents are walked in order: each one's parts are sorted into a TurnLists,
 * which is then flushed into the message array. One OpenCallTable spans the walk; a call's id is
 * queued when its part is read and taken when a response of that name is read, so the order of
 * reading decides which ids match. Tools, generation settings and the calling mode are added once
 * the messages are complete.
 */
#include "translation/gemini/request_bridge.h"

#include <string>
#include <utility>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "translation/gemini/open_call_table.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;
using json::compact_json;
using translation::find_member;

constexpr std::string_view kSystemSeparator = "\n";

// A member of the Gemini form under its camelCase name or, failing that, its
// snake_case one: the service reads both (the Python client sends
// parameters_json_schema), so a client may send either.
const Json* gemini_member(const Json* object, std::string_view camel, std::string_view snake) {
  if (const Json* value = find_member(object, camel)) return value;
  return find_member(object, snake);
}

// The system message from systemInstruction.parts, when that is an array. A
// part without string text adds nothing, so the content may be empty.
std::optional<Json> system_message(const Json& body) {
  const Json* parts =
      translation::as_array(find_member(gemini_member(&body, "systemInstruction", "system_instruction"), "parts"));
  if (parts == nullptr) return std::nullopt;
  std::string content;
  // A flag and not a test for empty content, because an empty first text still counts as a line:
  // the texts "" and "a" give "\na".
  bool first = true;
  for (const Json& part : *parts) {
    const Json* text = find_member(&part, "text");
    if (text == nullptr || !text->is_string()) continue;
    if (!first) content += kSystemSeparator;
    content += text->get_ref<const std::string&>();
    first = false;
  }
  return Json{{"role", "system"}, {"content", std::move(content)}};
}

// The three lists one Gemini content turns into.
struct TurnLists {
  // These start as arrays, not as null, so a turn made of calls alone is written with the content
  // [].
  Json content = Json::array();
  Json tool_calls = Json::array();
  Json tool_messages = Json::array();
};

// Built from positions, so the same body gives the same ids on every conversion. The part index
// counts parts of every kind: a call that is the second part of the first content gets "call_0_1".
std::string fallback_call_id(std::size_t content_index, std::size_t part_index) {
  return "call_" + std::to_string(content_index) + "_" + std::to_string(part_index);
}

// Queues the call's id under its name and adds the call to the turn. Chat wants the arguments as
// JSON text, so args are serialised, and a call without args gets "{}".
Status read_function_call(const Json& call, std::size_t content_index, std::size_t part_index,
                          OpenCallTable& open_calls, TurnLists& turn) {
  const Json* name = find_member(&call, "name");
  if (name == nullptr || !name->is_string()) return make_error("Invalid function call");
  const Json* given_id = find_member(&call, "id");
  // An id that is not a string is treated like a missing one and replaced.
  std::string id = given_id != nullptr && given_id->is_string() ? given_id->get<std::string>()
                                                                : fallback_call_id(content_index, part_index);
  const Json* args = find_member(&call, "args");
  const std::string& function_name = name->get_ref<const std::string&>();
  // The table gets its own copy of the id; this has to come before the id is moved into the tool
  // call below.
  open_calls.open(function_name, id);
  turn.tool_calls.push_back(
      Json{{"id", std::move(id)},
           {"type", "function"},
           {"function",
            {{"name", function_name}, {"arguments", args != nullptr ? compact_json(*args) : std::string("{}")}}}});
  return ok_status();
}

// Needs either an id in the response or an open call of its name. A response that comes before its
// call therefore converts only when it brings its own id.
Status read_function_response(const Json& response, OpenCallTable& open_calls, TurnLists& turn) {
  const Json* name = find_member(&response, "name");
  if (name == nullptr || !name->is_string()) return make_error("Invalid function response");
  // A response carrying its own id still answers the oldest open call of its
  // name, so that later responses without ids stay matched to their calls.
  std::optional<std::string> id = open_calls.take(name->get_ref<const std::string&>());
  const Json* given_id = find_member(&response, "id");
  // The response's own id wins over the one taken. With calls "a" and "b" of one name, a response
  // with id "a" removes "a" from the queue, and a following response without an id gets "b".
  if (given_id != nullptr && given_id->is_string()) id = given_id->get<std::string>();
  if (!id) return make_error("Unmatched function response");
  const Json* payload = find_member(&response, "response");
  turn.tool_messages.push_back(Json{{"role", "tool"},
                                    {"tool_call_id", std::move(*id)},
                                    {"content", payload != nullptr ? compact_json(*payload) : std::string("null")}});
  return ok_status();
}

// Joins type and payload into a data URL: "image/png" with data "AAAA" gives
// "data:image/png;base64,AAAA". The base64 text is passed on undecoded.
Status read_inline_data(const Json& data, TurnLists& turn) {
  const Json* mime_type = gemini_member(&data, "mimeType", "mime_type");
  if (mime_type == nullptr || !mime_type->is_string() ||
      !mime_type->get_ref<const std::string&>().starts_with("image/")) {
    return make_error("Only inline images are supported by this bridge");
  }
  const std::string_view bytes = translation::text_or_empty(find_member(&data, "data"));
  std::string url = "data:" + mime_type->get<std::string>() + ";base64,";
  url.append(bytes);
  turn.content.push_back(Json{{"type", "image_url"}, {"image_url", {{"url", std::move(url)}}}});
  return ok_status();
}

// One part; the first member of text, functionCall, functionResponse and
// inlineData that the part has decides how it is read.
Status read_part(const Json& part, std::size_t content_index, std::size_t part_index, OpenCallTable& open_calls,
                 TurnLists& turn) {
  if (const Json* text = find_member(&part, "text")) {
    turn.content.push_back(Json{{"type", "text"}, {"text", *text}});
    return ok_status();
  }
  if (const Json* call = gemini_member(&part, "functionCall", "function_call")) {
    return read_function_call(*call, content_index, part_index, open_calls, turn);
  }
  if (const Json* response = gemini_member(&part, "functionResponse", "function_response")) {
    return read_function_response(*response, open_calls, turn);
  }
  if (const Json* data = gemini_member(&part, "inlineData", "inline_data")) return read_inline_data(*data, turn);
  return make_error("Unsupported Gemini content part");
}

// Appends the messages of one content: its tool messages first, then one user
// or assistant message when it has content parts or calls.
Status read_content(const Json& content, std::size_t content_index, OpenCallTable& open_calls, Json& messages) {
  // Only "model" maps to the assistant; another role, or none at all, is written as the user's.
  const std::string_view role = translation::is_text(find_member(&content, "role"), "model") ? "assistant" : "user";
  const Json* parts = translation::as_array(find_member(&content, "parts"));
  if (parts == nullptr) return make_error("Missing Gemini parts");
  TurnLists turn;
  for (std::size_t j = 0; j < parts->size(); ++j) {
    RETURN_IF_ERROR(read_part((*parts)[j], content_index, j, open_calls, turn));
  }
  // Chat expects tool messages directly after the assistant message that made the calls. A user
  // text from the same content placed before them would break that sequence.
  for (Json& message : turn.tool_messages) messages.push_back(std::move(message));
  // A content holding only function responses ends here, without an empty user message after them;
  // an empty parts array adds no message at all.
  if (turn.content.empty() && turn.tool_calls.empty()) return ok_status();
  Json message{{"role", role}, {"content", std::move(turn.content)}};
  // Set only when there are calls, so a plain text message carries no empty tool_calls list.
  if (!turn.tool_calls.empty()) message["tool_calls"] = std::move(turn.tool_calls);
  messages.push_back(std::move(message));
  return ok_status();
}

// Flattens the declarations of all tools into one list: a tool with two declarations followed by a
// tool with one gives three chat functions, in that order.
Result<Json> read_tools(const Json& tools) {
  Json converted = Json::array();
  for (const Json& tool : tools) {
    const Json* declarations =
        translation::as_array(gemini_member(&tool, "functionDeclarations", "function_declarations"));
    if (declarations == nullptr) return make_error("Only Gemini function declaration tools are supported");
    for (const Json& declaration : *declarations) {
      Json copy = declaration;
      // A schema given in this member replaces any "parameters" the declaration has. Both
      // spellings are erased afterwards, so the schema goes upstream under one name.
      if (const Json* schema = gemini_member(&declaration, "parametersJsonSchema", "parameters_json_schema")) {
        copy["parameters"] = *schema;
      }
      // Erasing by key throws on a Json that is not an object, and nothing before this has checked
      // what kind of value the declaration is.
      if (copy.is_object()) {
        copy.erase("parametersJsonSchema");
        copy.erase("parameters_json_schema");
      }
      // Gemini spells schema types in upper case, such as "STRING", where JSON Schema has
      // "string". This runs after the schema has been put in place so that it is covered as well.
      lowercase_schema_types(copy);
      converted.push_back(Json{{"type", "function"}, {"function", std::move(copy)}});
    }
  }
  return converted;
}

// Only the names change; values are copied as they are, so maxOutputTokens 256 becomes max_tokens
// 256. A setting the client left out is not added to the request.
void copy_generation_settings(const Json& config, Json& request) {
  struct Setting {
    std::string_view camel;
    std::string_view snake;
    std::string_view chat;
  };
  static constexpr Setting kSettings[] = {
      {"temperature", "temperature", "temperature"},
      {"topP", "top_p", "top_p"},
      {"maxOutputTokens", "max_output_tokens", "max_tokens"},
      {"stopSequences", "stop_sequences", "stop"},
  };
  for (const Setting& setting : kSettings) {
    if (const Json* value = gemini_member(&config, setting.camel, setting.snake)) {
      request[std::string(setting.chat)] = *value;
    }
  }
  if (translation::is_text(gemini_member(&config, "responseMimeType", "response_mime_type"), "application/json")) {
    request["response_format"] = Json{{"type", "json_object"}};
  }
}

// The comparison is exact. "AUTO" has no case of its own and takes the default, as does any
// unknown mode.
std::string_view tool_choice_for(std::string_view mode) {
  if (mode == "ANY") return "required";
  if (mode == "NONE") return "none";
  return "auto";
}

}  // namespace

Result<Json> gemini_request_to_chat(std::string_view model, const Json& body) {
  // Comes before all other reading, so this error is the one reported even when the contents are
  // also malformed.
  if (gemini_member(&body, "cachedContent", "cached_content") != nullptr) {
    return make_error("Gemini cached content is not supported by this bridge");
  }
  Json messages = Json::array();
  if (auto system = system_message(body)) messages.push_back(std::move(*system));

  const Json* contents = translation::as_array(find_member(&body, "contents"));
  if (contents == nullptr) return make_error("Missing Gemini contents");
  // Declared outside the loop because a response usually sits in a later content than its call; a
  // table per content would lose the ids in between.
  OpenCallTable open_calls;
  for (std::size_t i = 0; i < contents->size(); ++i) {
    RETURN_IF_ERROR(read_content((*contents)[i], i, open_calls, messages));
  }

  Json request{{"model", std::string(model)}, {"messages", std::move(messages)}, {"stream", false}};
  if (const Json* tools = translation::as_array(find_member(&body, "tools"))) {
    ASSIGN_OR_RETURN(Json converted, read_tools(*tools));
    // An empty tools array, or tools with empty declaration lists, leaves the member out instead
    // of sending [].
    if (!converted.empty()) request["tools"] = std::move(converted);
  }
  if (const Json* config = gemini_member(&body, "generationConfig", "generation_config")) {
    copy_generation_settings(*config, request);
  }
  const Json* calling = gemini_member(gemini_member(&body, "toolConfig", "tool_config"), "functionCallingConfig",
                                      "function_calling_config");
  const Json* mode = find_member(calling, "mode");
  // Without a string mode tool_choice is not set, which is different from sending "auto".
  if (mode != nullptr && mode->is_string()) {
    request["tool_choice"] = std::string(tool_choice_for(mode->get_ref<const std::string&>()));
  }
  return request;
}

// Edits in place and recurses as deep as the value is nested:
// {"type":"ARRAY","items":{"type":"STRING"}} ends up with "array" and "string". Strings under
// other names, such as enum values, keep their case.
void lowercase_schema_types(Json& value) {
  if (value.is_array()) {
    for (Json& element : value) lowercase_schema_types(element);
    return;
  }
  if (!value.is_object()) return;
  for (auto& [name, member] : value.items()) {
    if (name == "type") {
      if (member.is_string()) member = velmora::to_lower_utf8(member.get_ref<const std::string&>());
      continue;
    }
    lowercase_schema_types(member);
  }
}

}  // namespace velmora::translation
