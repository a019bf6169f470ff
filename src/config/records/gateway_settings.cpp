/*
 * Maps the gateway settings to and from JSON through a single field table, which the reader and
 * the writer share so that they cannot disagree on names. The remaining functions are thin entries
 * that differ only in their input or output: a JSON source, a parsed value or a finished string.
 */
#include "config/records/gateway_settings.h"

#include <vector>

#include "config/records/record_support.h"

namespace velmora::config {
namespace {

using json::kDefaulted;

// The order of entries is the order of keys in the written text. The table is built once, on first
// use, and shared by reference afterwards.
const std::vector<json::Field<GatewaySettings>>& gateway_fields() {
  static const std::vector<json::Field<GatewaySettings>> fields = {
      VELMORA_JSON_FIELD(GatewaySettings, connect_timeout_seconds, kDefaulted),
      VELMORA_JSON_FIELD(GatewaySettings, response_timeout_seconds, kDefaulted),
      VELMORA_JSON_FIELD(GatewaySettings, stream_idle_seconds, kDefaulted),
      VELMORA_JSON_FIELD(GatewaySettings, max_attempts, kDefaulted),
      VELMORA_JSON_FIELD(GatewaySettings, failure_threshold, kDefaulted),
      VELMORA_JSON_FIELD(GatewaySettings, cooldown_seconds, kDefaulted),
      VELMORA_JSON_FIELD(GatewaySettings, proxy_mode, kDefaulted),
      VELMORA_JSON_FIELD(GatewaySettings, proxy_url, kDefaulted),
  };
  return fields;
}

}  // namespace

GatewaySettings default_gateway_settings() {
  // The values come from the member initializers in the struct, so a default is changed there and
  // nowhere else.
  return GatewaySettings{};
}

Status read_json(json::Source& s, GatewaySettings& out) {
  return detail::read_fresh(s, out, "GatewaySettings", gateway_fields());
}
void write_json(json::Writer& w, const GatewaySettings& v) {
  json::write_record(w, v, gateway_fields());
}

Result<GatewaySettings> deserialize_gateway_settings(json::Source& s) {
  return json::read_value<GatewaySettings>(s);
}

Result<GatewaySettings> gateway_settings_from_value(const nlohmann::json& value) {
  return json::from_value<GatewaySettings>(value);
}

std::string serialize_gateway_settings(const GatewaySettings& v) {
  return json::to_text(v);
}

}  // namespace velmora::config
