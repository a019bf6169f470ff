// test_zun_settings, debug_request, preview_route, test_provider,
// test_provider_draft, debug_curl, cancel_debug_curl: the diagnostic commands
// of the settings, providers and debug pages. They store nothing.

// g++ 12 sees Asio's frame allocation (aligned_new inlined into the frame's
// operator new) and the frame's sized operator delete as a mismatched pair in
// large coroutine frames: a false -Wmismatched-new-delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/awaitable.hpp>

#include "config/records/app_config_lookup.h"
#include "config/request_logs/request_logs.h"
#include "diagnostics/debug/debug_curl.h"
#include "diagnostics/debug/debug_request.h"
#include "diagnostics/decision_test/zun_settings_test.h"
#include "diagnostics/provider_test/provider_test.h"
#include "diagnostics/route_preview/route_preview.h"
#include "shell/command_handlers.h"
#include "shell/command_steps.h"

namespace velmora::shell {
namespace {

using detail::shown;

constexpr std::string_view kProviderNotFound = "Provider not found";

// The answer of a diagnostic that reports a text or fails with one.
CommandAnswer text_answer(Result<std::string> outcome) {
  if (!outcome.ok()) return shown(outcome.error());
  return detail::value_answer(nlohmann::ordered_json(std::move(outcome).value()));
}

diagnostics::DebugEnv debug_env(const std::shared_ptr<AppState>& app) {
  diagnostics::DebugEnv env;
  env.store = app->store;
  env.gateway_running = [app]() { return detail::gateway_running(*app); };
  env.load_request_log = [store = app->store](const std::string& id) { return config::load_request_log(*store, id); };
  env.blocking = app->executors->blocking;
  return env;
}

}  // namespace

CommandTask handlers::test_zun_settings(CommandContext& context, const PolicyTestArgs& args) {
  const AppState& app = *context.app;
  diagnostics::ZunTestEnv env{app.store, app.executors->blocking};
  Result<std::string> outcome = co_await diagnostics::run_zun_settings_test(std::move(env), args.policy, args.api_key);
  co_return text_answer(std::move(outcome));
}

CommandTask handlers::debug_request(CommandContext& context, const DebugRequestArgs& args) {
  diagnostics::DebugRequestInput input;
  input.target = args.target;
  input.endpoint = args.endpoint;
  input.prompt = args.prompt;
  if (args.history) input.history = *args.history;
  if (args.parameters) input.parameters = *args.parameters;
  input.session_id = args.session_id;
  // Every check and message is the debug request's own.
  Result<nlohmann::json> outcome =
      co_await diagnostics::run_debug_request(debug_env(context.app), std::move(input), context.progress);
  if (!outcome.ok()) co_return shown(outcome.error());
  co_return detail::value_answer(*outcome);
}

CommandTask handlers::preview_route(CommandContext& context, const PreviewRouteArgs& args) {
  const AppState& app = *context.app;
  diagnostics::RoutePreviewEnv env{app.store, app.executors->blocking};
  Result<routing::RouteDecision> decision = co_await diagnostics::preview_route(std::move(env), args.input);
  if (!decision.ok()) co_return shown(decision.error());
  Result<std::string> text = routing::serialize_model_recommendation(std::move(decision->recommendation));
  if (!text.ok()) co_return shown(text.error());
  co_return JsonText(std::move(*text));
}

CommandTask handlers::test_provider(CommandContext& context, const IdArgs& args) {
  const AppState& app = *context.app;
  const std::shared_ptr<const config::AppConfig> config = app.store->lock.snapshot();
  const config::Provider* saved = config::find_provider(*config, args.id);
  if (saved == nullptr) co_return make_error(std::string(kProviderNotFound));
  diagnostics::ProviderTestEnv env{app.store, app.executors->blocking};
  Result<std::string> outcome = co_await diagnostics::run_provider_test(std::move(env), *saved, std::nullopt);
  co_return text_answer(std::move(outcome));
}

CommandTask handlers::test_provider_draft(CommandContext& context, const ProviderDraftArgs& args) {
  const AppState& app = *context.app;
  // As received: it need not be saved; a blank key falls back to the stored one of its id.
  diagnostics::ProviderTestEnv env{app.store, app.executors->blocking};
  Result<std::string> outcome = co_await diagnostics::run_provider_test(std::move(env), args.provider, args.api_key);
  co_return text_answer(std::move(outcome));
}

CommandTask handlers::debug_curl(CommandContext& context, const DebugCurlArgs& args) {
  diagnostics::DebugCurlInput input;
  input.id = args.id;
  input.endpoint = args.endpoint;
  input.body = args.body;
  input.headers = args.headers;
  // Checks, the running test (lock held only for it), admission in the run
  // table, {"started": true}, then the exchange raced against its cancel.
  Result<nlohmann::json> outcome =
      co_await diagnostics::debug_curl(debug_env(context.app), std::move(input), context.progress);
  if (!outcome.ok()) co_return shown(outcome.error());
  co_return detail::value_answer(*outcome);
}

CommandTask handlers::cancel_debug_curl(CommandContext&, const IdArgs& args) {
  diagnostics::cancel_debug_curl_run(args.id);
  co_return detail::null_answer();
}

}  // namespace velmora::shell
