#pragma once
// The configuration document: one record holding the whole backend
// configuration, stored as one JSON text. Reading is strict (see
// provider_model.h); the four maps keep the last of repeated keys; writing is
// compact with all fourteen keys in declaration order.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"
#include "config/records/agent_records.h"
#include "config/records/gateway_settings.h"
#include "config/records/provider_model.h"
#include "config/records/request_log.h"
#include "config/records/route_policy.h"

namespace velmora::config {

inline constexpr std::uint16_t kDefaultPort = 9527;

struct AppConfig {
  // Absent from the document: version 1 (an empty object still reads as 0).
  PerformanceSettings performance_settings{1, true, 30};
  std::map<std::string, std::vector<Sample>> performance_samples;  // by model id, oldest first
  GatewaySettings gateway;
  std::map<std::string, std::vector<Entry>> agent_catalogs;  // by agent id
  std::map<std::string, std::string> agent_selections;       // by agent id
  std::map<std::string, bool> agent_auto_connect;            // by agent id
  std::vector<CustomAgent> custom_agents;
  std::vector<RouteRule> routes;
  std::string install_id;           // required
  std::uint16_t port = 0;           // required
  std::vector<Provider> providers;  // required
  std::vector<Model> models;        // required
  RoutingPolicy policy;             // required
  std::vector<RouteEvent> events;   // newest first

  bool operator==(const AppConfig&) const = default;
};

Status read_json(json::Source& s, AppConfig& out);
void write_json(json::Writer& w, const AppConfig& v);

// The document at the reader's position; parse_app_config's reader.
Result<AppConfig> deserialize_app_config(json::Source& s);

// Reads the stored text: exactly one JSON value, then only whitespace. Errors
// carry " at line L column C"; nothing is partly applied.
Result<AppConfig> parse_app_config(std::string_view text);

// The text to store. Fails when a text of the document (a value or a map key)
// is not valid UTF-8, which could not be stored as it is held in memory.
Result<std::string> app_config_to_json(const AppConfig& config);
// The same text written into `out`, replacing what it held but keeping its
// capacity, so a caller that saves often allocates once. On failure `out`
// holds no usable text.
Status app_config_to_json(const AppConfig& config, std::string& out);

// The built-in document with the example providers and models and a new
// install id.
AppConfig default_app_config();

// What a database without a configuration receives: the built-in document
// with no providers, no models and no savings baseline.
AppConfig fresh_app_config();

}  // namespace velmora::config
