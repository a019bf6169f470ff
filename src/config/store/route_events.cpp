#include "config/store/route_events.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace velmora::config {

void add_route_event(AppConfig& config, RouteEvent event) {
  config.events.insert(config.events.begin(), std::move(event));
  if (config.events.size() > kMaxRouteEvents) config.events.resize(kMaxRouteEvents);
}

namespace {

// The kept events move back by the number added, in place, and the newest go
// in front: `put(slot, i)` fills a slot with the i-th newest added event.
template <class Put>
void prepend_events(std::vector<RouteEvent>& events, std::size_t count, const Put& put) {
  if (count == 0) return;
  const std::size_t added = std::min(count, kMaxRouteEvents);
  const std::size_t kept = std::min(events.size(), kMaxRouteEvents - added);
  events.resize(kept + added);
  std::move_backward(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(kept), events.end());
  for (std::size_t i = 0; i < added; ++i) put(events[i], i);
}

}  // namespace

void add_route_events(AppConfig& config, std::span<const RouteEvent* const> oldest_first) {
  prepend_events(config.events, oldest_first.size(),
                 [&](RouteEvent& slot, std::size_t i) { slot = *oldest_first[oldest_first.size() - 1 - i]; });
}

void take_route_events(AppConfig& config, std::span<RouteEvent> oldest_first) {
  prepend_events(config.events, oldest_first.size(),
                 [&](RouteEvent& slot, std::size_t i) { slot = std::move(oldest_first[oldest_first.size() - 1 - i]); });
}

void TelemetrySink::submit_route_event(RouteEvent event) {
  // The change may run again when a later change of its batch fails, so it
  // inserts a copy and keeps its own.
  auto kept = std::make_shared<const RouteEvent>(std::move(event));
  submit_change([kept](AppConfig& config) {
    add_route_event(config, *kept);
    return ok_status();
  });
}

void submit_route_event(TelemetrySink& sink, RouteEvent event) {
  sink.submit_route_event(std::move(event));
}

}  // namespace velmora::config
