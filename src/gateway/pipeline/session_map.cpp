/*
 * Remembers route decisions under text keys that end in a fingerprint of the routing
 * configuration. A caller builds the key with key_for, then uses it with find and store; a changed
 * fingerprint yields a different key, so older entries are no longer matched. The entries and the
 * cached fingerprint share one mutex, which is released while configuration parts are compared or
 * written out.
 */
#include "gateway/pipeline/session_map.h"

#include "common/json/writer.h"
#include "common/siphash.h"
#include "config/records/same_stored_text.h"

namespace velmora::gateway {

std::string routing_fingerprint(const config::AppConfig& config) {
  std::string text;
  json::Writer w(text);
  w.begin_array();
  write_json(w, config.routes);
  write_json(w, config.models);
  write_json(w, config.providers);
  write_json(w, config.policy);
  w.end_array();
  text.push_back('\xff');
  return std::to_string(siphash13(0, 0, text));
}

std::string session_key(std::string_view session_id, std::string_view endpoint, std::string_view binding,
                        std::string_view fingerprint) {
  std::string key;
  // The 3 counts the colons: "s1", "chat", "velmora/auto" and "123" need 2 + 4 + 12 + 3 + 3 = 24
  // characters.
  key.reserve(session_id.size() + endpoint.size() + binding.size() + fingerprint.size() + 3);
  key.append(session_id).append(":").append(endpoint).append(":").append(binding).append(":");
  key.append(fingerprint);
  return key;
}

std::optional<SessionBinding> SessionMap::find(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SessionMap::store(std::string key, SessionBinding binding) {
  TextMap<SessionBinding> emptied;  // freed after the lock is released
  std::lock_guard lock(mu_);
  // The size is tested before the key is looked up, so replacing an existing entry in a full map
  // also empties it, leaving just the new one.
  if (entries_.size() >= kSessionMapLimit) emptied.swap(entries_);
  entries_.insert_or_assign(std::move(key), std::move(binding));
}

// Held through a pointer to const and replaced whole, so a thread can compare against it without
// the lock.
struct SessionMap::Written {
  std::vector<config::RouteRule> routes;
  std::vector<config::Model> models;
  std::vector<config::Provider> providers;
  config::RoutingPolicy policy;
  std::string fingerprint;

  bool same_parts(const config::AppConfig& c) const {
    return config::same_stored_text(routes, c.routes) && config::same_stored_text(models, c.models) &&
           config::same_stored_text(providers, c.providers) && config::same_stored_text(policy, c.policy);
  }
};

bool SessionMap::is_fingerprinted(const std::shared_ptr<const config::AppConfig>& snapshot) const {
  // Neither ordering before the other means both share one control block. The weak pointer keeps
  // that block allocated, so a later snapshot cannot be mistaken for a freed one at the same
  // address. An empty weak pointer would match a null snapshot, hence the non-null requirement.
  return !fingerprinted_.owner_before(snapshot) && !snapshot.owner_before(fingerprinted_);
}

std::string SessionMap::key_for(std::string_view session_id, std::string_view endpoint, std::string_view binding,
                                const std::shared_ptr<const config::AppConfig>& snapshot) {
  {
    std::lock_guard lock(mu_);
    if (is_fingerprinted(snapshot)) return session_key(session_id, endpoint, binding, fingerprint_);
  }
  return session_key(session_id, endpoint, binding, fingerprint(snapshot));
}

std::string SessionMap::fingerprint(const std::shared_ptr<const config::AppConfig>& snapshot) {
  std::shared_ptr<const Written> last;
  {
    std::lock_guard lock(mu_);
    if (is_fingerprinted(snapshot)) return fingerprint_;
    // This reference keeps the old parts alive during the comparison, even if another thread
    // replaces them meanwhile.
    last = written_;
  }
  std::shared_ptr<const Written> written = last;
  if (!last || !last->same_parts(*snapshot)) {
    written = std::make_shared<const Written>(Written{snapshot->routes, snapshot->models, snapshot->providers,
                                                      snapshot->policy, routing_fingerprint(*snapshot)});
  }
  // Two threads may both get here for one snapshot; the later overwrites the earlier with an equal
  // fingerprint. The three fields change under one lock so that they always describe the same
  // snapshot.
  std::lock_guard lock(mu_);
  fingerprinted_ = snapshot;
  fingerprint_ = written->fingerprint;
  written_ = written;
  return written->fingerprint;
}

std::size_t SessionMap::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace velmora::gateway
