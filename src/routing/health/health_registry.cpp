/*
 * Decides per model id whether an attempt may start, and feeds each attempt's status back into
 * that decision. A caller acquires a permit, makes its attempt and moves the permit into the
 * recording call; a permit dropped instead ends through its destructor. Permits point straight at
 * map entries, whose health fields are read and written under the registry's mutex. The generation
 * number ties the two ends together: opening a circuit or resetting an entry raises it, and a
 * result or release that carries an older number leaves the entry alone.
 */
#include "routing/health/health_registry.h"

#include <algorithm>
#include <limits>

#include "common/json/record.h"

namespace velmora::routing {

namespace {

constexpr std::uint64_t kMinCooldownSeconds = 1;
constexpr std::uint64_t kMaxCooldownSeconds = 3600;

bool is_success_or_redirect(std::uint16_t status) {
  return status >= 200 && status <= 399;
}

// Whole seconds from `now` until `until`, the fraction dropped; 0 once passed.
std::uint64_t whole_seconds_until(MonotonicInstant until, MonotonicInstant now) {
  // The early return keeps the difference positive, so the cast to unsigned cannot wrap. With 0.4
  // s left the result is already 0 although the circuit is still open.
  if (until <= now) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(until - now).count());
}

}  // namespace

// Other 4xx codes such as 404 are not failures, yet they are not successes either: recording one
// closes the circuit but keeps the failure count.
bool is_failure_status(std::uint16_t status) {
  switch (status) {
    case 401:
    case 402:
    case 403:
    case 408:
    case 429:
      return true;
    default:
      return status >= 500 && status <= 599;
  }
}

// 408 and 5xx are failures too, but outside a probe they must first reach the threshold.
bool opens_circuit_at_once(std::uint16_t status) {
  return status == 401 || status == 402 || status == 403 || status == 429;
}

