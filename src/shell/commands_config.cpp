// save_provider, delete_provider, save_model, delete_model, import_providers,
// save_route, delete_route, save_policy, save_gateway_settings: the commands
// that change providers, models, routes, the policy and the gateway settings.
// Every change goes through the store's named changes on the blocking pool and
// answers a Snapshot built after it; none of them touches an agent's files, so
// that Snapshot keeps the last agent detection while its inputs are unchanged.

#include <boost/asio/awaitable.hpp>

#include "common/async_mutex_await.h"
#include "common/text.h"
#include "config/import/import_providers.h"
#include "config/records/gateway_validation.h"
#include "config/records/route_save_rules.h"
#include "config/store/config_changes.h"
#include "config/store/credentials.h"
#include "config/store/save_changes.h"
#include "shell/command_handlers.h"
#include "shell/command_steps.h"
#include "shell/snapshot.h"

namespace velmora::shell {
namespace {

using detail::blocking_step;
using detail::shown;

constexpr std::string_view kSaveLocalCredential = "save local credential";
constexpr std::string_view kImportReadFailed = "Could not read import source";
constexpr std::string_view kStopBeforeChangingOutbound =
    "Stop the gateway before changing outbound proxy or connection timeout";

std::string trimmed(std::string_view text) {
  return std::string(trim_white_space(text));
}

// Answers the Snapshot after `change` succeeded, else the change's message.
CommandTask answer_after(const AppState& app, Status change) {
  if (!change.ok()) co_return shown(change.error());
  co_return co_await snapshot_result(app, AgentScan::reuse);
}

// Runs `change` (a store change returning a Status) on the blocking pool and
// answers as answer_after.
template <class Change>
CommandTask change_then_answer(const AppState& app, Change change) {
  Status changed = co_await blocking_step(app, std::move(change));
  co_return co_await answer_after(app, changed);
}

// The cloud decision key, written on its own; any failure is one message.
boost::asio::awaitable<Status> store_cloud_key(const AppState& app, std::string key) {
  auto write = [store = app.store, key = std::move(key)] {
    return config::set_credential(*store, config::kCloudAccount, key);
  };
  Status written = co_await blocking_step(app, std::move(write));
  if (!written.ok()) co_return Error::with_context(std::string(kSaveLocalCredential), std::move(written).error());
  co_return ok_status();
}

}  // namespace

CommandTask handlers::save_provider(CommandContext& context, const SaveProviderArgs& args) {
  const AppState& app = *context.app;
  config::Provider provider = args.provider;
  provider.id = trimmed(provider.id);
  // The key is moved, written and the document stored in one transaction.
  auto save = [store = app.store, provider = std::move(provider), key = detail::key_argument(args.api_key),
               add_test_model = args.add_test_model.value_or(false), original_id = args.original_id,
               creating = args.creating.value_or(false)]() mutable {
    return config::commit_provider_save(*store, std::move(provider), original_id, creating, add_test_model,
                                        key.value_or(std::string()));
  };
  co_return co_await change_then_answer(app, std::move(save));
}

CommandTask handlers::delete_provider(CommandContext& context, const IdArgs& args) {
  // The key goes in the document's transaction, so no later provider of this
  // id can inherit it; an unknown id still deletes "provider:" + id.
  auto remove = [store = context.app->store, id = args.id] { return config::commit_provider_delete(*store, id); };
  co_return co_await change_then_answer(*context.app, std::move(remove));
}

CommandTask handlers::save_model(CommandContext& context, const SaveModelArgs& args) {
  const AppState& app = *context.app;
  config::Model model = args.model;
  model.model_id = trimmed(model.model_id);
  auto save = [store = app.store, model = std::move(model)]() mutable {
    return config::commit_model_save(*store, std::move(model));
  };
  co_return co_await change_then_answer(app, std::move(save));
}

CommandTask handlers::delete_model(CommandContext& context, const IdArgs& args) {
  auto remove = [store = context.app->store, id = args.id] { return config::commit_model_delete(*store, id); };
  co_return co_await change_then_answer(*context.app, std::move(remove));
}

CommandTask handlers::import_providers(CommandContext& context, const ImportProvidersArgs& args) {
  const AppState& app = *context.app;
  auto import = [store = app.store, source = args.source]() -> Result<config::ImportResult> {
    try {
      return config::import_providers(*store, source);
    } catch (...) {
      return make_error(std::string(kImportReadFailed));
    }
  };
  Result<config::ImportResult> imported = co_await blocking_step(app, std::move(import));
  if (!imported.ok()) co_return shown(imported.error());

  CommandAnswer snapshot = co_await snapshot_result(app, AgentScan::reuse);
  if (!snapshot.ok()) co_return snapshot;
  JsonText out;
  out.append("{\"snapshot\":");
  for (const std::string& block : snapshot->blocks()) out.append(block);
  out.append(",\"imported\":" + std::to_string(imported->imported) +
             ",\"skipped\":" + std::to_string(imported->skipped) + "}");
  co_return out;
}

CommandTask handlers::save_route(CommandContext& context, const SaveRouteArgs& args) {
  const AppState& app = *context.app;
  config::RouteRule route = args.route;
  route.id = trimmed(route.id);
  auto save = [store = app.store, route = std::move(route), original_id = args.original_id,
               creating = args.creating]() mutable {
    return config::commit_route_save(*store, std::move(route), original_id, creating);
  };
  Status saved = co_await blocking_step(app, std::move(save));
  if (!saved.ok()) co_return shown(saved.error());
  // After the commit: a failed key write leaves the saved route in place.
  if (std::optional<std::string> key = detail::key_argument(args.api_key)) {
    Status stored = co_await store_cloud_key(app, std::move(*key));
    if (!stored.ok()) co_return shown(stored.error());
  }
  co_return co_await snapshot_result(app, AgentScan::reuse);
}

CommandTask handlers::delete_route(CommandContext& context, const IdArgs& args) {
  // Agent selections and catalogue entries naming the route stay as they are.
  auto remove = [store = context.app->store, id = args.id] { return config::commit_route_delete(*store, id); };
  co_return co_await change_then_answer(*context.app, std::move(remove));
}

CommandTask handlers::save_policy(CommandContext& context, const SavePolicyArgs& args) {
  const AppState& app = *context.app;
  config::RoutingPolicy policy = args.policy;
  // A refused endpoint stores nothing, not even the key.
  if (Status valid = config::validate_policy(policy); !valid.ok()) co_return shown(valid.error());
  policy.zun_model = trimmed(policy.zun_model);
  // The key first: a failed policy write leaves the new key stored.
  if (std::optional<std::string> key = detail::key_argument(args.velmora_key)) {
    Status stored = co_await store_cloud_key(app, std::move(*key));
    if (!stored.ok()) co_return shown(stored.error());
  }
  auto save = [store = app.store, policy = std::move(policy)]() mutable {
    return config::commit_policy_save(*store, std::move(policy));
  };
  co_return co_await change_then_answer(app, std::move(save));
}

namespace {

// The outbound client of a running gateway was built from these three at its
// start; they may change only while none runs.
bool outbound_differs(const config::GatewaySettings& a, const config::GatewaySettings& b) {
  return a.proxy_mode != b.proxy_mode || a.proxy_url != b.proxy_url ||
         a.connect_timeout_seconds != b.connect_timeout_seconds;
}

}  // namespace

CommandTask handlers::save_gateway_settings(CommandContext& context, const GatewaySettingsArgs& args) {
  const AppState& app = *context.app;
  config::GatewaySettings settings = args.gateway;
  if (Status valid = config::validate_gateway_settings(settings); !valid.ok()) co_return shown(valid.error());
  Status saved = ok_status();
  {
    // Held across the check and the write, so no gateway starts in between.
    auto lock = co_await async_lock(app.runtime->mu);
    const bool running = app.runtime->server && !app.runtime->server->task.finished();
    if (running && outbound_differs(settings, app.store->lock.snapshot()->gateway)) {
      co_return make_error(std::string(kStopBeforeChangingOutbound));
    }
    auto save = [store = app.store, settings = std::move(settings)]() mutable {
      return config::commit_gateway_settings(*store, std::move(settings));
    };
    saved = co_await blocking_step(app, std::move(save));
  }
  co_return co_await answer_after(app, saved);
}

}  // namespace velmora::shell
