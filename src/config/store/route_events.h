#pragma once
// The routing events the configuration document keeps: the newest first, at
// most kMaxRouteEvents. record_route_event (store.h) stores one synchronously;
// the gateway hands them to the telemetry writer with submit_route_event.

#include <cstddef>

#include "config/records/app_config.h"
#include "config/store/telemetry_sink.h"

namespace velmora::config {

// The most routing events the configuration keeps.
inline constexpr std::size_t kMaxRouteEvents = 250;

// Puts `event` at the front of `config.events` and keeps the 250 newest.
void add_route_event(AppConfig& config, RouteEvent event);

// Queues add_route_event of `event` on `sink` and returns at once, never
// waiting: events coalesce into the pending document change (which keeps the
// 250 newest). Fire and forget: the outcome is ignored, and a document save
// that fails for good loses the event.
void submit_route_event(TelemetrySink& sink, RouteEvent event);

}  // namespace velmora::config
