#pragma once
// Writing a neutral conversation in an upstream format: chat messages with
// assistant tool calls and "tool" messages, Responses input items with function
// calls and outputs, or Messages turns and system blocks with tool_use and
// tool_result blocks.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/request/conversation.h"

namespace velmora::translation {

struct RenderedConversation {
  std::vector<nlohmann::json> messages;  // messages, or Responses input items
  std::vector<nlohmann::json> system;    // Messages system blocks; empty otherwise
};

// Renders `messages` for `upstream`. Roles other than "system", "developer"
// (taken as "system"), "user" and "assistant" fail with "Unsupported role: {}";
// other failures are conversion errors. Nothing partial is returned. Pure.
Result<RenderedConversation> render_conversation(const std::vector<ConversationMessage>& messages, ApiFormat upstream);

// render_conversation for a Chat Completions upstream appended to `out` as the
// compact JSON text of its messages array, without building the values: the
// same failures in the same order; on failure `out` holds a partial text.
Status append_chat_conversation_json(const std::vector<ConversationMessage>& messages, std::string& out);

}  // namespace velmora::translation
