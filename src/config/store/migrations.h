#pragma once
// The start-up migrations of the stored configuration. They run at every start
// inside open_store's transaction; there is no schema version.

#include "common/result.h"
#include "config/records/app_config.h"
#include "config/records/request_log.h"
#include "sqlite/sqlite.h"

namespace velmora::config {

// Version 0 of the speed-test settings becomes version 1, enabled, every 30
// minutes (whatever the old values). True when it changed `config`.
bool migrate_performance_settings(AppConfig& config);

// Every model gets supports_tools true. True when some model had false. Runs at
// every start, so a model saved without tool support reads with it afterwards.
bool migrate_tool_support(AppConfig& config);

// The request-log row a routing event becomes: agent "Unknown agent", status
// from `success`, no route fields, token counts or timings.
RequestLog request_log_from_event(const RouteEvent& event);

// Runs the three migrations on `config` and stores what they change through
// `connection` (the two document migrations rewrite the `config` row, the event
// copy inserts missing request-log rows). Errors carry SQLite's or the JSON
// writer's message; the caller's transaction then rolls back.
Status run_startup_migrations(sqlite::Connection& connection, AppConfig& config);

}  // namespace velmora::config
