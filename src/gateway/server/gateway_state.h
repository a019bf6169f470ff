#pragma once
// The state every route handler of one running gateway shares, and the seams
// through which later parts of the request path plug into the server. Copying a
// GatewayState copies the handles; all copies share the same objects. Constant
// after the start that built it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/store/store.h"
#include "config/store/telemetry_sink.h"
#include "gateway/body/response_body.h"
#include "gateway/usage/request_record.h"
#include "http/http_types.h"
#include "routing/health/health_registry.h"

namespace velmora::http {
class HttpClient;
}

namespace velmora::gateway {

// The session map of the forwarding pipeline (defined with the session keys).
class SessionMap;
class ModelListCache;

struct GatewayState;

// How the body reader refused a request body, as the client is told (plain text).
struct BodyRejection {
  std::uint16_t status = 400;
  std::string message;

  bool operator==(const BodyRejection&) const = default;
};

// A request body read as JSON, or the reader's refusal.
using JsonBodyRead = std::variant<nlohmann::json, BodyRejection>;

// The forwarding pipeline for one POST: (headers, body, state, endpoint, record)
// to the response to send. Always yields a response; gateway errors arrive as
// error responses.
using Forwarder = std::function<boost::asio::awaitable<Response>(const http::Headers& headers,
                                                                 const nlohmann::json& body, const GatewayState& state,
                                                                 const std::string& endpoint, RecordHandle record)>;

// POST /v1beta/models/{operation}: (state, operation, headers, body read).
using GeminiHandler = std::function<boost::asio::awaitable<Response>(
    const GatewayState& state, const std::string& operation, const http::Headers& headers, JsonBodyRead body)>;

struct GatewayState {
  std::shared_ptr<config::ConfigStore> config;       // read on every request
  std::shared_ptr<http::HttpClient> client;          // built at start from the gateway settings
  std::shared_ptr<SessionMap> sessions;              // new and empty at every start (may be null)
  routing::HealthRegistryHandle health;              // new and empty at every start
  std::shared_ptr<config::TelemetrySink> telemetry;  // where finished request logs go
  Forwarder forward;                                 // null: POSTs are answered 503 "Gateway pipeline is not available"
  GeminiHandler gemini;                              // null: likewise
  std::shared_ptr<ModelListCache> model_lists;       // null: the list is built per request
  std::string shell_origin;                          // the desktop page's origin, allowed by CORS
};

}  // namespace velmora::gateway
