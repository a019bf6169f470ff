/*
 * Shares out picks in proportion to weight by laying the candidates' weights end to end as bands
 * and moving a per-key counter through them. The sum and the walk both take their weights from
 * rotation_weight, so the bands and the total agree.
 */
#include "routing/router/weighted_rotation.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "common/text_hash.h"
#include "routing/router/candidate_filters.h"

namespace velmora::routing {

namespace {

// The process-wide rotation counters; created on first use, never pruned.
struct RotationCounters {
  std::mutex mu;
  TextMap<std::uint64_t> counts;  // guarded by mu
};

RotationCounters& rotation_counters() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static RotationCounters counters;
  return counters;
}

}  // namespace

std::optional<std::uint32_t> max_candidate_priority(std::span<const RouteCandidate> candidates,
                                                    const config::RouteRule& route) {
  std::optional<std::uint32_t> best;
  for (const RouteCandidate& c : candidates) {
    const std::uint32_t p = route_priority(route, c.model.id);
    if (!best || p > *best) best = p;
  }
  return best;
}

std::uint64_t rotation_weight(const config::RouteRule& route, std::string_view model_id) {
  if (route.strategy == "zun") return 1;
  const auto it = route.model_settings.find(std::string(model_id));
  // Counting 0 as 1 gives such a candidate a turn and keeps the modulus in weighted_rotation_pick
  // from being zero.
  if (it == route.model_settings.end() || it->second.weight == 0) return 1;
  return it->second.weight;
}

std::uint64_t candidate_weight_total(std::span<const RouteCandidate> candidates, const config::RouteRule& route) {
  std::uint64_t total = 0;
  for (const RouteCandidate& c : candidates) total += rotation_weight(route, c.model.id);
  return total;
}

std::optional<std::size_t> weighted_rotation_position(std::span<const RouteCandidate> candidates,
                                                      const config::RouteRule& route, std::uint64_t offset) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::uint64_t w = rotation_weight(route, candidates[i].model.id);
    // With weights 3, 1, 2, offsets 0 to 2 give position 0, offset 3 gives 1, and 4 and 5 give 2.
    // The subtraction cannot wrap, because here the weight is at most the offset.
    if (w > offset) return i;
    offset -= w;
  }
  return std::nullopt;
}

std::uint64_t advance_rotation_counter(std::string_view key) {
  RotationCounters& counters = rotation_counters();
  std::lock_guard lock(counters.mu);
  auto it = counters.counts.find(key);
  if (it == counters.counts.end()) it = counters.counts.emplace(std::string(key), 0).first;
  return it->second++;
}

Result<std::size_t> weighted_rotation_pick(std::string_view install_id, std::span<const RouteCandidate> candidates,
                                           const config::RouteRule& route) {
  if (candidates.empty()) {
    return make_error("Weighted rotation needs at least one candidate", ErrorKind::invalid_argument);
  }
  const std::uint64_t total = candidate_weight_total(candidates, route);
  std::string key;
  key.reserve(install_id.size() + 1 + route.id.size());
  key.append(install_id).append(":").append(route.id);
  // The count carries on when weights or candidates change, so the sequence may jump: count 7 is
  // offset 1 of a total of 6, but offset 3 of a total of 4.
  const std::uint64_t count = advance_rotation_counter(key);
  return weighted_rotation_position(candidates, route, count % total).value_or(0);
}

}  // namespace velmora::routing
