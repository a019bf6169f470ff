#pragma once
// Session affinity: the route choice remembered per agent session, keyed by
// the session id, the endpoint, the binding and a fingerprint of the routing
// configuration (so any routing change makes old entries unreachable).
//
// The map belongs to one gateway run (new and empty at each start). Its mutex
// is a plain one held only for a hash lookup and a copy or an insert: never
// across a wait, never while another lock is taken, so it is safe on an I/O
// thread. Entries never expire singly; an insert into a full map empties it.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/text_hash.h"
#include "config/records/app_config.h"
#include "routing/router/route_decision.h"

namespace velmora::gateway {

// A complete copy of the decision chosen under one session key.
using SessionBinding = routing::RouteDecision;

// Entries the map holds before an insert empties it.
inline constexpr std::size_t kSessionMapLimit = 4096;

// Unsigned decimal SipHash-1-3 (zero keys) of the compact JSON text
// "[routes,models,providers,policy]" in their stored forms, followed by one
// 0xFF byte. Changes whenever a route, model, provider or the policy changes.
std::string routing_fingerprint(const config::AppConfig& config);

// "{session id}:{endpoint}:{binding}:{fingerprint}".
std::string session_key(std::string_view session_id, std::string_view endpoint, std::string_view binding,
                        std::string_view fingerprint);

class SessionMap {
 public:
  // A copy of the entry under `key`, or none. Thread-safe.
  std::optional<SessionBinding> find(std::string_view key) const;

  // Stores a copy under `key`, replacing an entry there; when the map holds
  // kSessionMapLimit or more entries it is emptied first. Thread-safe; of two
  // concurrent stores under one key the later wins.
  void store(std::string key, SessionBinding binding);

  std::size_t size() const;

  // routing_fingerprint(*snapshot) (requires: non-null), written once per
  // snapshot: the last snapshot's is kept, since every request of a
  // configuration version asks for the same one and writing it costs more
  // than the rest of a request's routing. Snapshots never change once
  // published, so one is known by its owner. A new snapshot whose routing
  // parts equal the last written ones (a telemetry save changes only events
  // and samples) takes their fingerprint without writing it again.
  // Thread-safe; the text is written and compared outside the lock.
  std::string fingerprint(const std::shared_ptr<const config::AppConfig>& snapshot);

  // session_key(session_id, endpoint, binding, fingerprint(snapshot)), with
  // the fingerprint written into the key rather than copied out first.
  std::string key_for(std::string_view session_id, std::string_view endpoint, std::string_view binding,
                      const std::shared_ptr<const config::AppConfig>& snapshot);

 private:
  // Whether `snapshot` is the one last fingerprinted. Caller holds mu_.
  bool is_fingerprinted(const std::shared_ptr<const config::AppConfig>& snapshot) const;

  struct Written;  // the routing parts last fingerprinted, and their fingerprint

  mutable std::mutex mu_;
  TextMap<SessionBinding> entries_;  // guarded by mu_
  // The snapshot last fingerprinted and its fingerprint; guarded by mu_.
  std::weak_ptr<const config::AppConfig> fingerprinted_;
  std::string fingerprint_;
  std::shared_ptr<const Written> written_;  // guarded by mu_
};

using SessionMapHandle = std::shared_ptr<SessionMap>;

}  // namespace velmora::gateway
