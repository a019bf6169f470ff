#include "config/store/route_events.h"

#include <memory>

namespace velmora::config {

void add_route_event(AppConfig& config, RouteEvent event) {
  config.events.insert(config.events.begin(), std::move(event));
  if (config.events.size() > kMaxRouteEvents) config.events.resize(kMaxRouteEvents);
}

void submit_route_event(TelemetrySink& sink, RouteEvent event) {
  // The change may run again when a later change of its batch fails, so it
  // inserts a copy and keeps its own.
  auto kept = std::make_shared<const RouteEvent>(std::move(event));
  sink.submit_change([kept](AppConfig& config) {
    add_route_event(config, *kept);
    return ok_status();
  });
}

}  // namespace velmora::config
