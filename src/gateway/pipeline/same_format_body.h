#pragma once
// The upstream body of a request sent in the client's own format: the client's
// body with "model" set to the upstream model and, for a streaming chat
// upstream, usage asked for. Written straight from the parsed body, never
// through an edited copy of it. Pure; any thread.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::gateway {

// The compact text (no white space, keys in ascending order, invalid UTF-8
// replaced) of `body` with "model" := `model_id` and, when `stream_usage`,
// "stream_options" made an object (when absent or not one) whose
// "include_usage" is true: byte for byte what writing such an edited copy
// compactly gives. A null body reads as the empty object.
// requires: body is an object or null.
std::string same_format_body(const nlohmann::json& body, std::string_view model_id, bool stream_usage);

}  // namespace velmora::gateway
