#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <optional>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gateway/server/session_steps.h"

namespace velmora::gateway {
namespace {

// An interim reply every HTTP/1.1 client must skip; sent only to learn whether
// a client that half-closed is still there (a closed socket answers it with a reset).
constexpr std::string_view kProbe = "HTTP/1.1 100 Continue\r\n\r\n";
// Loopback answers a probe within microseconds; this is the slack for a busy machine.
constexpr auto kProbeWait = std::chrono::milliseconds(50);

bool connection_reset(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

}  // namespace

// Kept alive by the pending wait; the connection is touched only while active.
// The connection keeps it for its next watch: then the signal's handler memory
// is reused too, and a watch costs no allocation.
struct DepartureWatchState {
  DepartureWatchState(Connection& c, DepartureWatch::Phase p, unsigned v) : conn(c), phase(p), version(v) {}
  Connection& conn;
  DepartureWatch::Phase phase;
  unsigned version;
  asio::cancellation_signal stop;
  std::optional<asio::steady_timer> probe_timer;
  bool active = true;
  char peeked = 0;  // the receive's buffer: peeked, never consumed

  void departed() const { conn.cancel.emit(asio::cancellation_type::terminal); }
};

DepartureWatch::DepartureWatch(Connection& conn, Phase phase, unsigned version) {
  // Reused only when no handler of the earlier watch still holds it: a late
  // completion must never act for this one.
  if (conn.kept_watch && conn.kept_watch.use_count() == 1) {
    state_ = std::move(conn.kept_watch);
    state_->phase = phase;
    state_->version = version;
    state_->active = true;
    state_->probe_timer.reset();
  } else {
    state_ = std::make_shared<State>(conn, phase, version);
  }
  if (!conn.half_closed) arm(state_);
}

DepartureWatch::~DepartureWatch() {
  state_->active = false;
  state_->stop.emit(asio::cancellation_type::all);
  if (state_->probe_timer) state_->probe_timer->cancel();
  Connection& conn = state_->conn;
  conn.kept_watch = std::move(state_);
}

// A peeking receive rather than a readiness wait: the reactor tries it at
// once and otherwise queues it without re-registering the socket with epoll
// (a wait would cost an epoll_ctl per watch). It completes on the
// connection's executor, as the session runs.
void DepartureWatch::arm(const std::shared_ptr<State>& st) {
  st->conn.stream.socket().async_receive(
      asio::buffer(&st->peeked, 1), tcp::socket::message_peek,
      asio::bind_cancellation_slot(st->stop.slot(), [st](const boost::system::error_code& ec, std::size_t n) {
        if (!st->active || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
        if (!ec && n > 0) return;  // the client sent more (a pipelined request): left for the session
        if (ec != asio::error::eof) {
          st->departed();  // reset
          return;
        }
        if (st->phase == Phase::before_head) {
          probe(st);
        } else {
          st->departed();
        }
      }));
}

void DepartureWatch::probe(const std::shared_ptr<State>& st) {
  const int fd = st->conn.stream.socket().native_handle();
  if (st->version < 11) {
    // No interim reply may go to an HTTP/1.0 client: serve it; writing the
    // reply tells whether it is still there.
    st->conn.half_closed = true;
    return;
  }
  // Nothing else writes before the head, and a fresh socket's buffer takes 25 bytes.
  if (::send(fd, kProbe.data(), kProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(kProbe.size())) {
    st->departed();
    return;
  }
  st->probe_timer.emplace(st->conn.stream.get_executor(), kProbeWait);
  st->probe_timer->async_wait([st, fd](const boost::system::error_code& ec) {
    if (ec || !st->active) return;
    if (connection_reset(fd)) {
      st->departed();
    } else {
      st->conn.half_closed = true;  // still reading: its reply goes out as usual
    }
  });
}

}  // namespace velmora::gateway
