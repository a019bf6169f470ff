#pragma once
// An AppState for tests: a store in a temporary HOME whose gateway port is 0
// (each start gets a free port), the runtime and blocking pool on their own
// threads, real gateway starts, and counting fakes for the agent restore and
// reconnection. Commands run through invoke_command with the real table.
//
// The runtime and the spawning of work live in shell_support.cpp, compiled
// once: every test file of the folder includes this header, and Asio's spawn
// machinery instantiated in each of them made them the slowest to build.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "shell/host.h"
#include "shell/json_text.h"
#include "support/temp_home_support.h"

namespace velmora::shell::test_support {

class TestApp {
 public:
  TestApp();
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  // Run `work` on the runtime and wait for its value; what it throws is
  // rethrown here.
  void run(boost::asio::awaitable<void, boost::asio::any_io_executor> work);
  Result<std::string> run(boost::asio::awaitable<Result<std::string>, boost::asio::any_io_executor> work);

  // One command through the table, waited for. Without a context the call has
  // the app and no progress channel.
  CommandResult call(std::string name, nlohmann::json args = nlohmann::json::object());
  CommandResult call(std::string name, nlohmann::json args, CommandContext context);
  // The same call answered as the bridge sends it (invoke_command_text).
  Result<JsonText> call_text(std::string name, nlohmann::json args, CommandContext context);
  // Starts the call on the runtime and returns at once; an exception becomes
  // the error "exception".
  std::future<CommandResult> start(std::string name, nlohmann::json args);

  // The stored server's port (0 when none).
  std::uint16_t gateway_port();

  ::velmora::test_support::TempHome home;
  std::shared_ptr<AppState> app;
  CommandTable table = build_command_table();
  std::atomic<int> starts{0}, reconnects{0}, restores{0};
  std::optional<std::string> reconnect_error, restore_error;
  std::chrono::milliseconds restore_delay{0};
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;  // guarded by mu

 private:
  struct Runtime;
  // Declared last: its threads are stopped and its pending work destroyed
  // before the state above goes.
  std::unique_ptr<Runtime> runtime_;
};

// A host that records what the application asks of it; wait_for_exit waits up
// to ten seconds for the first exit request, wait_for_events for `count` events.
class FakeHost final : public Host {
 public:
  void show_main_window() override { ++shown; }
  void emit_event(std::string_view name, const nlohmann::json& payload) override;
  void request_exit(int code) override;
  int run(const std::function<bool(int)>&) override { return 0; }
  bool wait_for_exit();
  bool wait_for_events(std::size_t count);

  std::atomic<int> shown{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> exits;                                      // guarded by mu
  std::vector<std::pair<std::string, nlohmann::json>> events;  // guarded by mu
};

}  // namespace velmora::shell::test_support
