#pragma once
// Internal to this folder: the steps of the gateway's answer to a request
// (gateway_session.cpp), each in its own file: reading a JSON body
// (body_reading.cpp), routing a checked request to its handler
// (request_routing.cpp), watching for the client's departure
// (departure_watch.cpp), which the reply writer (reply_writer.cpp) arms too.
// Includes Asio and Beast.

#include <memory>
#include <string>

#include "gateway/server/server_core.h"

namespace velmora::gateway {

// Reads the body of a JSON POST (answering 100 Continue first when asked) and
// parses it. Returns the refusal for a wrong content type, an oversized or
// unreadable body, or JSON that does not parse. `body_read` tells whether the
// body was read to its end.
asio::awaitable<JsonBodyRead> read_json_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                             const http::Headers& headers, bool& body_read);

// The head checks, CORS preflight, pause gate and route match, then the
// route's handler (reading the body for the POST routes), and the CORS headers
// of the reply. From the end of a POST body until its handler returns, a
// DepartureWatch looks after the client.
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
  using State = DepartureWatchState;
  static void arm(const std::shared_ptr<State>& st);
  static void probe(const std::shared_ptr<State>& st);
  std::shared_ptr<State> state_;
};

}  // namespace velmora::gateway