std::uint32_t saturating_increment(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// ---- AttemptPermit ----

AttemptPermit::AttemptPermit(detail::HealthNode* node, HealthRegistryHandle registry, std::uint64_t generation,
                             bool probe)
    : node_(node), registry_(std::move(registry)), generation_(generation), probe_(probe) {}

AttemptPermit::AttemptPermit(AttemptPermit&& other) noexcept
    : node_(other.node_),
      registry_(std::move(other.registry_)),
      generation_(other.generation_),
      probe_(other.probe_),
      completed_(other.completed_),
      ended_(other.ended_) {
  // With a null registry the moved-from permit's destructor returns at its first check, so a probe
  // is not released twice.
  other.node_ = nullptr;
  other.registry_.reset();
}

AttemptPermit& AttemptPermit::operator=(AttemptPermit&& other) noexcept {
  if (this != &other) {
    // This must run before the fields are overwritten, because it needs the old node, registry and
    // generation. Skipping it would leave the old probe's mark set and keep the model blocked.
    health_release(*this);  // the permit being replaced ends here
    node_ = other.node_;
    registry_ = std::move(other.registry_);
    generation_ = other.generation_;
    probe_ = other.probe_;
    completed_ = other.completed_;
    ended_ = other.ended_;
    other.node_ = nullptr;
    other.registry_.reset();
  }
  return *this;
}

AttemptPermit::~AttemptPermit() {
  // For an unfinished probe this locks the registry's mutex, so such a permit must not be
  // destroyed by a thread that already holds it.
  health_release(*this);
}

// ---- HealthRegistry ----

HealthRegistry::HealthRegistry(MonotonicNow now) : now_(std::move(now)) {}

HealthRegistryHandle new_health_registry(MonotonicNow now) {
  return std::make_shared<HealthRegistry>(std::move(now));
}

std::optional<AttemptPermit> acquire_attempt_permit(const HealthRegistryHandle& registry, std::string_view model_id) {
  if (!registry) return std::nullopt;
  detail::HealthNode* node = nullptr;
  std::uint64_t generation = 0;
  bool probe = false;
  {
    std::lock_guard lock(registry->mu_);
    auto it = registry->entries_.find(model_id);
    if (it == registry->entries_.end()) {
      it = registry->entries_.emplace(std::string(model_id), HealthEntry{}).first;
    }
    HealthEntry& entry = it->second;
    // Tested before the cooldown, because a probing entry keeps its expired open_until; in the
    // other order a second request would be granted a probe as well.
    if (entry.probing) return std::nullopt;
    if (entry.open_until) {
      // The clock is only read when a cooldown is involved.
      if (*entry.open_until > registry->now()) return std::nullopt;
      entry.probing = true;
      probe = true;
    }
    generation = entry.generation;
    // The pointer is used after the lock is gone, so the entry's value may only be touched again
    // under the mutex. The permit's registry handle keeps the node alive.
    node = &*it;
  }
  return AttemptPermit(node, registry, generation, probe);
}

// The answer can be outdated as soon as the lock is released: another thread may take the probe,
// so a caller must still expect an empty result from acquire_attempt_permit.
bool health_admits(const HealthRegistry& registry, std::string_view model_id) {
  std::lock_guard lock(registry.mu_);
  auto it = registry.entries_.find(model_id);
  if (it == registry.entries_.end()) return true;
  const HealthEntry& entry = it->second;
  if (entry.probing) return false;
  if (!entry.open_until) return true;
  return *entry.open_until <= registry.now();
}

void record_attempt_result(AttemptPermit permit, std::uint16_t status, std::optional<std::uint64_t> delay_seconds,
                           const CircuitSettings& settings) {
  if (!permit.registry_ || permit.ended_) return;
  HealthRegistry& registry = *permit.registry_;
  const bool failure = is_failure_status(status);
  // Clamping comes before the conversion to signed seconds, so a huge upstream delay cannot turn
  // negative. A delay of 0 becomes 1 and 7200 becomes 3600.
  const std::chrono::seconds cooldown(std::clamp<std::uint64_t>(delay_seconds.value_or(settings.cooldown_seconds),
                                                                kMinCooldownSeconds, kMaxCooldownSeconds));
  {
    std::lock_guard lock(registry.mu_);
    HealthEntry& entry = permit.node_->second;
    if (entry.generation == permit.generation_) {
      // An entry is only probing in a generation begun by an opening, where the probe is the sole
      // outstanding permit, so a matching ordinary result cannot clear another request's probe.
      entry.probing = false;
      entry.last_status = status;
      if (failure) {
        entry.failures = saturating_increment(entry.failures);
        // With a threshold of 3, two 500s only count and the third opens the circuit. A 429, or
        // any failure of a probe, opens it whatever the count is.
        if (opens_circuit_at_once(status) || permit.probe_ || entry.failures >= settings.failure_threshold) {
          // Attempts still running hold the old number, so their late results neither extend this
          // cooldown nor close the circuit.
          entry.generation += 1;
          entry.open_until = registry.now() + cooldown;
        }
      } else {
        if (is_success_or_redirect(status)) entry.failures = 0;
        entry.open_until.reset();
      }
    }
  }
  // The lock's scope has ended by now, which matters because the permit may hold the last handle
  // and destroy the registry together with its mutex.
  permit.completed_ = true;
  permit.ended_ = true;
  // `permit` is destroyed here; an ended permit releases nothing.
}

void health_release(AttemptPermit& permit) {
  if (!permit.registry_ || permit.ended_) return;
  // Set before the other checks so that a second call does nothing. Ordinary permits reserve
  // nothing and therefore return without locking.
  permit.ended_ = true;
  if (permit.completed_ || !permit.probe_) return;
  std::lock_guard lock(permit.registry_->mu_);
  HealthEntry& entry = permit.node_->second;
  // open_until stays in the past, so the next acquire passes the cooldown test and becomes the new
  // probe.
  if (entry.generation == permit.generation_) entry.probing = false;
}

namespace {

// The caller must hold the mutex. The generation is raised rather than zeroed, since zeroing could
// make an old permit match again.
void reset_entry(HealthEntry& entry) {
  entry.open_until.reset();
  entry.generation += 1;
  entry.failures = 0;
  entry.last_status = 0;
  entry.probing = false;
}

}  // namespace

void reset_model_health(HealthRegistry& registry, std::string_view model_id) {
  std::lock_guard lock(registry.mu_);
  auto it = registry.entries_.find(model_id);
  if (it != registry.entries_.end()) reset_entry(it->second);
}

void reset_all_health(HealthRegistry& registry) {
  std::lock_guard lock(registry.mu_);
  // Entries are reset, not erased, because outstanding permits hold raw pointers to these nodes.
  for (auto& [id, entry] : registry.entries_) reset_entry(entry);
}

std::vector<HealthView> health_snapshot(const HealthRegistry& registry) {
  // One clock reading serves the whole list, so all views are judged against the same instant.
  const MonotonicInstant now = registry.now();
  std::vector<std::pair<std::string, HealthEntry>> copies;
  {
    std::lock_guard lock(registry.mu_);
    // Copying keeps the string building outside the lock, and the copied keys are not const, so
    // they can be moved into the views.
    copies.assign(registry.entries_.begin(), registry.entries_.end());
  }
  std::vector<HealthView> views;
  views.reserve(copies.size());
  for (auto& [id, entry] : copies) {
    HealthView view;
    view.model_id = std::move(id);
    // Probing comes first because its expired open_until would otherwise show as ready_to_probe.
    if (entry.probing) {
      view.state = "probing";
    } else if (!entry.open_until) {
      view.state = "healthy";
    } else if (*entry.open_until > now) {
      view.state = "cooldown";
    } else {
      view.state = "ready_to_probe";
    }
    view.retry_after_seconds = entry.open_until ? whole_seconds_until(*entry.open_until, now) : 0;
    view.failures = entry.failures;
    view.last_status = entry.last_status;
    views.push_back(std::move(view));
  }
  return views;
}

namespace {

// Written only; the table is the view's key order.
const std::vector<json::Field<HealthView>>& health_view_fields() {
  using json::kDefaulted;
  static const std::vector<json::Field<HealthView>> fields = {
      VELMORA_JSON_FIELD(HealthView, model_id, kDefaulted),
      VELMORA_JSON_FIELD(HealthView, failures, kDefaulted),
      VELMORA_JSON_FIELD(HealthView, state, kDefaulted),
      VELMORA_JSON_FIELD(HealthView, retry_after_seconds, kDefaulted),
      VELMORA_JSON_FIELD(HealthView, last_status, kDefaulted),
  };
  return fields;
}

}  // namespace

void write_json(json::Writer& w, const HealthView& v) {
  json::write_record(w, v, health_view_fields());
}

std::string health_views_to_json(const std::vector<HealthView>& views) {
  return json::to_text(views);
}

}  // namespace velmora::routing
