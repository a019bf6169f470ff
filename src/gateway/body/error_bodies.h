#pragma once
// The two JSON error bodies the gateway writes itself. Members are written in
// ascending name order, compactly.

#include <cstdint>
#include <string_view>

#include "gateway/body/response_body.h"
#include "translation/stream/protocol_error_body.h"

namespace velmora::gateway {

// `status`, application/json, {"error":{"code":<status>,"message":...,"type":"velmora_proxy_error"}}.
Response proxy_error_reply(std::uint16_t status, std::string_view message);

// The protocol error body in the client's format (built by the translation layer).
using translation::protocol_error_body;

}  // namespace velmora::gateway
