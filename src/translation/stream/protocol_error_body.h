#pragma once
// The JSON error body of a protocol conversion failure, in the client's format.
// Converted streams send it inside their failure event; the gateway answers
// non-streamed conversion failures with it.

#include <nlohmann/json.hpp>
#include <string_view>

#include "translation/request/api_format.h"

namespace velmora::translation {

// Messages: {"error":{"message":M,"type":"api_error"},"type":"error"}.
// Chat Completions and Responses:
// {"error":{"code":"protocol_error","message":M,"type":"velmora_proxy_error"}}.
// Cannot fail.
nlohmann::json protocol_error_body(ApiFormat client, std::string_view message);

}  // namespace velmora::translation
