/*
 * Brings the program up, runs it and takes it down. run() prepares the process, creates the
 * Runtime and calls setup_app, which opens the store, takes the instance lock and starts the
 * bridge. The host's loop then holds the calling thread while the runtime's threads work on
 * commands and background tasks. Once the loop ends, the bridge, the runtime and the telemetry
 * writer are stopped in that order, and the exit code decides between returning and restarting the
 * program.
 */
#include "shell/app.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agents/adapters/agent_connection.h"
#include "agents/adapters/restore_all.h"
#include "config/request_logs/request_logs.h"
#include "config/store/config_changes.h"
#include "config/store/store.h"
#include "config/store/telemetry_writer.h"
#include "diagnostics/speed_test/speed_test_scheduler.h"
#include "gateway/pipeline/gemini_endpoint.h"
#include "gateway/pipeline/pipeline.h"
#include "gateway/pipeline/session_map.h"
#include "platform/atomic_replace.h"
#include "platform/data_dir.h"
#include "platform/file_limit.h"
#include "platform/file_util.h"
#include "platform/instance_lock.h"
#include "platform/restart.h"
#include "platform/watchdog.h"
#include "shell/app_state.h"
#include "shell/autostart.h"
#include "shell/bridge_server.h"
#include "shell/executors.h"
#include "shell/headless_host.h"
#include "shell/host_commands.h"
#include "shell/safe_quit.h"

namespace velmora::shell {
namespace asio = boost::asio;

namespace {

constexpr std::size_t kSettingsStack = 8'388'608;  // 8 MiB
constexpr int kSettingsThreadFailed = 101;
// After a second start found the gateway running: how to stop the one that runs.
constexpr const char* kQuitRunningHint =
    "Velmora: to stop the running one, choose Quit in its tray icon; where it has no tray, press Ctrl+C in the "
    "terminal that started it or end its process (kill), which restores your agents before it exits.";

// The asynchronous runtime (commands, bridge, background tasks) and the
// blocking pool, each with its own threads.
class Runtime {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued, so the threads survive
  // idle periods until stop(). Blocking jobs have 4 threads of their own, so a slow disk call need
  // not hold up the asynchronous ones.
  explicit Runtime(unsigned threads)
      : work_(asio::make_work_guard(io_)), pool_(std::make_shared<asio::thread_pool>(4)) {
    for (unsigned i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        // A normal return from run() means the context was stopped or ran out of work, and ends
        // the thread. After an exception, Asio allows run() to be called again without a restart.
        for (;;) {
          try {
            io_.run();
            break;
          } catch (...) {
            // A task let an exception escape; the runtime keeps running.
          }
        }
      });
    }
  }
  ~Runtime() { stop(); }

  Executors executors() { return Executors{io_.get_executor(), pool_->get_executor()}; }
  std::shared_ptr<asio::thread_pool> pool() { return pool_; }

  // Runs twice in a normal exit, once from run() and once from the destructor; the joinable test
  // lets the second pass skip threads already joined. io_.stop() abandons queued handlers instead
  // of finishing them. It must not be called from one of these threads, since a thread cannot join
  // itself.
  void stop() {
    work_.reset();
    io_.stop();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    // The pool goes after the runtime's threads, when none of them is left to hand it more work.
    pool_->stop();
    pool_->join();
  }

 private:
  // Declared first because the guard and the threads use it, so it is destroyed after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<asio::thread_pool> pool_;
  std::vector<std::thread> threads_;
};

// Entry point of the large-stack thread; `out` is the caller's result, which stays alive because
// the caller joins. Standard exceptions are turned into an error here because one leaving a
// thread's start routine cannot reach the caller.
void* build_settings_thread(void* out) {
  auto* result = static_cast<Result<HostSettings>*>(out);
  try {
    *result = HostSettings{};
  } catch (const std::exception& e) {
    *result = make_error(e.what());
  }
  return nullptr;
}

// Gives 0 for a missing, unreadable or unusable file. Text after the digits is ignored, and 70000
// gives 0 instead of being cut down to 4464 by the cast.
std::uint16_t read_ui_port(const std::filesystem::path& file) {
  Result<std::optional<std::string>> text = platform::read_file_if_exists(file);
  if (!text.ok() || !*text) return 0;
  unsigned value = 0;
  const std::string& s = **text;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || value > 65535) return 0;
  return static_cast<std::uint16_t>(value);
}

// A failure is only reported, because the bridge is already listening and the kept port matters
// only to the next start. The process id in the temporary name keeps two processes from writing
// the same one.
void write_ui_port(const std::filesystem::path& file, std::uint16_t port) {
  platform::ReplaceOptions options;
  options.mode = 0600;
  const std::filesystem::path temp = file.string() + ".tmp-" + std::to_string(::getpid());
  Status written = platform::replace_file_via_temp(file, temp, std::to_string(port), options);
  if (!written.ok()) {
    std::fprintf(stderr, "Velmora: could not keep the window's port: %s\n", written.error().full_message().c_str());
  }
}

