#pragma once
// Gemini generateContent request -> chat-completions request.
//
// The gateway serves Gemini clients through its chat-completions pipeline: the
// body is rewritten here and from then on is an ordinary chat request (never
// streamed upstream). Carried: text, function calls and responses (ids matched
// by name, first in first out, see open_call_table.h), inline images, function
// declarations, temperature / topP / maxOutputTokens / stopSequences, the JSON
// response mode and the function-calling mode. Cached content and any other
// part or tool kind are refused; every other member is ignored.
// Pure functions: no I/O, thread-safe.

#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::translation {

// The chat request for `body` sent to `model` (the model named in the request
// path): {model, messages, stream: false} plus tools, temperature, top_p,
// max_tokens, stop, response_format and tool_choice when the body gives them.
// A call without an id of its own gets "call_<content index>_<part index>".
// Fails with the first problem found, in this order: cached content, then the
// contents and their parts in order, then the tools. Messages are the texts a
// Gemini client sees in its 400 reply ("Missing Gemini contents", ...).
Result<nlohmann::json> gemini_request_to_chat(std::string_view model, const nlohmann::json& body);

// Lower-cases (Unicode mapping) every string member named "type" in `value`,
// walking arrays and objects. A "type" member that is not a string (a list of
// type names, or a schema object) is left as it is and not walked into.
void lowercase_schema_types(nlohmann::json& value);

}  // namespace velmora::translation
