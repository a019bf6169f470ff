#pragma once
// Which coding agent sent a request, for the request log only. Never fails:
// unreadable headers are skipped and the fallback is "Unknown agent".

#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.h"

namespace velmora::gateway {

// The agent id of a placeholder key: "velmora-local-" followed by 1 to 80 ASCII
// letters, digits, '-' or '_' (15 to 94 bytes in all); none for anything else.
std::optional<std::string> placeholder_key_agent(std::string_view key);

// The first rule that applies: `x-velmora-agent` when readable and not empty
// (its first 80 characters, untrimmed); a placeholder key as the bearer token of
// `authorization` (scheme word "bearer" in any letter case, exactly one space,
// the rest is the token), then in `x-api-key`, then in `x-goog-api-key`; the
// lower-cased `user-agent` against the known agents' markers; "Unknown agent".
std::string identify_agent(const http::Headers& headers);

}  // namespace velmora::gateway
