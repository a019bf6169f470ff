/*
 * Builds the Gemini reply in one pass: the first choice is found, its message is turned into a
 * list of parts, and the finish reason and token counts are wrapped around that list. Lookups are
 * chained without checks in between, so find_member has to accept a null object, as it gets one
 * when the message or usage is absent.
 */
#include "translation/gemini/reply_bridge.h"

#include <string_view>

#include "common/json/access.h"

namespace velmora::translation {
namespace {

using Json = nlohmann::json;
using translation::find_member;

// The value at the pointer "/choices/0": an array's first element, or an
// object's member named "0".
const Json* first_choice(const Json& reply) {
  const Json* choices = find_member(&reply, "choices");
  if (choices == nullptr) return nullptr;
  if (choices->is_array()) return translation::find_element(choices, 0);
  return find_member(choices, "0");
}

Json member_or_null(const Json* object, std::string_view name) {
  const Json* value = find_member(object, name);
  return value != nullptr ? *value : Json(nullptr);
}

// Any other reason reads as a normal stop, so "tool_calls" gives "STOP" too.
std::string_view gemini_finish_reason(const Json* finish_reason) {
  if (translation::is_text(finish_reason, "length")) return "MAX_TOKENS";
  if (translation::is_text(finish_reason, "content_filter")) return "SAFETY";
  return "STOP";
}

Result<Json> function_call_part(const Json& call) {
  const Json* function = find_member(&call, "function");
  const Json* arguments = find_member(function, "arguments");
  // Chat replies carry arguments as JSON text where Gemini has a value, so the text {"a":1}
  // becomes an object with member a. An empty string is still a string and goes to the parser; it
  // is not replaced by "{}".
  const std::string_view text =
      arguments != nullptr && arguments->is_string() ? translation::text_or_empty(arguments) : std::string_view("{}");
  ASSIGN_OR_RETURN(Json args, translation::parse_json_document(text));
  return Json{
      {"functionCall",
       {{"id", member_or_null(&call, "id")}, {"name", member_or_null(function, "name")}, {"args", std::move(args)}}}};
}

}  // namespace

Result<Json> chat_response_to_gemini(const Json& reply) {
  const Json* choice = first_choice(reply);
  if (choice == nullptr) return make_error("Upstream returned no completion");
  const Json* message = find_member(choice, "message");

  // Stays an empty array when the message has neither string content nor calls; the candidate is
  // returned all the same.
  Json parts = Json::array();
  if (const Json* content = find_member(message, "content"); content != nullptr && content->is_string()) {
    parts.push_back(Json{{"text", *content}});
  }
  if (const Json* calls = translation::as_array(find_member(message, "tool_calls"))) {
    for (const Json& call : *calls) {
      // One call with unparsable arguments fails the whole reply, and the parts gathered so far
      // are dropped.
      ASSIGN_OR_RETURN(Json part, function_call_part(call));
      parts.push_back(std::move(part));
    }
  }

  const Json* usage = find_member(&reply, "usage");
  Json usage_metadata{{"promptTokenCount", member_or_null(usage, "prompt_tokens")},
                      {"candidatesTokenCount", member_or_null(usage, "completion_tokens")},
                      {"totalTokenCount", member_or_null(usage, "total_tokens")}};
  Json candidate{{"content", {{"parts", std::move(parts)}, {"role", "model"}}},
                 {"finishReason", std::string(gemini_finish_reason(find_member(choice, "finish_reason")))},
                 {"index", 0}};
  return Json{{"candidates", Json::array({std::move(candidate)})}, {"usageMetadata", std::move(usage_metadata)}};
}

}  // namespace velmora::translation
