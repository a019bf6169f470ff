#pragma once
// Route and routing policy records, and the route preview's input.
//
// Read and written by the same strict record rule as the provider records. The
// one map, `model_settings`, keeps the later of two equal keys.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/result.h"

namespace velmora::config {

// Written and read as "observe", "assist", "auto" (`auto_` only because `auto`
// is a C++ keyword).
enum class RoutingMode { observe, assist, auto_ };

std::string_view routing_mode_name(RoutingMode mode);

struct RouteModelSettings {
  std::uint32_t priority = 0;  // required
  std::uint32_t weight = 0;    // required

  bool operator==(const RouteModelSettings&) const = default;
};

struct RoutingPolicy {
  RoutingMode mode = RoutingMode::auto_;  // required
  bool prefer_local = false;              // required
  bool use_zun_when_ambiguous = false;    // required
  std::string zun_endpoint;               // required (the empty text is a value)
  std::string zun_model;
  std::string decision_preference;  // balanced, speed, cost, quality; others mean balanced
  bool has_velmora_key = false;
  // None when the key is absent from an object; the array form needs it (null allowed).
  std::optional<std::string> savings_baseline_model_id;

  bool operator==(const RoutingPolicy&) const = default;
};

struct RouteRule {
  bool all_models = false;                        // zun routes: every configured model is a candidate
  std::optional<RoutingPolicy> automatic_policy;  // none: the global policy applies
  std::map<std::string, RouteModelSettings> model_settings;
  std::string id;                      // required
  std::string name;                    // required
  std::string strategy;                // required: fixed, round_robin, zun (not checked here)
  std::vector<std::string> model_ids;  // required
  bool enabled = false;                // required

  bool operator==(const RouteRule&) const = default;
};

// The `input` argument of the route preview; read only, never stored.
struct RoutePreviewInput {
  std::string prompt;                          // required
  std::string endpoint;                        // required
  bool requires_tools = false;                 // required
  bool requires_vision = false;                // required
  std::uint64_t estimated_context_tokens = 0;  // required
  std::optional<std::string> requested_model;  // none: no model named

  bool operator==(const RoutePreviewInput&) const = default;
};

Status read_json(json::Source& s, RoutingMode& out);
void write_json(json::Writer& w, RoutingMode v);
Status read_json(json::Source& s, RouteModelSettings& out);
void write_json(json::Writer& w, const RouteModelSettings& v);
Status read_json(json::Source& s, RoutingPolicy& out);
void write_json(json::Writer& w, const RoutingPolicy& v);
Status read_json(json::Source& s, RouteRule& out);
void write_json(json::Writer& w, const RouteRule& v);
Status read_json(json::Source& s, RoutePreviewInput& out);

// Command arguments (already parsed); object or array form.
Result<RouteRule> route_from_value(const nlohmann::json& value);
Result<RoutingPolicy> policy_from_value(const nlohmann::json& value);
Result<RoutePreviewInput> route_preview_input_from_value(const nlohmann::json& value);

}  // namespace velmora::config
