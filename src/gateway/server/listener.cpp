/*
 * Binds a loopback acceptor and runs the loop that turns accepts into sessions. The acceptor is
 * bound first, wrapped by accept_from and passed with the listener's other rules to
 * spawn_accept_loop; each turn then takes one Accepted and pauses, ends, refuses or serves. Accept
 * errors travel as values inside Accepted, while an exception leaving the loop reaches the same
 * `ended` callback by its own path.
 */
#include "gateway/server/listener.h"

#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::gateway {
namespace {

// How long a passing failure pauses the loop before the next accept.
constexpr auto kPassingFailurePause = std::chrono::milliseconds(50);

asio::awaitable<Accepted> accept_once(tcp::acceptor& acceptor, asio::any_io_executor executor) {
  Accepted out;
  try {
    auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
    out.error = ec;
    if (!ec) out.socket.emplace(std::move(socket));
  } catch (const boost::system::system_error& e) {
    out.error = e.code();
  } catch (const std::bad_alloc&) {
    out.error = asio::error::no_memory;
  }
  co_return out;
}

// Ends with the failure that stopped it; nothing when the listener stops.
asio::awaitable<std::optional<std::string>> accept_loop(AcceptRules rules) {
  for (;;) {
    Accepted next = co_await rules.accept();
    // Tested before the error is sorted: closing the acceptor completes a pending accept with
    // operation_aborted, which must end the loop without a report.
    if (rules.stopping() || next.error == asio::error::operation_aborted) co_return std::nullopt;
    if (next.error && is_passing_accept_failure(next.error)) {
      // Without this pause a lasting shortage would fail each accept at once and spin the loop. A
      // stop during it is noticed after the next accept returns.
      asio::steady_timer pause(co_await asio::this_coro::executor, kPassingFailurePause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    if (next.error) co_return next.error.message();
    if (!next.socket) continue;
    tcp::socket& socket = *next.socket;
    if (!rules.admit()) {
      refuse_busy_connection(socket);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    rules.serve(std::make_shared<Connection>(std::move(socket)));
  }
}

}  // namespace

boost::system::error_code bind_loopback(tcp::acceptor& acceptor, std::uint16_t port) {
  boost::system::error_code ec;
  // Opening an acceptor that is already open fails, so a rebind closes it first.
  if (acceptor.is_open()) acceptor.close(ec);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  ec.clear();
  acceptor.open(endpoint.protocol(), ec);
  // Must precede bind, so that a restart is not refused while old connections on the port linger
  // in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

bool is_passing_accept_failure(const boost::system::error_code& ec) {
  // no_descriptors is the process's own limit (EMFILE); ENFILE is the system-wide one, compared by
  // its raw value.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec.value() == ENFILE || ec == asio::error::interrupted;
}

std::function<asio::awaitable<Accepted>()> accept_from(tcp::acceptor& acceptor,
                                                       std::function<asio::any_io_executor()> next_executor) {
  // Holds the acceptor by reference, so it must outlive this function and its pending accepts.
  // next() runs afresh for each accept.
  return [&acceptor, next = std::move(next_executor)] { return accept_once(acceptor, next()); };
}

void spawn_accept_loop(const asio::any_io_executor& executor, AcceptRules rules,
                       std::function<void(const std::string& reason)> ended) {
  asio::co_spawn(executor, accept_loop(std::move(rules)),
                 [ended = std::move(ended)](std::exception_ptr e, std::optional<std::string> failure) {
                   // An exception brings no reason of its own, so one is filled in; after a quiet
                   // stop `failure` stays empty and `ended` is not called.
                   if (e) failure = "the accept loop failed";
                   if (failure && ended) ended(*failure);
                 });
}

}  // namespace velmora::gateway
