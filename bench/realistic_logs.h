#pragma once
// Request-log rows like a busy installation's, shared by the benchmarks: about
// a thousand bytes each (a streamed request with one retry), and a table of N
// of them spread over a span of days, inserted in time order as the gateway
// writes them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "common/timestamp.h"
#include "common/uuid.h"
#include "config/records/app_config.h"
#include "config/records/performance_fingerprint.h"
#include "config/store/request_log_row.h"
#include "config/store/store.h"
#include "sqlite/sqlite.h"

namespace velmora::config::bench {

// Request `i` over realistic_config()'s 36 models. Every 100th is a direct
// model request that failed before routing: stored without model and provider
// names, which the logs command completes.
inline RequestLog realistic_log(const AppConfig& config, std::uint64_t i) {
  static const char* const kAgents[] = {"Claude Code", "Codex", "OpenCode", "Gemini"};
  const Model& model = config.models[static_cast<std::size_t>(i % 36)];
  const Provider& provider = config.providers[static_cast<std::size_t>(i % 36 / 6)];
  RequestLog log;
  log.id = "5d0c2f6e-8b1a-4c3e-9f70-" + std::to_string(100000000000ULL + i);
  log.created_at = "2026-12-16T05:30:00.123456+00:00";
  log.agent = kAgents[i % 4];
  log.endpoint = "messages";
  log.streaming = true;
  if (i % 100 == 99) {
    log.requested_model = "velmora/model/" + model.id;
    log.status = "error";
    log.status_code = 503;
    log.duration_ms = 3;
    log.error = "No enabled provider can serve this model";
    return log;
  }
  log.performance_model_id = model.id;
  log.performance_fingerprint = performance_fingerprint(model, provider);
  log.performance_context_tokens = 18000 + i % 977;
  log.first_content_ms = 640 + i % 131;
  log.upstream_duration_ms = 4100 + i % 1013;
  log.attempts = {Attempt{provider.name, model.model_id, 429, 310}, Attempt{provider.name, model.model_id, 200, 4100}};
  log.requested_model = "velmora/auto";
  log.route_id = "route-3";
  log.route_strategy = "round_robin";
  log.route_preference = "balanced";
  log.provider_name = provider.name;
  log.model_name = model.name;
  log.model_id = model.id;
  log.source = "route";
  log.reason = "Round robin picked the next healthy candidate after a rate limit";
  log.status = "success";
  log.status_code = 200;
  log.duration_ms = 4460 + i % 1013;
  log.first_byte_ms = 690 + i % 131;
  log.input_tokens = 18000 + i % 977;
  log.output_tokens = 950 + i % 311;
  log.cache_read_tokens = 12000;
  log.estimated_cost = 0.0113 + static_cast<double>(i % 97) * 1e-5;
  return log;
}

// A connection for loading a request log in bulk: a big cache and no syncs,
// since only the table's contents matter, not how fast they are written.
inline Result<sqlite::Connection> open_bulk_connection(const ConfigStore& store) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, open_connection(store));
  RETURN_IF_ERROR(connection.execute("PRAGMA cache_size = -524288; PRAGMA synchronous = OFF"));
  return connection;
}

// Checkpoints a bulk load's write-ahead log and syncs the database file: a
// gateway's large log was written long ago, while one loaded just now would
// leave gigabytes of dirty pages for the measured writer's syncs to write.
inline Status settle_on_disk(sqlite::Connection& connection) {
  RETURN_IF_ERROR(connection.execute("PRAGMA wal_checkpoint(TRUNCATE)"));
  return sqlite::sync_database_file(connection);
}

// Appends `rows` rows to the request log of the database at `db` (a store
// already made by open_store), the first `span` before `end`, evenly spread up
// to `end`, with random ids, in big transactions.
inline Status fill_request_logs(const std::filesystem::path& db, std::uint64_t rows, Timestamp end,
                                std::chrono::hours span) {
  ASSIGN_OR_RETURN(std::shared_ptr<ConfigStore> store, open_store(db));
  const AppConfig config = read_config(*store);
  ASSIGN_OR_RETURN(sqlite::Connection connection, open_bulk_connection(*store));
  ASSIGN_OR_RETURN(sqlite::Statement insert, connection.prepare(kInsertRequestLogRow));
  const Timestamp start = end - span;
  const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(span) / std::max<std::uint64_t>(rows, 1);
  constexpr std::uint64_t kPerTransaction = 20000;
  for (std::uint64_t i = 0; i < rows;) {
    RETURN_IF_ERROR(sqlite::begin(connection, sqlite::TransactionMode::immediate));
    for (const std::uint64_t stop = std::min(rows, i + kPerTransaction); i < stop; ++i) {
      RequestLog log = realistic_log(config, i);
      log.id = new_uuid_v4();
      // Microseconds, like most stamps of the system clock.
      log.created_at = format_timestamp(std::chrono::floor<std::chrono::microseconds>(start + step * (i + 1)));
      RETURN_IF_ERROR(insert_request_log_row(insert, encode_request_log_row(log)));
    }
    RETURN_IF_ERROR(sqlite::commit(connection));
  }
  return settle_on_disk(connection);
}

// Appends the rows of the request log of the database file `source` (say, one
// fill_request_logs made once) to `store`'s, in the order they were written.
inline Status copy_request_logs(const ConfigStore& store, const std::string& source) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, open_bulk_connection(store));
  RETURN_IF_ERROR(sqlite::execute_bound(connection, "ATTACH ?1 AS source", source));
  RETURN_IF_ERROR(connection.execute("INSERT INTO request_logs SELECT * FROM source.request_logs ORDER BY rowid"));
  RETURN_IF_ERROR(connection.execute("DETACH source"));
  return settle_on_disk(connection);
}

}  // namespace velmora::config::bench
