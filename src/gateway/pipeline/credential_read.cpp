// An attempt's credential read: memory first, the database off the I/O thread.
#include "config/store/credentials.h"
#include "config/store/store.h"
#include "gateway/pipeline/blocking_work.h"
#include "gateway/pipeline/forward_attempt.h"

namespace velmora::gateway {

std::optional<std::optional<std::string>> remembered_credential(const GatewayState& state,
                                                                const PipelineServices& services,
                                                                std::string_view account) {
  // An injected reader replaces the store as the source, so the store's cache must not answer for
  // it. The outer none sends the caller to the pool.
  if (services.credential) return std::nullopt;
  return config::cached_credential(*state.config, account);
}

boost::asio::awaitable<std::optional<std::string>> read_credential(const GatewayState& state,
                                                                   const PipelineServices& services,
                                                                   std::string account) {
  // Only the outer optional is tested, so a remembered "no secret stored" also returns here
  // without a database read.
  if (std::optional<std::optional<std::string>> known = remembered_credential(state, services, account)) {
    co_return std::move(*known);
  }
  // The closure runs on another thread, so it captures by value and never touches the `state` or
  // `services` references. Moving `account` is fine here, as the lookup above has finished with
  // its view.
  auto read = [store = state.config, credential = services.credential, account = std::move(account)] {
    return credential ? credential(*store, account) : config::get_credential(*store, account);
  };
  co_return co_await run_blocking(*services.blocking, std::move(read));
}

}  // namespace velmora::gateway
