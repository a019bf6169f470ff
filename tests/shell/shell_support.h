#pragma once
// An AppState for tests: a store in a temporary HOME whose gateway port is 0
// (each start gets a free port), the runtime and blocking pool on their own
// threads, real gateway starts, and counting fakes for the agent restore and
// reconnection. Commands run through invoke_command with the real table.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/store/store.h"
#include "shell/app_state.h"
#include "shell/commands.h"
#include "shell/executors.h"
#include "support/temp_home_support.h"

namespace velmora::shell::test_support {

class TestApp {
 public:
  TestApp() : work_(boost::asio::make_work_guard(io_)), pool_(2) {
    Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(home.data_dir() / "velmora.db");
    if (!opened.ok()) throw std::runtime_error(opened.error().full_message());
    Status saved = config::update_config(**opened, [](config::AppConfig& c) {
      c.port = 0;
      c.gateway.proxy_mode = "direct";
    });
    if (!saved.ok()) throw std::runtime_error(saved.error().full_message());
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    app = std::make_shared<AppState>();
    app->speed_tests = std::make_shared<diagnostics::SpeedTestState>();
    app->store = *opened;
    app->runtime = std::make_shared<gateway::RuntimeState>();
    app->executors = std::make_shared<Executors>(Executors{io_.get_executor(), pool_.get_executor()});
    app->start_gateway = [this](std::shared_ptr<config::ConfigStore> store) {
      ++starts;
      gateway::GatewayOptions options;
      options.threads = 2;
      return gateway::start_gateway_server(std::move(store), std::move(options));
    };
    app->reconnect_agents = [this](config::ConfigStore&) -> Status {
      ++reconnects;
      if (reconnect_error) return make_error(*reconnect_error);
      return ok_status();
    };
    app->restore_agents = [this](std::uint16_t) -> Status {
      ++restores;
      if (restore_delay.count() > 0) std::this_thread::sleep_for(restore_delay);
      if (restore_error) return make_error(*restore_error);
      return ok_status();
    };
    app->stop_options.bound = std::chrono::milliseconds(2000);
    app->emit = [this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), payload);
    };
  }
  ~TestApp() {
    // Whatever still runs is stopped before the state goes.
    {
      std::lock_guard lock(app->runtime->mu);
      app->runtime->server.reset();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    pool_.join();
  }

  // Runs `work` on the runtime and waits for its value.
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    std::promise<std::optional<T>> done;
    auto future = done.get_future();
    auto body = [](boost::asio::awaitable<T> w, std::promise<std::optional<T>>& p) -> boost::asio::awaitable<void> {
      p.set_value(co_await std::move(w));
    };
    boost::asio::co_spawn(io_, body(std::move(work), done), [&done](std::exception_ptr e) {
      if (e) done.set_exception(e);
    });
    return std::move(*future.get());
  }

  void run(boost::asio::awaitable<void> work) {
    std::promise<void> done;
    auto future = done.get_future();
    auto body = [](boost::asio::awaitable<void> w, std::promise<void>& p) -> boost::asio::awaitable<void> {
      co_await std::move(w);
      p.set_value();
    };
    boost::asio::co_spawn(io_, body(std::move(work), done), [&done](std::exception_ptr e) {
      if (e) done.set_exception(e);
    });
    future.get();
  }

  CommandResult call(std::string name, nlohmann::json args = nlohmann::json::object()) {
    CommandContext context;
    context.app = app;
    return run(invoke_command(table, std::move(name), std::move(args), context));
  }

  // The stored server's port (0 when none).
  std::uint16_t gateway_port() {
    std::lock_guard lock(app->runtime->mu);
    return app->runtime->server ? app->runtime->server->bound_port : 0;
  }

  boost::asio::io_context& io() { return io_; }

  ::velmora::test_support::TempHome home;
  std::shared_ptr<AppState> app;
  CommandTable table = build_command_table();
  std::atomic<int> starts{0}, reconnects{0}, restores{0};
  std::optional<std::string> reconnect_error, restore_error;
  std::chrono::milliseconds restore_delay{0};
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;  // guarded by mu

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool pool_;
  std::vector<std::thread> threads_;
};

}  // namespace velmora::shell::test_support
