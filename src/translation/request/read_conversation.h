#pragma once
// Reading the conversation of a client body into the neutral form.

#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/request/conversation.h"

namespace velmora::translation {

// The client's messages (and system prompt or instructions) in client order.
// Fails with a conversion error for anything the neutral form cannot hold.
Result<std::vector<ConversationMessage>> read_client_conversation(const nlohmann::json& body, ApiFormat client);

}  // namespace velmora::translation
