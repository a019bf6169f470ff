/*
 * Starts, runs and stops a loopback HTTP server. A start binds the port, fills a state record and
 * hands the socket to a shared core, which runs one event loop per thread and spreads accepted
 * connections over them. Connections are touched only through work posted to their own thread;
 * other threads read just their atomic idle marks. A stop goes in stages: signal, bounded wait,
 * then cancellation. Threads, the accept loop and the handles all share ownership of the core, so
 * it outlives whichever lets go first.
 */
#include "gateway/server/gateway_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/server/gateway_client.h"
#include "gateway/server/listener.h"
#include "gateway/server/model_list.h"
#include "gateway/server/server_core.h"
#include "http/local_transfers.h"

namespace velmora::gateway {
namespace {

// How long a cancel lets cancelled connections unwind before the threads stop.
constexpr auto kCancelGrace = std::chrono::seconds(1);

// Descriptors kept free for the store, the curl thread and the process.
constexpr std::uint64_t kReservedDescriptors = 64;

// Each proxied connection holds two descriptors (the agent's and the
// upstream's), so the bound is half of what the open-file limit leaves.
std::size_t default_connection_bound() {
  // With a soft limit of 1024, 960 descriptors are usable and the bound is 480. A limit of 100 is
  // too small for the reserve, so half of it counts: 50 usable, bound 25. The result is never
  // below 16. If getrlimit fails, 1024 is assumed.
  rlimit limit{};
  std::uint64_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) soft = limit.rlim_cur;
  if (limit.rlim_cur == RLIM_INFINITY) soft = 1u << 20;
  const std::uint64_t usable = soft > 2 * kReservedDescriptors ? soft - kReservedDescriptors : soft / 2;
  return static_cast<std::size_t>(std::max<std::uint64_t>(16, usable / 2));
}

// Monotonic, so a change of the wall clock cannot reorder idle connections. The values are only
// compared with each other.
std::int64_t steady_ticks() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

// The gateway's accept rules: connections go round robin over the I/O
// threads, and past the bound the longest idle one makes room.
AcceptRules gateway_accept_rules(const std::shared_ptr<ServerCore>& core) {
  AcceptRules rules;
  // The raw pointers in these rules rely on the shared reference that `serve` holds in the same
  // struct.
  rules.accept = accept_from(*core->acceptor, [core = core.get()] { return core->next_connection_executor(); });
  rules.stopping = [core = core.get()] { return core->stopping(); };
  rules.admit = [core = core.get()] { return core->admit_connection(); };
  rules.serve = [core](std::shared_ptr<Connection> connection) {
    core->add(connection);
    auto executor = connection->stream.get_executor();
    // Binding the slot is what lets `cancel.emit` end the session. The empty completion handler
    // drops an exception that leaves the session, so it ends that connection alone.
    asio::co_spawn(executor, run_session(core, connection),
                   asio::bind_cancellation_slot(connection->cancel.slot(), [](std::exception_ptr) {}));
  };
  return rules;
}

}  // namespace

void Connection::set_idle(bool now_idle) {
  // The time is stored before the release store of the flag, so a thread that reads the flag as
  // idle with acquire also sees this time.
  if (now_idle) idle_since.store(steady_ticks(), std::memory_order_relaxed);
  idle.store(now_idle, std::memory_order_release);
}

