#pragma once
// The routing events the configuration document keeps: the newest first, at
// most kMaxRouteEvents. record_route_event (store.h) stores one synchronously;
// the gateway hands them to the telemetry writer with submit_route_event.

#include <cstddef>
#include <span>

#include "config/records/app_config.h"
#include "config/store/telemetry_sink.h"

namespace velmora::config {

// The most routing events the configuration keeps.
inline constexpr std::size_t kMaxRouteEvents = 250;

// Puts `event` at the front of `config.events` and keeps the 250 newest.
void add_route_event(AppConfig& config, RouteEvent event);

// The same for several events at once, given oldest first (as submitted): the
// result equals add_route_event of each in turn, but the kept events move
// once, not once per event. Copies only the events that are kept.
void add_route_events(AppConfig& config, std::span<const RouteEvent* const> oldest_first);
// The same, moving the events in (given oldest first); the list's storage is
// reused, so a full list takes them without allocating.
void take_route_events(AppConfig& config, std::span<RouteEvent> oldest_first);

// Queues `event` on `sink` (TelemetrySink::submit_route_event) and returns at
// once, never waiting: events coalesce into the pending document change
// (which keeps the 250 newest). Fire and forget: a document save that fails
// for good loses the event.
void submit_route_event(TelemetrySink& sink, RouteEvent event);

}  // namespace velmora::config
