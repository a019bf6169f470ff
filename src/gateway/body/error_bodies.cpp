#include "gateway/body/error_bodies.h"

namespace velmora::gateway {

Response proxy_error_reply(std::uint16_t status, std::string_view message) {
  nlohmann::json body = {{"error", {{"code", status}, {"message", message}, {"type", "velmora_proxy_error"}}}};
  return json_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace velmora::gateway