// Called for each gateway start: the writer, pool and event hub are shared between starts, while
// new_session_map makes a fresh map whenever it is called.
gateway::GatewayOptions gateway_options(const std::shared_ptr<config::TelemetryWriter>& writer,
                                        const std::shared_ptr<asio::thread_pool>& pool, const std::string& origin,
                                        const std::shared_ptr<EventHub>& events) {
  gateway::PipelineServices services;
  services.blocking = pool;
  services.recent_logs = [](const config::ConfigStore& s) { return config::list_recent_request_logs(s); };
  gateway::GatewayOptions options;
  options.telemetry = writer;
  options.forward = gateway::make_forwarder(std::move(services));
  options.gemini = gateway::handle_gemini_operation;
  options.new_session_map = [] { return std::make_shared<gateway::SessionMap>(); };
  options.shell_origin = origin;
  // The page learns at once that the gateway it shows as running has stopped.
  options.serving_failed = [events](const std::string& text) { events->emit(kLifecycleErrorEvent, text); };
  return options;
}

// Everything the setup made; torn down in reverse order.
struct Setup {
  std::shared_ptr<config::ConfigStore> store;
  // Placed before the writer, the app and the bridge, so those members are destroyed before this
  // one.
  std::optional<platform::FileLock> instance_lock;  // held until the process ends
  std::shared_ptr<config::TelemetryWriter> writer;
  std::shared_ptr<AppState> app;
  std::shared_ptr<EventHub> events;
  std::unique_ptr<BridgeServer> bridge;
  std::string token;  // the bridge's
  std::filesystem::path data_dir;
  std::uint16_t gateway_port = 0;
};

// A failure returns early, and the destructor of the local Setup then releases what was made so
// far. The lock is taken before the port is committed, so a second copy that fails at the lock
// does not change the configured port.
Result<Setup> setup_app(Runtime& runtime, const std::shared_ptr<HostCommandEnv>& host_commands) {
  Setup setup;
  Result<std::filesystem::path> home = platform::home_directory();
  if (!home.ok()) return make_error("find home directory");
  const std::filesystem::path data_dir = *home / ".velmora";
  // The store first: a second copy touches the database before it fails at the lock.
  ASSIGN_OR_RETURN(setup.store, config::open_store(data_dir / database_file_name(kAppIdentifier)));
  setup.data_dir = data_dir;
  const std::uint16_t port = gateway_port_for(kAppIdentifier);
  setup.gateway_port = port;
  ASSIGN_OR_RETURN(platform::FileLock lock, platform::acquire_instance_lock(port));
  setup.instance_lock.emplace(std::move(lock));
  // Writes only on a difference, so an ordinary start commits nothing here.
  if (config::read_config(*setup.store).port != port) RETURN_IF_ERROR(config::commit_port(*setup.store, port));

  setup.events = std::make_shared<EventHub>();
  config::TelemetryWriterOptions writer_options;
  // The page hears that the request log's rows are not reaching the disk.
  writer_options.log_sync_failed = [events = setup.events](const std::string& line) {
    events->emit(kLifecycleErrorEvent, line);
  };
  setup.writer = std::make_shared<config::TelemetryWriter>(setup.store, std::move(writer_options));
  auto app = std::make_shared<AppState>();
  app->speed_tests = std::make_shared<diagnostics::SpeedTestState>();
  app->store = setup.store;
  app->runtime = std::make_shared<gateway::RuntimeState>();
  app->executors = std::make_shared<Executors>(runtime.executors());
  app->telemetry = setup.writer;
  app->reconnect_agents = [](config::ConfigStore& store) { return agents::reconnect_agents(store); };
  app->restore_agents = agents::restore_all_agents;
  setup.app = app;

  // The page's origin stays the same from run to run, and with it its storage.
  const std::filesystem::path port_file = data_dir / ui_port_file_name(port);
  const std::uint16_t kept_port = read_ui_port(port_file);
  BridgeSettings bridge;
  bridge.port = kept_port;
  setup.token = new_bridge_token();
  bridge.token = setup.token;
  bridge.assets = embedded_assets();
  CommandTable table = build_command_table();
  register_host_commands(table, host_commands);
  auto commands = std::make_shared<const CommandTable>(std::move(table));
  ASSIGN_OR_RETURN(setup.bridge, BridgeServer::start(*app->executors, std::move(bridge), app, commands, setup.events));
  // The bridge can end up on another port than the kept one, as on a first run, when the kept
  // value is 0. The real port is then stored for the next start.
  if (setup.bridge->port() != kept_port) write_ui_port(port_file, setup.bridge->port());

  // Assigned after the bridge has started, because its origin is known only then. The captures
  // share ownership, so the writer, pool and hub are still there whenever a command starts the
  // gateway.
  app->start_gateway = [writer = setup.writer, pool = runtime.pool(), origin = setup.bridge->origin(),
                        events = setup.events](std::shared_ptr<config::ConfigStore> store) {
    return gateway::start_gateway_server(std::move(store), gateway_options(writer, pool, origin, events));
  };
  return setup;
}

}  // namespace

