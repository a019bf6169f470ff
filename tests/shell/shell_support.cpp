/*
 * Builds a live application for tests and drives its coroutines from ordinary blocking test code.
 * The constructor prepares the store, starts two threads on one io_context, then fills the
 * AppState with executors and hooks that count their calls. The run and call members spawn a
 * coroutine on that io_context and block on a future, so at least one of its threads must stay
 * free to finish the work. start hands the future back instead of waiting. The recording members
 * are shared with those threads, so readers take the same mutex as the writers.
 */
#include "shell/shell_support.h"

#include <exception>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/store/store.h"
#include "shell/executors.h"

namespace velmora::shell::test_support {

namespace asio = boost::asio;

// The work guard keeps io.run() from returning while nothing is queued. The threads must be joined
// before this struct goes, because destroying a joinable std::thread ends the process.
struct TestApp::Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::thread_pool pool{2};
  std::vector<std::thread> threads;
};

namespace {

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> work) {
  // Both the coroutine and the completion handler refer to this promise on the caller's stack. The
  // handler touches it only for an exception, since after a value the caller may already have
  // returned.
  std::promise<std::optional<T>> done;
  auto future = done.get_future();
  // The lambda captures nothing on purpose of lifetime: parameters are kept in the coroutine
  // frame, while captures would die with the lambda object before the coroutine ends.
  auto body = [](asio::awaitable<T> w, std::promise<std::optional<T>>& p) -> asio::awaitable<void> {
    p.set_value(co_await std::move(w));
  };
  asio::co_spawn(io, body(std::move(work), done), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
  });
  return std::move(*future.get());
}

}  // namespace

TestApp::TestApp() : runtime_(std::make_unique<Runtime>()) {
  Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(home.data_dir() / "velmora.db");
  if (!opened.ok()) throw std::runtime_error(opened.error().full_message());
  Status saved = config::update_config(**opened, [](config::AppConfig& c) {
    c.port = 0;
    c.gateway.proxy_mode = "direct";
  });
  if (!saved.ok()) throw std::runtime_error(saved.error().full_message());
  for (int i = 0; i < 2; ++i) runtime_->threads.emplace_back([this] { runtime_->io.run(); });
  app = std::make_shared<AppState>();
  app->speed_tests = std::make_shared<diagnostics::SpeedTestState>();
  app->store = *opened;
  app->runtime = std::make_shared<gateway::RuntimeState>();
  app->executors = std::make_shared<Executors>(Executors{runtime_->io.get_executor(), runtime_->pool.get_executor()});
  app->start_gateway = [this](std::shared_ptr<config::ConfigStore> store) {
    ++starts;
    gateway::GatewayOptions options;
    options.threads = 2;
    return gateway::start_gateway_server(std::move(store), std::move(options));
  };
  app->reconnect_agents = [this](config::ConfigStore&) -> Status {
    ++reconnects;
    // The attempt is counted before it can fail, so the counter also rises in tests that set an
    // error.
    if (reconnect_error) return make_error(*reconnect_error);
    return ok_status();
  };
  app->restore_agents = [this](std::uint16_t) -> Status {
    ++restores;
    // Sleeping blocks the calling thread, which keeps the restore in progress while a test looks
    // at what else happens.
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

// stop() makes run() return even with handlers still queued, and the joins then ensure that no io
// thread uses the app any more. The pool is joined last, when those threads can no longer post to
// it.
TestApp::~TestApp() {
  // Whatever still runs is stopped before the state goes.
  {
    std::lock_guard lock(app->runtime->mu);
    app->runtime->server.reset();
  }
  runtime_->work.reset();
  runtime_->io.stop();
  for (auto& t : runtime_->threads) t.join();
  runtime_->pool.join();
}

void TestApp::run(asio::awaitable<void> work) {
  std::promise<void> done;
  auto future = done.get_future();
  auto body = [](asio::awaitable<void> w, std::promise<void>& p) -> asio::awaitable<void> {
    co_await std::move(w);
    // Reached only when the work did not throw; otherwise the handler sets the exception, so the
    // promise is set exactly once.
    p.set_value();
  };
  asio::co_spawn(runtime_->io, body(std::move(work), done), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
  });
  future.get();
}

Result<std::string> TestApp::run(asio::awaitable<Result<std::string>> work) {
  return run_on(runtime_->io, std::move(work));
}

CommandResult TestApp::call(std::string name, nlohmann::json args) {
  CommandContext context;
  context.app = app;
  return call(std::move(name), std::move(args), std::move(context));
}

CommandResult TestApp::call(std::string name, nlohmann::json args, CommandContext context) {
  return run_on(runtime_->io, invoke_command(table, std::move(name), std::move(args), std::move(context)));
}

Result<JsonText> TestApp::call_text(std::string name, nlohmann::json args, CommandContext context) {
  return run_on(runtime_->io, invoke_command_text(table, std::move(name), std::move(args), std::move(context)));
}

std::future<CommandResult> TestApp::start(std::string name, nlohmann::json args) {
  // Shared, because this function returns while the call is still running and its stack frame is
  // gone by the time the result arrives.
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto future = done->get_future();
  CommandContext context;
  context.app = app;
  auto body = [](CommandResultTask call, std::shared_ptr<std::promise<CommandResult>> p) -> asio::awaitable<void> {
    p->set_value(co_await std::move(call));
  };
  asio::co_spawn(runtime_->io, body(invoke_command(table, std::move(name), std::move(args), context), done),
                 [done](std::exception_ptr e) {
                   if (e) done->set_value(make_error("exception"));
                 });
  return future;
}

std::uint16_t TestApp::gateway_port() {
  std::lock_guard lock(app->runtime->mu);
  return app->runtime->server ? app->runtime->server->bound_port : 0;
}

void FakeHost::emit_event(std::string_view name, const nlohmann::json& payload) {
  std::lock_guard lock(mu);
  events.emplace_back(std::string(name), payload);
  cv.notify_all();
}

void FakeHost::request_exit(int code) {
  std::lock_guard lock(mu);
  exits.push_back(code);
  cv.notify_all();
}

bool FakeHost::wait_for_exit() {
  std::unique_lock lock(mu);
  // The predicate is tested before waiting, so an exit requested earlier counts at once; false
  // means the time ran out.
  return cv.wait_for(lock, std::chrono::seconds(10), [&] { return !exits.empty(); });
}

bool FakeHost::wait_for_events(std::size_t count) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
}

}  // namespace velmora::shell::test_support
