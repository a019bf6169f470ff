#pragma once
// Internal to the gateway server (gateway_server.cpp, gateway_session.cpp): the
// shared core of one running instance. Includes Asio and Beast; include it from
// nowhere else.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/server/gateway_state.h"
#include "gateway/server/http_session.h"

namespace velmora::gateway {

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  // `threads` I/O threads, each running its own io_context; at most
  // `max_connections` open connections; `on_failure` hears why serving ended
  // when it ends on its own.
  ServerCore(GatewayState state, std::shared_ptr<std::atomic<bool>> paused, unsigned threads,
             std::size_t max_connections, std::function<void(const std::string&)> on_failure);
  ~ServerCore();

  // Takes the bound listener and starts the accept loop and the threads.
  void run(tcp::acceptor acceptor);

  // Graceful: stop accepting, close idle connections; busy ones close after
  // their current exchange. Idempotent.
  void begin_shutdown();
  // Forced: cancel every connection's operations and close its socket, then
  // stop the threads. Returns when they have ended.
  void cancel();

  // Serving cannot go on: reports `reason`, then shuts down as a stop would.
  void serving_failed(const std::string& reason);

  bool finished() const;
  bool wait_for(std::chrono::milliseconds timeout) const;

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  const GatewayState& state() const { return state_; }
  const std::atomic<bool>& paused() const { return *paused_; }
  std::uint16_t port() const { return port_; }
  // The context of the next connection, round robin over the I/O threads.
  // Called by the accept loop only.
  asio::io_context::executor_type next_connection_executor();

  void add(const std::shared_ptr<Connection>& c);
  void remove(const Connection* c);
  // Whether another connection may open now: below the bound, or an idle
  // connection (the longest idle) was told to close to make room.
  bool admit_connection();

  // The listening socket; used on the first I/O thread.
  std::unique_ptr<tcp::acceptor> acceptor;

 private:
  void thread_ended();
  void for_each_connection(const std::function<void(const std::shared_ptr<Connection>&)>& f);

  GatewayState state_;
  std::shared_ptr<std::atomic<bool>> paused_;
  std::function<void(const std::string&)> on_failure_;
  unsigned thread_count_;
  std::size_t max_connections_;
  std::size_t next_context_ = 0;  // used by the accept loop only
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex conns_mu_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns_;  // guarded by conns_mu_

  mutable std::mutex done_mu_;
  mutable std::condition_variable done_cv_;
  unsigned running_threads_ = 0;  // guarded by done_mu_
  bool started_ = false;          // guarded by done_mu_
  std::vector<std::thread> threads_;

  std::mutex guards_mu_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;  // guarded by guards_mu_

  // Last: destroyed first, so the coroutine frames they still hold go before
  // the state they point into. One per I/O thread.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
};

// The session loop of one connection; spawned on the connection's context.
asio::awaitable<void> run_session(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> connection);

}  // namespace velmora::gateway
