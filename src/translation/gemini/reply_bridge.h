#pragma once
// Complete chat-completions reply -> Gemini generateContent reply.
//
// Carries the first choice's text and tool calls, its finish reason and the
// three token counts; nothing else (no model version, response id or safety
// ratings). Pure function: no I/O, thread-safe.

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::translation {

// {candidates: [{content: {parts, role: "model"}, finishReason, index: 0}],
//  usageMetadata: {promptTokenCount, candidatesTokenCount, totalTokenCount}}.
// Parts: the message's string content as {text} (an empty string included),
// then each tool call as {functionCall: {id, name, args}} with its arguments
// parsed ("{}" when not a string). Token counts are copied as found, null when
// absent. Fails when there is no first choice or a call's arguments are not
// JSON; the endpoint answers every failure with the same 502, so the messages
// are for logs and tests only.
Result<nlohmann::json> chat_response_to_gemini(const nlohmann::json& reply);

}  // namespace velmora::translation
