/*
 * Builds the gateway's own JSON error reply, passing the same status to the response and the body.
 */
#include "gateway/body/error_bodies.h"

#include "common/json/writer.h"

namespace velmora::gateway {

Response proxy_error_reply(std::uint16_t status, std::string_view message) {
  nlohmann::json body = {{"error", {{"code", status}, {"message", message}, {"type", "velmora_proxy_error"}}}};
  return json_response(status, json::compact_json(body));
}

}  // namespace velmora::gateway
