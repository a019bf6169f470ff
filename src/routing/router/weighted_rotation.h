#pragma once
// Weighted rotation among a route's candidates (round_robin routes, and zun
// routes that fall back to equal load balancing).
//
// The counters are one process-wide table keyed by "<install id>:<route id>",
// guarded by one mutex held only for the lookup and the increment; counts only
// grow and are never stored. The route preview uses "preview:<install id>" as
// its install id, so its picks never move the gateway's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.h"
#include "config/records/route_policy.h"
#include "routing/router/route_candidate.h"

namespace velmora::routing {

// The highest route priority among the candidates (0 for one without
// settings); none for an empty list.
std::optional<std::uint32_t> max_candidate_priority(std::span<const RouteCandidate> candidates,
                                                    const config::RouteRule& route);

// A candidate's rotation weight: 1 on a zun route; otherwise its settings'
// weight, 0 and a missing entry counting as 1.
std::uint64_t rotation_weight(const config::RouteRule& route, std::string_view model_id);

// Sum of the rotation weights.
std::uint64_t candidate_weight_total(std::span<const RouteCandidate> candidates, const config::RouteRule& route);

// The position whose weight band holds `offset`: walking in order, the first
// candidate whose weight exceeds what is left of the offset. None when `offset`
// is not below the total.
std::optional<std::size_t> weighted_rotation_position(std::span<const RouteCandidate> candidates,
                                                      const config::RouteRule& route, std::uint64_t offset);

// Returns the current count of `key` (0 when new) and advances it by one.
// Thread-safe; concurrent callers on one key get consecutive counts.
std::uint64_t advance_rotation_counter(std::string_view key);

// One pick: the position among `candidates` (already narrowed by the caller,
// e.g. to the top priority) for count mod total weight, advancing the counter of
// "<install_id>:<route id>". An empty candidate list is an error (kind
// invalid_argument) and advances nothing.
Result<std::size_t> weighted_rotation_pick(std::string_view install_id, std::span<const RouteCandidate> candidates,
                                           const config::RouteRule& route);

}  // namespace velmora::routing
