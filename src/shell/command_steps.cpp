#include "shell/command_steps.h"

#include "common/async_mutex_await.h"
#include "common/json/writer.h"
#include "common/text.h"

namespace velmora::shell::detail {

CommandAnswer value_answer(const nlohmann::ordered_json& value) {
  return JsonText(json::compact_json(value));
}

CommandAnswer value_answer(const nlohmann::json& value) {
  return JsonText(json::compact_json(value));
}

std::optional<std::string> key_argument(const std::optional<std::string>& key) {
  if (!key || is_blank(*key)) return std::nullopt;
  return std::string(trim_white_space(*key));
}

boost::asio::awaitable<bool> gateway_running(const AppState& app) {
  auto lock = co_await async_lock(app.runtime->mu);
  co_return app.runtime->server && !app.runtime->server->task.finished();
}

}  // namespace velmora::shell::detail
