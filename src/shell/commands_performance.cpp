// start_model_speed_tests, cancel_model_speed_tests, save_performance_settings,
// get_model_performance, get_request_logs: the speed tests, their schedule, the
// measurements and the request log.

#include <boost/asio/awaitable.hpp>

#include "common/json/record.h"
#include "common/timestamp.h"
#include "config/request_logs/request_logs.h"
#include "config/store/config_changes.h"
#include "diagnostics/speed_test/performance_view.h"
#include "diagnostics/speed_test/speed_test.h"
#include "gateway/pipeline/routing_step.h"
#include "shell/command_handlers.h"
#include "shell/command_steps.h"

namespace velmora::shell {
namespace {

using detail::blocking_step;
using detail::shown;

constexpr std::string_view kIntervalOutOfRange = "Test interval must be between 5 and 120 minutes";
constexpr std::string_view kInvalidStartDate = "Invalid start date";

diagnostics::SpeedTestEnv speed_test_env(const AppState& app) {
  diagnostics::SpeedTestEnv env;
  env.store = app.store;
  env.sink = app.telemetry;
  env.io = app.executors->runtime;
  env.blocking = app.executors->blocking;
  return env;
}

}  // namespace

CommandTask handlers::start_model_speed_tests(CommandContext& context, const SpeedTestArgs& args) {
  const AppState& app = *context.app;
  // Returns once the batch is spawned; it reads only the in-memory configuration.
  Status started = diagnostics::start_speed_tests(speed_test_env(app), app.speed_tests, args.ids);
  if (!started.ok()) co_return shown(started.error());
  co_return detail::null_answer();
}

CommandTask handlers::cancel_model_speed_tests(CommandContext& context, const NoArgs&) {
  // Harmless while idle: the next start clears the flag and a kept wake-up.
  diagnostics::cancel_speed_tests(*context.app->speed_tests);
  co_return detail::null_answer();
}

CommandTask handlers::save_performance_settings(CommandContext& context, const PerformanceSettingsArgs& args) {
  const AppState& app = *context.app;
  const config::PerformanceSettings& received = args.settings;
  if (received.interval_minutes < 5 || received.interval_minutes > 120) {
    co_return make_error(std::string(kIntervalOutOfRange));
  }
  // The received version is not used: the stored one is always 1.
  config::PerformanceSettings settings{1, received.enabled, received.interval_minutes};
  auto save = [store = app.store, settings] { return config::commit_performance_settings(*store, settings); };
  Status saved = co_await blocking_step(app, std::move(save));
  if (!saved.ok()) co_return shown(saved.error());
  co_return detail::null_answer();
}

CommandTask handlers::get_model_performance(CommandContext& context, const NoArgs&) {
  const AppState& app = *context.app;
  const std::shared_ptr<const config::AppConfig> config = app.store->lock.snapshot();
  co_return JsonText(json::to_text(diagnostics::model_performance_view(*app.speed_tests, *config, unix_millis_now())));
}

namespace {

// The records since `since` (a stored created_at text), completed with the
// names of the directly selected model, as stored JSON in the query's order.
// A stored text in the writer's own form is passed on as it is; only a record
// the completion may change, or a text in another form (which the reader
// accepts and the writer would write differently), is parsed and written anew.
Result<JsonText> request_logs_since(const config::ConfigStore& store, const std::string& since) {
  const std::shared_ptr<const config::AppConfig> config = store.lock.snapshot();
  JsonText out;
  out.append("[");
  bool first = true;
  auto row = [&](std::string_view data, config::StoredLogShape shape) -> Status {
    if (!first) out.append(",");
    first = false;
    if (shape.canonical && !shape.unnamed) {
      out.append(data);
      return ok_status();
    }
    ASSIGN_OR_RETURN(config::RequestLog log, config::parse_request_log(data));
    gateway::record_direct_model(log, *config, log.requested_model);
    out.append(config::serialize_request_log(log));
    return ok_status();
  };
  Status read = config::visit_request_log_texts_since(store, since, row);
  if (!read.ok()) return std::move(read).error();
  out.append("]");
  return out;
}

}  // namespace

CommandTask handlers::get_request_logs(CommandContext& context, const RequestLogsArgs& args) {
  const AppState& app = *context.app;
  Result<UtcInstant> since = parse_utc_instant(args.since);
  if (!since.ok()) co_return make_error(std::string(kInvalidStartDate));
  // The form stored created_at values have, so text order is time order.
  auto list = [store = app.store, bound = format_timestamp(*since)] { return request_logs_since(*store, bound); };
  Result<JsonText> logs = co_await blocking_step(app, std::move(list));
  if (!logs.ok()) co_return shown(logs.error());
  co_return std::move(logs).value();
}

}  // namespace velmora::shell
