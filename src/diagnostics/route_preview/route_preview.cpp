#include "diagnostics/route_preview/route_preview.h"

#include <optional>
#include <string>
#include <vector>

#include "common/await_callback.h"
#include "config/records/virtual_names.h"
#include "config/request_logs/request_logs.h"
#include "config/store/credentials.h"
#include "gateway/pipeline/route_selection.h"
#include "http/http_client.h"
#include "routing/cost/cost_estimate.h"
#include "routing/cost/routing_config.h"
#include "routing/router/model_resolution.h"

namespace velmora::diagnostics {

namespace asio = boost::asio;

asio::awaitable<Result<routing::RouteDecision>> preview_route(RoutePreviewEnv env, config::RoutePreviewInput input) {
  // Default options, not the gateway's configured client: only a cloud decision uses it.
  Result<std::shared_ptr<http::HttpClient>> client = http::HttpClient::create(http::ClientOptions{});
  if (!client.ok()) co_return std::move(client).error();

  // The whole configuration: a preview narrows nothing before selection. Its
  // own install id keeps the gateway's rotation counters where they are.
  routing::RoutingConfig working = routing::whole_config_view(env.store->lock.snapshot());
  working.install_id = "preview:" + working.install_id;
  // The request as the gateway routes it: by its resolved virtual name.
  if (!input.requested_model) input.requested_model = std::string(config::kAutoVirtualName);
  Result<std::optional<std::string>> resolved =
      routing::resolve_requested_model(*working.snapshot, input.requested_model);
  if (!resolved.ok()) co_return std::move(resolved).error();
  if (*resolved) input.requested_model = std::move(**resolved);

  const std::shared_ptr<config::ConfigStore> store = env.store;
  if (routing::is_cost_routing(working, input)) {
    auto load = [store]() -> std::vector<config::RequestLog> {
      try {
        Result<std::vector<config::RequestLog>> logs = config::list_recent_request_logs(*store);
        if (logs.ok()) return std::move(logs).value();
      } catch (...) {}
      return {};
    };
    working.request_history = co_await run_blocking(env.blocking, std::move(load));
  }
  auto read_key = [store] { return config::get_credential(*store, config::kCloudAccount); };
  std::optional<std::string> cloud_key = co_await run_blocking(env.blocking, std::move(read_key));

  co_return co_await gateway::select_attempt_route(working, input, **client, std::move(cloud_key));
}

}  // namespace velmora::diagnostics
