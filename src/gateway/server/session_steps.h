#pragma once
// Internal to this folder: the steps of one connection's session loop
// (http_session.cpp), each in its own file: reading a JSON body
// (body_reading.cpp), routing a checked request to its handler
// (request_routing.cpp), watching for the client's departure
// (departure_watch.cpp) and writing a reply as a head and chunks
// (reply_writer.cpp). Includes Asio and Beast.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "gateway/server/server_core.h"

namespace velmora::gateway {

// Parser of one request; its head has been read.
using Parser = beast::http::request_parser<beast::http::string_body>;

// What the session writes for one request, and whether the connection may
// carry another.
struct Reply {
  Response response;
  bool body_read = false;  // false: the request's body (if any) was left unread
  bool refused = false;    // the head was refused: the connection closes after the reply
};

// The request as the session read its head.
struct SessionRequest {
  std::string method;
  std::string target;
  http::Headers headers;
  unsigned version = 11;  // 10 or 11
};

// Reads the body of a JSON POST (answering 100 Continue first when asked) and
// parses it. Returns the refusal for a wrong content type, an oversized or
// unreadable body, or JSON that does not parse. `body_read` tells whether the
// body was read to its end.
asio::awaitable<JsonBodyRead> read_json_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                             const http::Headers& headers, bool& body_read);

// The head checks, CORS preflight, pause gate and route match, then the
// route's handler (reading the body for the POST routes). From the end of a
// POST body until its handler returns, a DepartureWatch looks after the client.
asio::awaitable<Reply> route_request(ServerCore& core, Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                     const SessionRequest& request);

// Watches the client's end while the session waits for a handler or a reply
// body. A client that closes (or resets) its connection cancels the session's
// pending wait through conn.cancel, so the upstream is cancelled, the permit
// released and the row logged "cancelled" at once, even while the upstream
// sends nothing. Bytes the client sends meanwhile (a pipelined request) stay
// unread and end the watch.
//
// Before the reply head, end-of-file may also be a half-close by a client that
// still reads: an HTTP/1.1 client is then sent an interim "100 Continue" (which
// it must ignore) and only a reset in answer counts as departure; otherwise the
// connection is marked half-closed and served to its end. After the head,
// end-of-file is departure unless the connection was found half-closed.
class DepartureWatch {
 public:
  enum class Phase { before_head, after_head };
  DepartureWatch(Connection& conn, Phase phase, unsigned version);
  ~DepartureWatch();
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& st);
  static void probe(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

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
// False when the connection can no longer be used.
asio::awaitable<bool> write_reply(Connection& conn, Response& response, ReplyWriteOptions options);

// A minimal reply to a head that did not parse (400, or 431 for one too large);
// the connection closes after it.
asio::awaitable<void> write_bad_request(Connection& conn, std::uint16_t status);

}  // namespace velmora::gateway
