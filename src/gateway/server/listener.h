#pragma once
// The accept side both loopback listeners share, the gateway's and the command
// bridge's: the bind on 127.0.0.1 and one accept loop. The loop sorts passing
// accept failures from final ones, answers a connection its listener's
// admission rule refuses with 503, and reports why it ended when it ended on
// its own (a final failure, or an exception out of the loop), never silently.
// Includes Asio: include it from .cpp files only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "gateway/server/http_session.h"

namespace velmora::gateway {

// Opens `acceptor` on 127.0.0.1:`port` (0: the system picks), binds and listens.
boost::system::error_code bind_loopback(tcp::acceptor& acceptor, std::uint16_t port);

// Out of descriptors or memory, or a peer gone before its accept: the
// condition passes, so listening goes on after a pause.
bool is_passing_accept_failure(const boost::system::error_code& ec);

// One accept's outcome: the connected socket, or why there is none.
struct Accepted {
  boost::system::error_code error;
  std::optional<tcp::socket> socket;  // set when `error` is not
};

// What a listener's accept loop asks of it.
struct AcceptRules {
  // The next accept (accept_from for a listening socket).
  std::function<asio::awaitable<Accepted>()> accept;
  // The listener is closing: the loop ends without a report.
  std::function<bool()> stopping;
  // The admission rule: whether one more connection may open now (the rule
  // may make room). A refused connection is answered 503 and closed.
  std::function<bool()> admit;
  // Takes an admitted connection and starts its session.
  std::function<void(std::shared_ptr<Connection>)> serve;
};

// Accepts from `acceptor`, each socket on `next_executor()`. Setting up a
// socket can fail as the accept itself does (a service's system_error, no
// memory): such a failure is that accept's error.
std::function<asio::awaitable<Accepted>()> accept_from(tcp::acceptor& acceptor,
                                                       std::function<asio::any_io_executor()> next_executor);

// Runs the accept loop on `executor` until the listener stops, or a final
// accept failure or an exception out of the loop ends it: then `ended` hears
// why ("the accept loop failed" for an exception).
void spawn_accept_loop(const asio::any_io_executor& executor, AcceptRules rules,
                       std::function<void(const std::string& reason)> ended);

}  // namespace velmora::gateway
