#pragma once
// Outbound-network and resilience settings of the gateway (the document's
// `gateway` field). Every field has a default; the reader accepts any value of
// the field's type and checks no ranges.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/result.h"

namespace velmora::config {

struct GatewaySettings {
  std::uint64_t connect_timeout_seconds = 10;   // one outbound connection
  std::uint64_t response_timeout_seconds = 60;  // an upstream's response head
  std::uint64_t stream_idle_seconds = 120;      // longest silence inside a body
  std::uint64_t max_attempts = 4;               // upstream attempts per request
  std::uint32_t failure_threshold = 3;          // failures that open a model's circuit
  std::uint64_t cooldown_seconds = 30;          // how long an opened circuit stays open
  std::string proxy_mode = "system";            // "system", "direct" or "custom"
  std::string proxy_url;                        // used only by "custom"

  bool operator==(const GatewaySettings&) const = default;
};

// The record whose fields all hold their defaults.
GatewaySettings default_gateway_settings();

Status read_json(json::Source& s, GatewaySettings& out);
void write_json(json::Writer& w, const GatewaySettings& v);

// The `gateway` element of the document at the reader's position.
Result<GatewaySettings> deserialize_gateway_settings(json::Source& s);

// The `gateway` argument of the settings command (already parsed).
Result<GatewaySettings> gateway_settings_from_value(const nlohmann::json& value);

// Compact object with all eight keys in declaration order.
std::string serialize_gateway_settings(const GatewaySettings& v);

}  // namespace velmora::config
