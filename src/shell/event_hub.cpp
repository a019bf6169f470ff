/*
 * Turns a named JSON payload into server-sent event text and hands it to the subscribers, or
 * queues it while there are none. One mutex covers all the state and stays held while subscribers
 * run, so a subscriber must not call back into the hub.
 */
#include "shell/event_hub.h"

#include "common/json/writer.h"

namespace velmora::shell {

std::string sse_event_text(std::string_view name, const nlohmann::json& payload) {
  std::string text = "event: ";
  text.append(name);
  text.append("\ndata: ");
  json::append_compact_json(text, payload);
  text.append("\n\n");
  return text;
}

void EventHub::emit(std::string_view name, const nlohmann::json& payload) {
  std::string text = sse_event_text(name, payload);
  std::lock_guard lock(mu_);
  if (subscribers_.empty()) {
    if (queued_.size() == kQueuedEventLimit) queued_.pop_front();
    queued_.push_back(std::move(text));
    return;
  }
  for (auto& [id, subscriber] : subscribers_) subscriber(text);
}

std::uint64_t EventHub::subscribe(Subscriber subscriber) {
  std::lock_guard lock(mu_);
  // Replay, clearing and registration share one lock, so an event emitted meanwhile on another
  // thread arrives after the replayed ones and is neither lost nor doubled.
  for (const std::string& text : queued_) subscriber(text);
  queued_.clear();
  const std::uint64_t id = next_id_++;
  subscribers_.emplace(id, std::move(subscriber));
  return id;
}

void EventHub::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mu_);
  subscribers_.erase(id);
}

}  // namespace velmora::shell
