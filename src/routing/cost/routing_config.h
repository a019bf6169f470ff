#pragma once
// The per-request routing copy: the configuration narrowed for one request plus
// the three values that exist only while routing it and are never stored.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/records/app_config.h"
#include "config/records/request_log.h"

namespace velmora::routing {

struct RoutingConfig {
  config::AppConfig config;
  // The configuration snapshot the copy was narrowed from. When set, routing
  // reads the performance samples from it and `config` leaves them out (they
  // are most of a busy document); when not, `config` holds them.
  std::shared_ptr<const config::AppConfig> snapshot;
  // The output-token limit the client asked for; none when the request sets none.
  std::optional<std::uint64_t> output_token_limit;
  // Recent request logs, newest first; filled only when the cost preference
  // governs the request (`is_cost_routing`), otherwise empty.
  std::vector<config::RequestLog> request_history;
  // The model the agent session is bound to; none outside a session.
  std::optional<std::string> session_model_id;
};

// The configuration whose performance samples routing reads: the snapshot when
// there is one, else the copy itself.
inline const config::AppConfig& samples_config(const RoutingConfig& routing) {
  return routing.snapshot ? *routing.snapshot : routing.config;
}

}  // namespace velmora::routing
