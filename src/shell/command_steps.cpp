#include "shell/command_steps.h"

#include "common/async_mutex_await.h"
#include "common/text.h"

namespace velmora::shell::detail {

std::optional<std::string> key_argument(const Args& args, std::string_view key) {
  const std::string* value = args.find<std::string>(key);
  if (value == nullptr || is_blank(*value)) return std::nullopt;
  return std::string(trim_white_space(*value));
}

bool flag_argument(const Args& args, std::string_view key) {
  const bool* value = args.find<bool>(key);
  return value != nullptr && *value;
}

std::optional<std::string> optional_text(const Args& args, std::string_view key) {
  const std::string* value = args.find<std::string>(key);
  if (value == nullptr) return std::nullopt;
  return *value;
}

boost::asio::awaitable<bool> gateway_running(const AppState& app) {
  auto lock = co_await async_lock(app.runtime->mu);
  co_return app.runtime->server && !app.runtime->server->task.finished();
}

}  // namespace velmora::shell::detail
