#pragma once
// The two JSON error bodies the gateway writes itself. Members are written in
// ascending name order, compactly.

#include <cstdint>
#include <string_view>

#include "protocol/stream/protocol_error_body.h"
#include "proxy/response_body.h"

namespace velmora::proxy {

// `status`, application/json, {"error":{"code":<status>,"message":...,"type":"velmora_proxy_error"}}.
Response proxy_error_reply(std::uint16_t status, std::string_view message);

// The protocol error body in the client's format (built by the translation layer).
using protocol::protocol_error_body;

}  // namespace velmora::proxy