ServerCore::ServerCore(GatewayState state, std::shared_ptr<std::atomic<bool>> paused, unsigned threads,
                       std::size_t max_connections, std::function<void(const std::string&)> on_failure)
    : state_(std::move(state)),
      paused_(std::move(paused)),
      on_failure_(std::move(on_failure)),
      thread_count_(std::max(1u, threads)),
      max_connections_(max_connections == 0 ? default_connection_bound() : max_connections) {
  // One context per thread, so handlers of one connection never run in parallel. The guard keeps
  // `run()` from returning while a context has no work yet.
  for (unsigned i = 0; i < thread_count_; ++i) {
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
}

// Each server thread holds a reference to the core, so the last one may be dropped on a server
// thread. Joining itself would fail, hence the detach. The acceptor and guards refer to the
// contexts and must go before them.
ServerCore::~ServerCore() {
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  acceptor.reset();
  {
    std::lock_guard lock(guards_mu_);
    guards_.clear();
  }
  while (!contexts_.empty()) contexts_.pop_back();
}

asio::io_context::executor_type ServerCore::next_connection_executor() {
  // With three contexts the order is 0, 1, 2, 0. The index has no lock, so calls must stay on the
  // acceptor's thread.
  asio::io_context& context = *contexts_[next_context_];
  next_context_ = (next_context_ + 1) % contexts_.size();
  return context.get_executor();
}

void ServerCore::run(tcp::acceptor bound) {
  const tcp::endpoint local = bound.local_endpoint();
  port_ = local.port();
  // Created before `bound` gives up its socket: if this throws, `bound` still owns the socket and
  // closes it.
  acceptor = std::make_unique<tcp::acceptor>(*contexts_.front());
  const tcp::acceptor::native_handle_type handle = bound.release();
  acceptor->assign(local.protocol(), handle);
  // Each context sets up its reactor (three descriptors) at its first socket or
  // timer; done here, so a start short of descriptors fails now and serving
  // never meets that failure later.
  for (const auto& context : contexts_) asio::steady_timer warm_up(*context);
  // Upstream exchanges run on their connection's thread, each with its own pool.
  for (const auto& context : contexts_) http::enable_local_transfers(*context);
  // Nothing is accepted yet: the loop first runs when the threads below start the context.
  spawn_accept_loop(acceptor->get_executor(), gateway_accept_rules(shared_from_this()),
                    [self = shared_from_this()](const std::string& failure) { self->serving_failed(failure); });
  {
    // Set before any thread exists, so a thread that ends at once counts down from the full number
    // and `finished()` cannot turn true early.
    std::lock_guard lock(done_mu_);
    started_ = true;
    running_threads_ = thread_count_;
  }
  for (unsigned i = 0; i < thread_count_; ++i) {
    threads_.emplace_back([self = shared_from_this(), context = contexts_[i].get()] {
      // After an exception `run()` may be entered again without a restart. Only a normal return,
      // when the context is out of work or stopped, ends the thread.
      for (;;) {
        try {
          context->run();
          break;
        } catch (...) {
          // A handler let an exception escape; the server keeps serving.
        }
      }
      self->thread_ended();
    });
  }
}

// Called on an I/O thread, so it only begins the shutdown; waiting for the end here would mean
// waiting for itself.
void ServerCore::serving_failed(const std::string& reason) {
  std::fprintf(stderr, "Velmora proxy stopped: %s\n", reason.c_str());
  // The listener closes with it, so a later start can bind the port again.
  begin_shutdown();
  if (on_failure_) on_failure_("Velmora proxy stopped: " + reason);
}

void ServerCore::thread_ended() {
  std::lock_guard lock(done_mu_);
  --running_threads_;
  done_cv_.notify_all();
}

bool ServerCore::finished() const {
  std::lock_guard lock(done_mu_);
  return started_ && running_threads_ == 0;
}

// False on timeout, and also before the start, when the thread count is still zero.
bool ServerCore::wait_for(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(done_mu_);
  return done_cv_.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                             [&] { return started_ && running_threads_ == 0; });
}

void ServerCore::add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(conns_mu_);
  // The map holds weak references, so it keeps no connection alive. `emplace` does not replace an
  // existing key, so an entry must be removed before its address is used again.
  conns_.emplace(c.get(), c);
}

void ServerCore::remove(const Connection* c) {
  std::lock_guard lock(conns_mu_);
  conns_.erase(c);
}

bool ServerCore::admit_connection() {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard lock(conns_mu_);
    if (conns_.size() < max_connections_) return true;
    std::int64_t oldest_since = 0;
    // The smallest `idle_since` wins: of connections idle since ticks 500 and 300, the second is
    // chosen. Busy ones are passed over.
    for (auto& [key, weak] : conns_) {
      std::shared_ptr<Connection> c = weak.lock();
      if (!c || !c->idle.load(std::memory_order_acquire)) continue;
      const std::int64_t since = c->idle_since.load(std::memory_order_relaxed);
      if (!oldest || since < oldest_since) {
        oldest = std::move(c);
        oldest_since = since;
      }
    }
  }
  if (!oldest) return false;
  // Closed on its own thread, and only if it is still idle there.
  asio::post(oldest->stream.get_executor(), [oldest] {
    // A request may have arrived since the scan, in which case the connection stays open. As the
    // close is posted, the newcomer is admitted before it happens and the count can briefly pass
    // the bound.
    if (oldest->idle.load(std::memory_order_acquire)) oldest->stream.close();
  });
  return true;
}

void ServerCore::for_each_connection(const std::function<void(const std::shared_ptr<Connection>&)>& f) {
  // Copied first so that `f` runs without the lock and may itself add or remove connections.
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(conns_mu_);
    for (auto& [key, weak] : conns_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) f(c);
}

void ServerCore::begin_shutdown() {
  // The first caller does the work and later ones return at once, so a signal followed by
  // `cancel()` is harmless.
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return;
  {
    // Each thread ends once its context has no connection left.
    std::lock_guard lock(guards_mu_);
    guards_.clear();
  }
  // Null when `run` failed before creating it. The close is posted because the accept loop uses
  // the acceptor on that thread.
  if (acceptor) {
    asio::post(acceptor->get_executor(), [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor->close(ignored);
    });
  }
  for_each_connection([](const std::shared_ptr<Connection>& c) {
    asio::post(c->stream.get_executor(), [c] {
      if (c->idle.load(std::memory_order_acquire)) c->stream.close();
    });
  });
  // Pooled upstream connections keep no thread running.
  for (const auto& context : contexts_) http::drain_local_transfers(*context);
}

