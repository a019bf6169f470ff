#pragma once
// The attempt loop's two decisions made once per request: the binding the
// request is bound to, and how many attempts it may use. Pure; any thread.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "config/records/app_config.h"
#include "http/http_types.h"

namespace velmora::gateway {

// The binding, each step replacing the last: the body's "model" resolved to a
// virtual name, without its "velmora/" prefix (empty when it has none, is
// absent or fails to resolve); a readable `x-velmora-binding` header as it is
// (empty clears); for a readable `x-velmora-agent` with a catalogue, the
// binding of its first entry whose id is the body's model text ("" when not a
// string).
std::string request_binding(const config::AppConfig& config, const http::Headers& headers, const nlohmann::json& body);

// min(max_attempts, n), at least 1: n is the number of enabled members with an
// enabled provider of the first enabled "zun" or "round_robin" route whose id
// is `binding` (1 when none), and 1 for every other binding.
std::uint32_t attempt_budget(const config::AppConfig& config, const std::string& binding);

}  // namespace velmora::gateway
