#pragma once
// The HTTP/1.1 layer both loopback listeners serve on, the gateway's and the
// command bridge's: one connection's session loop, run with what answers its
// requests, the body reader and the reply writer (a head, then chunks pulled
// from the body). Each listener keeps its own bounds; listener.h has the
// bind and the accept loop they share.
// Includes Asio and Beast: include it from .cpp files and folder-internal
// headers only.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/body/response_body.h"
#include "http/http_types.h"

namespace velmora::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Memory of the header fields Beast keeps for a connection's requests and
// replies: freed fields go back to the connection's pools, so a kept-alive
// connection's later heads allocate nothing.
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using Fields = beast::http::basic_fields<FieldsAllocator>;

struct DepartureWatchState;  // see session_steps.h

// One accepted connection. It lives on one executor (an I/O thread's context
// or a strand), and every member but `idle` and `idle_since` is used there only.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Where the session's parsers and reply heads keep their fields. It grows
  // to the largest heads the connection has seen (bounded by the head limit)
  // and keeps that memory until the connection ends.
  std::pmr::unsynchronized_pool_resource fields_memory;
  // What write_reply gathers before a write, reused across replies.
  std::string write_buffer;
  // Waiting for the first byte of a request head; read by the acceptor to
  // choose whom to close at the connection bound.
  std::atomic<bool> idle{true};
  std::atomic<std::int64_t> idle_since{0};  // steady-clock ticks when it last became idle
  bool half_closed = false;                 // the client shut its sending side: serve, then close
  // Bound to the session's coroutine: a client that leaves cancels what it waits for.
  asio::cancellation_signal cancel;
  // The state of the connection's last departure watch, taken up by the next
  // one once nothing of the old watch is pending.
  std::shared_ptr<DepartureWatchState> kept_watch;

  void set_idle(bool now_idle);
};

// Parser of one request; its head has been read. Its fields live in the
// connection's fields_memory.
using Parser = beast::http::request_parser<beast::http::string_body, FieldsAllocator>;

// The request as the session read its head. One per session, refilled for
// each request, so its strings and header list keep their capacity.
struct SessionRequest {
  std::string method;
  std::string target;
  http::Headers headers;
  unsigned version = 11;  // 10 or 11
};

// What the session writes for one request, and whether the connection may
// carry another.
struct Reply {
  Response response;
  bool body_read = false;  // false: the request's body (if any) was left unread
  bool refused = false;    // the connection closes after the reply
  bool dropped = false;    // nothing is written: the connection just closes
};

// Answers the requests of a session. Shared by every session of a listener.
class RequestHandler {
 public:
  virtual asio::awaitable<Reply> handle(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                        const SessionRequest& request) = 0;
  // Serving is ending: no further request is read, and the reply says so.
  virtual bool stopping() const { return false; }
  // The reply to a head that did not parse (400, or 431 for one too large);
  // none: the connection closes without one.
  virtual std::optional<Response> bad_head_reply(std::uint16_t /*status*/) const { return std::nullopt; }

 protected:
  ~RequestHandler() = default;
};

// How long a session waits for the client's heads.
struct SessionTimeouts {
  std::chrono::seconds first_head;  // from the connection's start to its first whole head
  std::chrono::seconds idle;        // a kept-alive connection, until the next head's first byte
  // From that first byte to the head's end; none: the head, too, must end within `idle`.
  std::optional<std::chrono::seconds> next_head;
};

// Serves requests on `conn` (HTTP/1.1 keep-alive) until the client leaves, a
// reply closes it or the handler is stopping; then closes the socket.
asio::awaitable<void> serve_http_session(Connection& conn, RequestHandler& handler, SessionTimeouts timeouts);

// Reads the rest of the request's body, at most `limit` bytes, within 60 s.
// What may sit unparsed meanwhile (a chunk's size line, the trailer) is
// bounded too. The error: body_limit past `limit`, buffer_overflow for chunk
// metadata past its bound, else the read's own.
asio::awaitable<boost::system::error_code> read_request_body(Connection& conn, beast::flat_buffer& buffer,
                                                             Parser& parser, std::size_t limit);

inline constexpr std::size_t kWrittenInPlaceBytes = 64 * 1024;

// How one reply is written.
struct ReplyWriteOptions {
  unsigned version = 11;   // the request's HTTP version (10 or 11)
  bool keep_alive = true;  // the connection carries another request afterwards
  bool head_only = false;  // a HEAD request: the head without the body
};

// Writes `response`: the head, then (unless head_only) the body's chunks and
// the last chunk. What the body yields without waiting for the upstream (a
// reply in memory, the end after it) is held and written with what follows,
// so such a reply leaves in one write; anything else is written as it comes.
// An item of kWrittenInPlaceBytes or more is written from where it lies rather
// than copied. False when the connection can no longer be used.
asio::awaitable<bool> write_reply(Connection& conn, Response& response, ReplyWriteOptions options);

// Answers a connection past a listener's bound with 503 and closes it, never blocking.
void refuse_busy_connection(tcp::socket& socket);

}  // namespace velmora::gateway
