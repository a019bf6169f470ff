/*
 * Answers a POST during a pause with a 404 JSON error built from one fixed message, and gives
 * nullopt for any other request so that the caller goes on routing it.
 */
#include "gateway/server/pause_gate.h"

#include <nlohmann/json.hpp>

namespace velmora::gateway {

const std::string_view kGatewayPausedMessage =
    "Velmora 网关已暂停，请在 Velmora 中恢复服务后重试。Gateway paused; resume Velmora before sending another request.";

Response gateway_paused_reply() {
  // Serialized once, on the first call; later replies copy the finished text.
  static const std::string body =
      nlohmann::json{
          {"error", {{"code", "gateway_paused"}, {"message", kGatewayPausedMessage}, {"type", "not_found_error"}}}}
          .dump();
  Response r = json_response(404, body);
  r.headers.push_back({"x-should-retry", "false"});
  return r;
}

std::optional<Response> pause_gate_middleware(const std::atomic<bool>& paused, std::string_view method) {
  if (paused.load(std::memory_order_acquire) && method == "POST") return gateway_paused_reply();
  return std::nullopt;
}

}  // namespace velmora::gateway
