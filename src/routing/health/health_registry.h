#pragma once
// The per-model circuit breaker of a running gateway.
//
// Before every upstream attempt the forwarding pipeline asks for an
// `AttemptPermit`; after the attempt it records the HTTP status. Failures count
// up and open the circuit (a cooldown); once the cooldown has run out exactly one
// request at a time may probe the model, and the probe's result closes the
// circuit again or starts a new cooldown. Generations make late results harmless:
// a permit only records into the generation it was granted under.
//
// Thread-safety: every operation may be called from any thread. One mutex guards
// the whole map and is held only for a single hash lookup (and a clock read when
// a cooldown is involved): no I/O, no waiting, no other lock, so it is safe to
// take from asynchronous code. The clock source must not take the lock itself.
// Nothing is stored: a new registry is made at each gateway start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/writer.h"
#include "common/text_hash.h"

namespace velmora::routing {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicInstant = MonotonicClock::time_point;
// Source of the current monotonic instant; replaced by a fake in tests.
using MonotonicNow = std::function<MonotonicInstant()>;

// The two gateway settings read when a result is recorded, as plain numbers so
// the registry does not depend on the configuration records.
struct CircuitSettings {
  std::uint32_t failure_threshold = 3;  // failures that open the circuit
  std::uint64_t cooldown_seconds = 30;  // cooldown when the upstream gave no delay
};

// 401, 402, 403, 408, 429 and 500..599. The pipeline uses the same set to decide
// whether another candidate is tried.
bool is_failure_status(std::uint16_t status);
// 401, 402, 403 and 429: failures that open the circuit at once.
bool opens_circuit_at_once(std::uint16_t status);

// `n + 1`, staying at UINT32_MAX (the failure count never wraps to 0).
std::uint32_t saturating_increment(std::uint32_t n);

// The health of one model id.
struct HealthEntry {
  std::optional<MonotonicInstant> open_until;  // absent: circuit closed
  std::uint64_t generation = 0;                // +1 at every opening and every reset
  std::uint32_t failures = 0;                  // saturates at UINT32_MAX
  std::uint16_t last_status = 0;               // 0: nothing recorded since creation/reset
  bool probing = false;                        // a probe permit is outstanding
};

// One model as the web interface shows it.
struct HealthView {
  std::string model_id;
  std::string state;                      // "healthy", "cooldown", "ready_to_probe" or "probing"
  std::uint64_t retry_after_seconds = 0;  // whole seconds until open_until, 0 when passed/absent
  std::uint32_t failures = 0;
  std::uint16_t last_status = 0;

  bool operator==(const HealthView&) const = default;
};

class HealthRegistry;
using HealthRegistryHandle = std::shared_ptr<HealthRegistry>;

namespace detail {
using HealthMap = TextMap<HealthEntry>;
// A map node: its key is constant and its address stable (entries are never
// removed), so a permit can point at it for the registry's lifetime.
using HealthNode = HealthMap::value_type;
}  // namespace detail

// The token of one upstream attempt. Move-only; when it is destroyed without a
// recorded result it ends through `health_release`, so an abandoned probe frees
// the model for the next probe.
class AttemptPermit {
 public:
  AttemptPermit(AttemptPermit&& other) noexcept;
  AttemptPermit& operator=(AttemptPermit&& other) noexcept;
  AttemptPermit(const AttemptPermit&) = delete;
  AttemptPermit& operator=(const AttemptPermit&) = delete;
  ~AttemptPermit();

  // requires: not moved from.
  const std::string& model_id() const { return node_->first; }
  std::uint64_t generation() const { return generation_; }
  bool probe() const { return probe_; }
  bool completed() const { return completed_; }

 private:
  friend class HealthRegistry;
  friend std::optional<AttemptPermit> acquire_attempt_permit(const HealthRegistryHandle&, std::string_view);
  friend void record_attempt_result(AttemptPermit, std::uint16_t, std::optional<std::uint64_t>, const CircuitSettings&);
  friend void health_release(AttemptPermit&);

  AttemptPermit(detail::HealthNode* node, HealthRegistryHandle registry, std::uint64_t generation, bool probe);

  detail::HealthNode* node_ = nullptr;  // in registry_'s map; fields guarded by its mutex
  HealthRegistryHandle registry_;       // keeps node_ alive; null once moved from
  std::uint64_t generation_ = 0;
  bool probe_ = false;
  bool completed_ = false;
  bool ended_ = false;  // released or recorded
};

class HealthRegistry {
 public:
  // `now` defaults to the steady clock.
  explicit HealthRegistry(MonotonicNow now = {});

  HealthRegistry(const HealthRegistry&) = delete;
  HealthRegistry& operator=(const HealthRegistry&) = delete;

 private:
  friend std::optional<AttemptPermit> acquire_attempt_permit(const HealthRegistryHandle&, std::string_view);
  friend bool health_admits(const HealthRegistry&, std::string_view);
  friend void record_attempt_result(AttemptPermit, std::uint16_t, std::optional<std::uint64_t>, const CircuitSettings&);
  friend void health_release(AttemptPermit&);
  friend void reset_model_health(HealthRegistry&, std::string_view);
  friend void reset_all_health(HealthRegistry&);
  friend std::vector<HealthView> health_snapshot(const HealthRegistry&);

  MonotonicInstant now() const { return now_ ? now_() : MonotonicClock::now(); }

  MonotonicNow now_;
  mutable std::mutex mu_;
  detail::HealthMap entries_;  // guarded by mu_
};

// A new, empty registry (made at each gateway start). `now` is for tests.
HealthRegistryHandle new_health_registry(MonotonicNow now = {});

// A permit for `model_id`, or none when the model is cooling down or another
// request holds its probe. Creates a closed entry on first use. A permit granted
// once the cooldown has run out is the probe. Never fails otherwise.
std::optional<AttemptPermit> acquire_attempt_permit(const HealthRegistryHandle& registry, std::string_view model_id);

// Whether an attempt may start now, as `acquire_attempt_permit` would decide,
// without reserving the probe and without creating an entry.
bool health_admits(const HealthRegistry& registry, std::string_view model_id);

// Records the outcome of the permit's attempt and ends the permit. A result whose
// generation is stale (the circuit reopened or was reset since the permit was
// granted) changes nothing. `delay_seconds` is the upstream's Retry-After
// (`parse_retry_after`); absent means `settings.cooldown_seconds`. The cooldown is
// clamped to 1..3600 seconds.
void record_attempt_result(AttemptPermit permit, std::uint16_t status, std::optional<std::uint64_t> delay_seconds,
                           const CircuitSettings& settings);

// Ends a permit without a result. Only an unrecorded probe does anything: it
// clears the probe mark when the entry is still in the permit's generation, so
// the next request becomes the probe. Idempotent; the permit's destructor calls it.
void health_release(AttemptPermit& permit);

// Clears one entry (or all) in place: closed, generation + 1, counts 0. An id
// without an entry is not created. Outstanding permits become stale.
void reset_model_health(HealthRegistry& registry, std::string_view model_id);
void reset_all_health(HealthRegistry& registry);

// One view per entry, in the map's iteration order (unsorted).
std::vector<HealthView> health_snapshot(const HealthRegistry& registry);

// A view as one compact object with the keys in the order model_id, failures,
// state, retry_after_seconds, last_status.
void write_json(json::Writer& w, const HealthView& v);

// The compact JSON list of views, each as write_json writes it.
std::string health_views_to_json(const std::vector<HealthView>& views);

}  // namespace velmora::routing
