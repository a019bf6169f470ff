#include "config/store/route_events.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace velmora::config {

void add_route_event(AppConfig& config, RouteEvent event) {
  config.events.insert(config.events.begin(), std::move(event));
  if (config.events.size() > kMaxRouteEvents) config.events.resize(kMaxRouteEvents);
}

void add_route_events(AppConfig& config, std::span<const RouteEvent* const> oldest_first) {
  if (oldest_first.empty()) return;
  const std::size_t added = std::min(oldest_first.size(), kMaxRouteEvents);
  const std::size_t kept = std::min(config.events.size(), kMaxRouteEvents - added);
  std::vector<RouteEvent> events;
  events.reserve(added + kept);
  for (std::size_t i = 0; i < added; ++i) events.push_back(*oldest_first[oldest_first.size() - 1 - i]);
  std::move(config.events.begin(), config.events.begin() + static_cast<std::ptrdiff_t>(kept),
            std::back_inserter(events));
  config.events = std::move(events);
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
