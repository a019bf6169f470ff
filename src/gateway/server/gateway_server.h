#pragma once
// Start and stop of the loopback gateway server.
//
// A start binds 127.0.0.1 on the configured port synchronously, builds a new
// outbound client, health registry and session map, and serves on
// max(2, hardware threads) I/O threads, each running its own io_context. The
// acceptor hands each new connection to the next thread round robin, and a
// connection's work (its session, its timers, the curl completions it waits
// for) stays on that thread. Each connection runs one session loop (HTTP/1.1
// keep-alive); replies are written as a head and then chunks pulled from the
// reply body, so streams pass through unbuffered.
//
// Connections are bounded (GatewayOptions::max_connections): at the bound the
// longest-idle keep-alive connection is closed to make room, and when none is
// idle the newcomer gets 503 and is closed. A client has 10 s to send a request
// head, and a keep-alive connection may wait 120 s for its next one.
//
// Shutdown is graceful: the listener closes, idle keep-alive connections are
// closed, each busy connection finishes the request it is serving and then
// closes. The stop waits a bounded time for that and then cancels what is left.
//
// No Beast or Asio types here: the server's details live in the .cpp files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/async_mutex.h"
#include "common/result.h"
#include "config/store/store.h"
#include "config/store/telemetry_sink.h"
#include "gateway/server/gateway_state.h"
#include "routing/health/health_registry.h"

namespace velmora::gateway {

class ServerCore;

// The one-shot shutdown signal. Destroying an unsent sender sends it, so a
// discarded RunningServer shuts its server down gracefully.
class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  ShutdownSender(ShutdownSender&&) noexcept = default;
  ShutdownSender& operator=(ShutdownSender&&) noexcept;
  ~ShutdownSender();
  // Starts the graceful shutdown; returns at once.
  void send();

 private:
  std::shared_ptr<ServerCore> core_;  // null once sent
};

// Join handle of the serve task. Thread-safe; never call wait_for or cancel from
// one of the server's own I/O threads.
class ServeTask {
 public:
  explicit ServeTask(std::shared_ptr<ServerCore> core) : core_(std::move(core)) {}
  // True once every connection has closed after a shutdown (or a cancel).
  bool finished() const;
  // Waits up to `timeout` on the monotonic clock; true when finished.
  bool wait_for(std::chrono::milliseconds timeout) const;
  // Cancels every connection still open (their operations end, their sockets
  // close) and stops the server's threads; returns when they have stopped.
  void cancel();

 private:
  std::shared_ptr<ServerCore> core_;
};

struct RunningServer {
  std::optional<ShutdownSender> shutdown;     // emptied when the signal is sent
  std::shared_ptr<std::atomic<bool>> paused;  // false at start; read by the pause gate
  routing::HealthRegistryHandle health;       // this instance's registry
  ServeTask task;
  // The port actually bound: the configured one (or the system's pick for 0).
  std::uint16_t bound_port = 0;
};

struct GatewayOptions {
  // Where finished request logs and their performance samples go (null: nowhere).
  std::shared_ptr<config::TelemetrySink> telemetry;
  Forwarder forward;     // null: POSTs get 503 "Gateway pipeline is not available"
  GeminiHandler gemini;  // null: likewise
  // Makes the empty session map of each start (null: none).
  std::function<std::shared_ptr<SessionMap>()> new_session_map;
  // I/O threads; 0 means max(2, hardware threads).
  unsigned threads = 0;
  // Open connections at most; 0 means half of what the open-file limit leaves
  // after 64 reserved descriptors (each proxied request holds two).
  std::size_t max_connections = 0;
  // Told, from an I/O thread, when serving ends on its own (the listener
  // failed for good): "Velmora proxy stopped: {reason}", the line also written
  // to standard error. The server is then shutting down and its port is free.
  std::function<void(const std::string& text)> serving_failed;
  // The desktop shell page's origin, allowed by CORS beside "http://localhost"
  // (empty: none).
  std::string shell_origin;
};

// Binds, builds and starts serving. Errors: the operating system's text when the
// bind fails; build_http_client's message for invalid gateway settings (the
// port is free again). Thread-safe; the caller serializes starts and stops.
Result<RunningServer> start_gateway_server(std::shared_ptr<config::ConfigStore> store, GatewayOptions options = {});

// The runtime-state slot of the application: which server runs, if any.
// Starts, stops, pause and resume hold `mu` while they use `server`; commands
// wait for it without holding a thread (common/async_mutex_await.h).
struct RuntimeState {
  AsyncMutex mu;
  std::optional<RunningServer> server;  // guarded by mu
};

// Puts back every agent configuration the gateway on `port` owns.
using RestoreAgents = std::function<Status(std::uint16_t port)>;

struct StopOptions {
  // How long the stop waits for open connections after the signal.
  std::chrono::milliseconds bound{5000};
};

// Under runtime.mu for its whole run: restores the agents of the configured port
// (null restore: nothing to restore; its failure is returned and the server
// keeps running), takes the server out of the slot, signals it and waits up to
// `bound` for it, then cancels what is still open. Succeeds also when no server
// runs. Blocks the calling thread: call it off the server's threads (the
// runtime's blocking pool).
Status stop_gateway_server(RuntimeState& runtime, const config::ConfigStore& store, const RestoreAgents& restore,
                           StopOptions options = {});

// The same with the lock already held by the caller, on `server` (the slot).
Status stop_held_gateway_server(std::optional<RunningServer>& server, const config::ConfigStore& store,
                                const RestoreAgents& restore, StopOptions options = {});

// What the web interface shows of the gateway.
struct GatewayStatus {
  bool running = false;
  bool paused = false;
  std::uint16_t port = 0;
  std::string base_url;  // "http://127.0.0.1:<port>"

  bool operator==(const GatewayStatus&) const = default;
};

// running: a server is held and its task has not finished; paused: running and
// the flag set; port: the configured one. requires: the caller holds runtime.mu.
GatewayStatus gateway_status(const std::optional<RunningServer>& server, std::uint16_t port);

// {"running":..,"paused":..,"port":..,"base_url":".."} in exactly this order.
std::string gateway_status_json(const GatewayStatus& status);

}  // namespace velmora::gateway
