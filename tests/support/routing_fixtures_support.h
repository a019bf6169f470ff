#pragma once
// Small builders for routing tests: providers, models, routes, candidates,
// history entries with the fields routing reads, everything else at its
// default, and the routing view over a test's configuration.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/records/app_config.h"
#include "config/records/performance_fingerprint.h"
#include "config/records/request_log.h"
#include "config/records/route_candidate.h"
#include "routing/cost/routing_config.h"

namespace velmora::testing_routing {

inline config::Provider make_provider(std::string id, config::ProviderKind kind = config::ProviderKind::openrouter) {
  config::Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.kind = kind;
  p.base_url = "https://" + id + ".example/api/v1";
  p.enabled = true;
  return p;
}

struct ModelSpec {
  std::string id;
  config::ModelTier tier = config::ModelTier::balanced;
  double input_price = 0;
  double output_price = 0;
  std::string provider_id = "p1";
  bool tools = true;
  std::uint64_t context_window = 0;
};

inline config::Model make_model(const ModelSpec& s) {
  config::Model m;
  m.id = s.id;
  m.provider_id = s.provider_id;
  m.model_id = "up-" + s.id;
  m.name = "Model " + s.id;
  m.tier = s.tier;
  m.enabled = true;
  m.supports_tools = s.tools;
  m.context_window = s.context_window;
  m.input_cost_per_million = s.input_price;
  m.output_cost_per_million = s.output_price;
  return m;
}

inline config::RouteRule make_route(std::string id, std::string strategy, std::vector<std::string> model_ids,
                                    bool enabled = true) {
  config::RouteRule r;
  r.id = id;
  r.name = "Route " + id;
  r.strategy = std::move(strategy);
  r.model_ids = std::move(model_ids);
  r.enabled = enabled;
  return r;
}

inline const config::Provider& provider_of(const config::AppConfig& c, const config::Model& m) {
  for (const auto& p : c.providers) {
    if (p.id == m.provider_id) return p;
  }
  return c.providers.front();
}

inline config::RouteCandidate candidate_of(const config::AppConfig& c, const config::Model& m) {
  return config::RouteCandidate{m, provider_of(c, m)};
}

inline config::RoutePreviewInput make_input(std::uint64_t context_tokens,
                                            std::optional<std::string> requested = std::nullopt) {
  config::RoutePreviewInput in;
  in.endpoint = "chat/completions";
  in.estimated_context_tokens = context_tokens;
  in.requested_model = std::move(requested);
  return in;
}

// A successful history entry served by `served_by`, comparable to `input`.
inline config::RequestLog comparable_entry(const config::AppConfig& c, const config::Model& served_by,
                                           const config::RoutePreviewInput& input, std::uint64_t output_tokens,
                                           std::uint64_t input_tokens = 1000, std::uint64_t cache_read_tokens = 0) {
  config::RequestLog log;
  log.status = "success";
  log.endpoint = input.endpoint;
  log.requested_model = input.requested_model.value_or("");
  log.performance_model_id = served_by.id;
  log.performance_fingerprint = config::performance_fingerprint(served_by, provider_of(c, served_by));
  log.performance_context_tokens = input.estimated_context_tokens;
  log.performance_requires_vision = input.requires_vision;
  log.input_tokens = input_tokens;
  log.output_tokens = output_tokens;
  log.cache_read_tokens = cache_read_tokens;
  return log;
}

// Appends `count` fresh traffic samples for `m`, stamped `now_ms`, comparable to
// a request of `context_tokens` text tokens.
inline void add_samples(config::AppConfig& c, const config::Model& m, std::int64_t now_ms, int count, bool success,
                        std::optional<std::uint64_t> first_content_ms, std::uint64_t duration_ms,
                        std::optional<std::uint64_t> output_tokens, std::uint64_t context_tokens = 100) {
  for (int i = 0; i < count; ++i) {
    config::Sample s;
    s.at = now_ms;
    s.fingerprint = config::performance_fingerprint(m, provider_of(c, m));
    s.success = success;
    s.first_content_ms = first_content_ms;
    s.duration_ms = duration_ms;
    s.output_tokens = output_tokens;
    s.context_tokens = context_tokens;
    c.performance_samples[m.id].push_back(s);
  }
}

// A routing test's configuration and request values. It converts to the view
// routing reads: over a snapshot of `config` as it is at the conversion, with
// every model and route, its policy and install id (as the route preview
// builds it), and the three request values. So a test edits `config` and
// passes the setup wherever routing takes a view; each call sees the edits
// made before it.
struct RoutingSetup {
  config::AppConfig config;
  std::optional<std::uint64_t> output_token_limit;
  std::vector<config::RequestLog> request_history;
  std::optional<std::string> session_model_id;

  routing::RoutingConfig view() const {
    routing::RoutingConfig view = routing::whole_config_view(std::make_shared<const config::AppConfig>(config));
    view.output_token_limit = output_token_limit;
    view.request_history = request_history;
    view.session_model_id = session_model_id;
    return view;
  }
  operator routing::RoutingConfig() const { return view(); }  // NOLINT
};

inline std::int64_t unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace velmora::testing_routing
