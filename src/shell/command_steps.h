#pragma once
// Internal to this folder. Small steps the command files share: blocking work
// on the blocking pool, the error text a command shows, answers of values,
// key arguments, and the running-gateway test.
//
// Include only in command files: it names Asio.

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/await_callback.h"
#include "common/result.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "shell/executors.h"

namespace velmora::shell::detail {

// Runs `fn` (database or file work returning a Result or Status) on the
// blocking pool; an exception it throws becomes its message as the error, so
// the command always answers.
template <class Fn>
auto blocking_step(const AppState& app, Fn fn) -> boost::asio::awaitable<decltype(fn())> {
  using R = decltype(fn());
  auto guarded = [fn = std::move(fn)]() mutable -> R {
    try {
      return fn();
    } catch (const std::exception& e) {
      return make_error(e.what());
    } catch (...) {
      return make_error("Command failed");
    }
  };
  return run_blocking(app.executors->blocking, std::move(guarded));
}

// What a failed command answers: the outermost message only (a cause stays in
// the error for logs, never in the answer).
inline Error shown(const Error& error) {
  return make_error(error.message, error.kind);
}

// JSON null, the answer of a command without a result.
inline CommandAnswer null_answer() {
  return JsonText("null");
}

// A value built here (an ordered one keeps its keys in built order), written
// compactly with invalid UTF-8 replaced.
CommandAnswer value_answer(const nlohmann::ordered_json& value);
CommandAnswer value_answer(const nlohmann::json& value);

// A key argument (`apiKey`, `velmoraKey`): trimmed; absent, null, empty or
// blank is none, which never removes a stored key.
std::optional<std::string> key_argument(const std::optional<std::string>& key);

// Whether a gateway is started and its serve task has not ended (a paused one
// counts). Takes the RuntimeState lock only for the test.
boost::asio::awaitable<bool> gateway_running(const AppState& app);

}  // namespace velmora::shell::detail
