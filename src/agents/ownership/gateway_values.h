#pragma once
// Tests on agent configuration values (the JSON value model of
// agents/config_text.h): does a value still point at this gateway, does it name
// any endpoint at all, and which model ids did the gateway write into it.
// Pure functions except config_points_to_port, which reads one file.
// Thread-safe; no state.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::agents {

// True when some string anywhere in `value` (member names are not looked at)
// holds, on one of its lines, a URL whose host is 127.0.0.1, localhost or
// [::1] and whose explicit port is `port`. Lines are split at "\n" (a "\r"
// before it belongs to the line end) and lose their leading and trailing double
// quotes before parsing. A URL without a port, or with its scheme's default
// port, does not count.
bool value_points_to_port(const nlohmann::json& value, std::uint16_t port);

// value_points_to_port on the file's parsed content. False when the file
// cannot be read or parsed.
bool config_points_to_port(const std::filesystem::path& path, std::uint16_t port);

// True when the file names a loopback URL with an explicit port (any port, as
// value_points_to_port reads URLs) or holds a string beginning with
// "velmora/": it may still use a gateway, so a backup beside it is not stale.
// False when the file is missing or cannot be read or parsed.
bool config_may_use_gateway(const std::filesystem::path& path);

// True when an object member whose name (ASCII-lowercased) contains "url" or
// "endpoint" holds a string that is not empty once its surrounding double
// quotes are removed, at any depth. Members named "mcpservers" or
// "mcp_servers" are skipped with everything below them.
bool names_any_endpoint(const nlohmann::json& value);

// The model ids a gateway catalogue lists in `value`, in the order found,
// duplicates kept: the slug/id/model of each element of the arrays at
// /models, /modelPicker/options, /providers/velmora/models,
// /provider/velmora/models, /models/providers/velmora/models (and the member
// names when one of the last four is an object), then the names and `model`s of
// the members of /models and /model that belong to the provider "velmora" or
// carry a placeholder key.
std::vector<std::string> collect_catalog_model_ids(const nlohmann::json& value);

}  // namespace velmora::agents
