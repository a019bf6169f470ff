#pragma once
// Events for the page ("gateway-lifecycle-error", ...), as server-sent events
// to every open event stream. Emitted while no stream is open, they wait in a
// queue of 32 (the oldest dropped) for the next stream. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora::shell {

inline constexpr std::size_t kQueuedEventLimit = 32;

// "event: {name}\ndata: {compact payload}\n\n".
std::string sse_event_text(std::string_view name, const nlohmann::json& payload);

class EventHub {
 public:
  // Receives the text of one event; must not block (it runs under the hub's lock).
  using Subscriber = std::function<void(const std::string& sse_text)>;

  void emit(std::string_view name, const nlohmann::json& payload);
  // The queued events go to `subscriber` first, in order, then every new one.
  std::uint64_t subscribe(Subscriber subscriber);
  void unsubscribe(std::uint64_t id);

 private:
  std::mutex mu_;
  std::deque<std::string> queued_;                   // guarded by mu_
  std::map<std::uint64_t, Subscriber> subscribers_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                        // guarded by mu_
};

}  // namespace velmora::shell
