#pragma once
// GET /health and GET /v1/models. Both read one configuration copy per request
// and always answer 200; the pause flag never affects them.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/records/app_config.h"
#include "gateway/body/response_body.h"
#include "gateway/server/gateway_state.h"
#include "http/http_types.h"

namespace velmora::gateway {

// The full /v1/models body of the latest configuration snapshot, so the list is
// expanded once per configuration change rather than once per request.
// Thread-safe; held by GatewayState.
class ModelListCache {
 public:
  // The body for `snapshot`, built with `build` when the snapshot is new.
  std::string body_for(const std::shared_ptr<const config::AppConfig>& snapshot,
                       const std::function<std::string(const config::AppConfig&)>& build);

 private:
  std::mutex mu_;
  std::shared_ptr<const config::AppConfig> snapshot_;  // guarded by mu_
  std::string body_;                                   // guarded by mu_
};

// {"models":<enabled models>,"service":"velmora-local-router","status":"ok","version":<app version>}.
Response handle_health(const GatewayState& state);

// {"data":[entries],"object":"list"}: for a readable `x-velmora-agent` (empty
// included) exactly that agent's stored catalogue (none: empty); otherwise each
// selection of list_model_ids expanded on its own, failures left out.
Response handle_list_models(const GatewayState& state, const http::Headers& headers);

// "model/<id>" for each enabled model whose provider exists and is enabled, in
// order; then the id of each enabled route.
std::vector<std::string> list_model_ids(const config::AppConfig& config);

// {"created":0,"id":..,"name":..,"object":"model","owned_by":"velmora"} per entry.
std::vector<nlohmann::json> model_list_entries(const std::vector<config::Entry>& entries);

}  // namespace velmora::gateway