// Builds the settings on a separate thread and waits for it, which keeps `result` valid while that
// thread writes to it.
Result<HostSettings> build_host_settings_on_large_stack() {
  Result<HostSettings> result = make_error("host settings were not built");
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return make_error("unable to create thread with 8MiB stack");
  pthread_t thread;
  // The thread is created only if the stack size was accepted, so the build does not run on a
  // default-sized stack.
  const bool created = pthread_attr_setstacksize(&attr, kSettingsStack) == 0 &&
                       pthread_create(&thread, &attr, build_settings_thread, &result) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return make_error("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  return result;
}

std::vector<std::string> collect_args(int argc, const char* const* argv) {
  return std::vector<std::string>(argv, argv + argc);
}

// Returns 0 for a watchdog invocation, kSettingsThreadFailed when the settings could not be built,
// 1 for a failed setup or restart, and otherwise the host's exit code.
int run(int argc, const char* const* argv, const WindowHostFactory& make_window_host) {
  if (platform::is_watchdog_invocation(argc, argv)) return 0;
  // Before any thread starts, so that only the host's loop takes them.
  block_exit_signals();
  platform::raise_open_file_limit();
  // Now, while the working directory and PATH are the ones it was started with.
  const std::vector<std::string> args = collect_args(argc, argv);
  const std::optional<std::filesystem::path> executable =
      argc > 0 ? platform::resolve_started_executable(argv[0]) : std::nullopt;

  Result<HostSettings> settings = build_host_settings_on_large_stack();
  if (!settings.ok()) {
    std::fprintf(stderr, "Velmora: %s\n", settings.error().full_message().c_str());
    return kSettingsThreadFailed;
  }

  // Uses 2 to 4 threads: an unknown count of 0 gives 2, 3 gives 3 and 16 gives 4. Declared before
  // `setup`, so the io_context still exists when the objects using its executors are destroyed.
  Runtime runtime(std::max(2u, std::min(4u, std::thread::hardware_concurrency())));
  const std::shared_ptr<HostCommandEnv> host_commands = make_host_command_env(executable);
  Result<Setup> setup = setup_app(runtime, host_commands);
  if (!setup.ok()) {
    std::fprintf(stderr, "Velmora could not start: %s\n", setup.error().full_message().c_str());
    // The running one may have no tray (or no window) to quit from.
    if (setup.error().message == platform::kInstanceLockBusy) std::fprintf(stderr, "%s\n", kQuitRunningHint);
    return 1;
  }
  const std::shared_ptr<AppState> app = setup->app;
  const EventEmitter page_events = [events = setup->events](std::string_view name, const nlohmann::json& payload) {
    events->emit(name, payload);
  };
  std::unique_ptr<Host> host;
  if (make_window_host) {
    host = make_window_host(
        WindowHostRequest{setup->bridge->origin(), setup->token, setup->data_dir, setup->gateway_port, page_events});
  }
  // Reached when there is no window factory or it returned null. The token sits in the URL
  // fragment, which browsers do not send to the server.
  if (!host) host = std::make_unique<HeadlessHost>(setup->bridge->origin() + "/#token=" + setup->token, page_events);
  // Host commands were registered before a host existed and find it through this pointer. It does
  // not own the host, which lives until run() returns, after the runtime's threads are joined.
  host_commands->host.store(host.get());
  // Straight to the page, not through the host: the background tasks write
  // their own standard-error line, which the headless host would print again.
  app->emit = page_events;
  QuitControl quit(app, *host);

  diagnostics::SpeedTestEnv speed_env;
  speed_env.store = app->store;
  speed_env.sink = setup->writer;
  speed_env.io = app->executors->runtime;
  speed_env.blocking = app->executors->blocking;
  asio::co_spawn(app->executors->runtime, diagnostics::speed_test_scheduler_loop(speed_env, app->speed_tests),
                 asio::detached);
  // Started once app->emit is set, because this task works on `app`. Both tasks are detached, so
  // nothing awaits them, and they get no further once the runtime stops.
  asio::co_spawn(app->executors->runtime, autostart_gateway_task(app), asio::detached);

  const int code = host->run([&quit](int exit_code) { return quit.on_exit_request(exit_code); });

  // The order matters: with the bridge stopped first and the runtime's threads joined next, no
  // task on those threads can still be recording when the writer stops.
  setup->bridge->stop();
  runtime.stop();
  setup->writer->stop();
  // A successful exec replaces the process, so the lines after it run only on failure and the
  // error is printed without a test. Local destructors do not run on success either, which is why
  // the explicit stops come before this.
  if (code == kRestartExitCode) {
    // The new image takes the same lock and ports: every descriptor closes on exec.
    Status restarted = executable ? platform::exec_restart(*executable, args)
                                  : Status(make_error("Could not restart: the program's file was not found"));
    std::fprintf(stderr, "Velmora: %s\n", restarted.error().full_message().c_str());
    return 1;
  }
  return code;
}

}  // namespace velmora::shell
