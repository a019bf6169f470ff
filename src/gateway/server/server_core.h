#pragma once
// Internal to the gateway server (gateway_server.cpp, http_session.cpp): the
// shared core of one running instance. Includes Asio and Beast; include it from
// nowhere else.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "gateway/server/gateway_state.h"

namespace velmora::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One accepted connection. Every member is used on the stream's strand only.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the next request head
  asio::cancellation_signal cancel;
};

class ServerCore : public std::enable_shared_from_this<ServerCore> {
 public:
  ServerCore(GatewayState state, std::shared_ptr<std::atomic<bool>> paused, unsigned threads);
  ~ServerCore();

  // Takes the bound listener and starts the accept loop and the threads.
  void run(tcp::acceptor acceptor);

  // Graceful: stop accepting, close idle connections; busy ones close after
  // their current exchange. Idempotent.
  void begin_shutdown();
  // Forced: cancel every connection's operations and close its socket, then
  // stop the threads. Returns when they have ended.
  void cancel();

  bool finished() const;
  bool wait_for(std::chrono::milliseconds timeout) const;

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }
  const GatewayState& state() const { return state_; }
  const std::atomic<bool>& paused() const { return *paused_; }
  std::uint16_t port() const { return port_; }
  asio::io_context& io() { return *io_; }

  void add(const std::shared_ptr<Connection>& c);
  void remove(const Connection* c);

  // The listening socket; used on its strand.
  std::unique_ptr<tcp::acceptor> acceptor;

 private:
  void thread_ended();
  void for_each_connection(const std::function<void(const std::shared_ptr<Connection>&)>& f);

  GatewayState state_;
  std::shared_ptr<std::atomic<bool>> paused_;
  unsigned thread_count_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex conns_mu_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns_;  // guarded by conns_mu_

  mutable std::mutex done_mu_;
  mutable std::condition_variable done_cv_;
  unsigned running_threads_ = 0;  // guarded by done_mu_
  bool started_ = false;          // guarded by done_mu_
  std::vector<std::thread> threads_;

  // Last: destroyed first, so the coroutine frames it still holds go before
  // the state they point into.
  std::unique_ptr<asio::io_context> io_;
};

// The session loop of one connection; spawned on the connection's strand.
asio::awaitable<void> run_session(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> connection);

}  // namespace velmora::gateway
