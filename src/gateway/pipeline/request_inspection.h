#pragma once
// Request inspection: the short, format-independent summary of a client's
// request that routing needs (latest user prompt, tools, images, context size),
// read in place from the parsed body of any of the three client formats, and
// the per-candidate test whether the request converts to a model's format.
//
// Pure functions over caller-owned values; any thread. Requires: the body's
// nesting is bounded (the gateway's JSON depth limit), as the walks recurse.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/api_format.h"
#include "config/records/provider_model.h"
#include "config/records/route_policy.h"

namespace velmora::gateway {

// The request's features are the routing input record: `prompt`, `endpoint`,
// `requested_model` (the body's "model" when it is a string), `requires_tools`
// ("tools" is a non-empty array), `requires_vision` (an image part, typed
// "image", "image_url" or "input_image", inside "input" or "messages" through
// arrays and "content" members only) and `estimated_context_tokens` (never below 1).
using RequestFeatures = config::RoutePreviewInput;

// Most characters the prompt keeps.
inline constexpr std::size_t kPromptCharBudget = 4000;

// The features of `body` (any JSON value; a non-object has none of the members)
// as it arrived on `endpoint`. Copies at most the prompt's characters; walks
// the counted members once for both the vision test and the size.
RequestFeatures inspect_request_shape(const nlohmann::json& body, std::string_view endpoint);

// Appends the readable text of a message content to `buffer`, spending one of
// `budget` per character (and per joining space): strings, the elements of
// arrays, and the "text" of objects typed "text" or "input_text". Stops at
// depth 9 or when the budget is spent. `depth` is 0 for the content itself.
void collect_request_text(const nlohmann::json& value, std::string& buffer, std::size_t& budget, int depth = 0);

// The size units of `value`, roughly four per token: 1 per ASCII character of a
// string, 4 per other character, 4 per scalar, 4096 per image part, and for an
// object its member names' bytes plus their values' units.
std::uint64_t estimate_request_tokens(const nlohmann::json& value);

}  // namespace velmora::gateway
