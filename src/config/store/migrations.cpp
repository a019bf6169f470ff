/*
 * Brings a loaded configuration up to date at start and writes back only what changed. Each
 * document migration edits the AppConfig in memory and returns whether the stored document must be
 * rewritten; the event copy then adds request-log rows. Running them again on the same data
 * changes nothing, thanks to the version test, the flag test and INSERT OR IGNORE.
 */
#include "config/store/migrations.h"

namespace velmora::config {

namespace {

constexpr std::string_view kUpdateConfig = "UPDATE app_meta SET value = ?1 WHERE key = 'config'";
// A row whose id is already present is kept as it is, so copying the same events at each start
// adds no duplicates.
constexpr std::string_view kInsertEventLog =
    "INSERT OR IGNORE INTO request_logs (id, created_at, data) VALUES (?1, ?2, ?3)";

Status store_document(sqlite::Connection& connection, const AppConfig& config) {
  ASSIGN_OR_RETURN(std::string json, app_config_to_json(config));
  return sqlite::execute_bound(connection, kUpdateConfig, json);
}

Status copy_events_to_request_log(sqlite::Connection& connection, const AppConfig& config) {
  if (config.events.empty()) return ok_status();
  ASSIGN_OR_RETURN(sqlite::Statement insert, connection.prepare(kInsertEventLog));
  for (const RouteEvent& event : config.events) {
    const RequestLog log = request_log_from_event(event);
    RETURN_IF_ERROR(insert.bind_all(log.id, log.created_at, serialize_request_log(log)));
    RETURN_IF_ERROR(insert.run());
    // SQLite accepts new bindings only on a statement that has been reset, so this precedes the
    // next event's bind.
    RETURN_IF_ERROR(insert.reset());
  }
  return ok_status();
}

}  // namespace

bool migrate_performance_settings(AppConfig& config) {
  // Any other version is left alone, so settings changed after the upgrade survive later starts.
  if (config.performance_settings.version != 0) return false;
  config.performance_settings.version = 1;
  config.performance_settings.enabled = true;
  config.performance_settings.interval_minutes = 30;
  return true;
}

bool migrate_tool_support(AppConfig& config) {
  bool changed = false;
  for (Model& model : config.models) {
    if (!model.supports_tools) {
      model.supports_tools = true;
      changed = true;
    }
  }
  return changed;
}

RequestLog request_log_from_event(const RouteEvent& event) {
  RequestLog log;
  log.id = event.id;
  log.created_at = event.created_at;
  log.agent = "Unknown agent";
  log.endpoint = event.endpoint;
  log.provider_name = event.provider_name;
  log.model_name = event.model_name;
  log.source = event.source;
  log.reason = event.reason;
  log.status = event.success ? "success" : "error";
  return log;
}

Status run_startup_migrations(sqlite::Connection& connection, AppConfig& config) {
  if (migrate_performance_settings(config)) RETURN_IF_ERROR(store_document(connection, config));
  // When both migrations change something the row is written twice, and the second write holds
  // both changes.
  if (migrate_tool_support(config)) RETURN_IF_ERROR(store_document(connection, config));
  return copy_events_to_request_log(connection, config);
}

}  // namespace velmora::config