// Takes up to about two seconds: one for connections to unwind after the signal, one for threads
// to leave after their contexts are stopped.
void ServerCore::cancel() {
  begin_shutdown();
  for_each_connection([](const std::shared_ptr<Connection>& c) {
    asio::post(c->stream.get_executor(), [c] {
      c->cancel.emit(asio::cancellation_type::terminal);
      c->stream.close();
    });
  });
  if (wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kCancelGrace))) return;
  // Makes `run()` return even with work left; unfinished handlers are then destroyed along with
  // their context.
  for (const auto& context : contexts_) context->stop();
  wait_for(std::chrono::milliseconds(kCancelGrace));
}

ShutdownSender& ShutdownSender::operator=(ShutdownSender&& other) noexcept {
  if (this != &other) {
    // The server held so far gets its signal before its reference is replaced. The self-assignment
    // check keeps a sender from shutting down its own server.
    send();
    core_ = std::move(other.core_);
  }
  return *this;
}

ShutdownSender::~ShutdownSender() {
  send();
}

void ShutdownSender::send() {
  if (!core_) return;
  core_->begin_shutdown();
  core_.reset();
}

bool ServeTask::finished() const {
  return core_ && core_->finished();
}
bool ServeTask::wait_for(std::chrono::milliseconds timeout) const {
  return core_ && core_->wait_for(timeout);
}
void ServeTask::cancel() {
  if (core_) core_->cancel();
}

Result<RunningServer> start_gateway_server(std::shared_ptr<config::ConfigStore> store, GatewayOptions options) {
  const std::uint16_t port = config::read_config(*store).port;

  // Bound synchronously on a throwaway context; the core adopts the socket.
  asio::io_context bind_io;
  // `bind_io` is declared first so that it outlives the listener that refers to it.
  tcp::acceptor listener(bind_io);
  if (const boost::system::error_code ec = bind_loopback(listener, port))
    return make_error(ec.message(), ErrorKind::io);

  routing::HealthRegistryHandle health = routing::new_health_registry();
  auto client = gateway::build_http_client(config::read_config(*store).gateway);
  if (!client.ok()) return std::move(client).error();  // the listener closes here

  GatewayState state;
  state.config = std::move(store);
  state.client = std::move(*client);
  state.sessions = options.new_session_map ? options.new_session_map() : nullptr;
  state.health = health;
  state.telemetry = std::move(options.telemetry);
  state.forward = std::move(options.forward);
  state.gemini = std::move(options.gemini);
  state.model_lists = std::make_shared<ModelListCache>();
  state.shell_origin = std::move(options.shell_origin);

  // Shared by the core and the returned handle, so a pause takes effect without a lock.
  auto paused = std::make_shared<std::atomic<bool>>(false);
  unsigned threads = options.threads;
  // `hardware_concurrency` may return 0 when unknown; the minimum of two covers that.
  if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
  auto core = std::make_shared<ServerCore>(std::move(state), paused, threads, options.max_connections,
                                           std::move(options.serving_failed));
  try {
    core->run(std::move(listener));
  } catch (const std::exception& e) {
    // Some threads may already be running when `run` throws; they have to be ended before the
    // error is returned.
    core->cancel();
    return make_error(e.what(), ErrorKind::io);
  }

  // Moving the temporary sender leaves it null, so its destructor does not signal the new server.
  RunningServer server{ShutdownSender(core), paused, health, ServeTask(core), core->port()};
  return server;
}

Status stop_gateway_server(RuntimeState& runtime, const config::ConfigStore& store, const RestoreAgents& restore,
                           StopOptions options) {
  std::lock_guard lock(runtime.mu);
  return stop_held_gateway_server(runtime.server, store, restore, options);
}

Status stop_held_gateway_server(std::optional<RunningServer>& slot, const config::ConfigStore& store,
                                const RestoreAgents& restore, StopOptions options) {
  const std::uint16_t port = config::read_config(store).port;
  // Comes before the slot check, so agents are restored even when no server runs.
  if (restore) RETURN_IF_ERROR(restore(port));
  if (!slot) return ok_status();
  RunningServer server = std::move(*slot);
  // A moved-from optional still holds a value; without the reset the slot would look occupied.
  slot.reset();
  if (server.shutdown) {
    // Must precede the wait: left to the destructor, the signal would go out only after the wait
    // had used up its whole bound.
    server.shutdown->send();
    server.shutdown.reset();
  }
  if (!server.task.wait_for(options.bound)) server.task.cancel();
  return ok_status();
}

GatewayStatus gateway_status(const std::optional<RunningServer>& server, std::uint16_t port) {
  GatewayStatus status;
  // A server that stopped on its own stays in the slot, so the task is asked as well.
  status.running = server.has_value() && !server->task.finished();
  status.paused = status.running && server->paused && server->paused->load(std::memory_order_acquire);
  status.port = port;
  status.base_url = "http://127.0.0.1:" + std::to_string(port);
  return status;
}

std::string gateway_status_json(const GatewayStatus& status) {
  // The ordered type keeps insertion order; the plain one would sort the keys and put `base_url`
  // first.
  nlohmann::ordered_json j;
  j["running"] = status.running;
  j["paused"] = status.paused;
  j["port"] = status.port;
  j["base_url"] = status.base_url;
  return j.dump();
}

}  // namespace velmora::gateway
