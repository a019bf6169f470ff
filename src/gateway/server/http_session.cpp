// One connection's session loop: read a request head, route it (session
// steps: head checks, body reading, the handler), and write the reply as a
// head and then chunks pulled from its body.

#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "gateway/server/cors.h"
#include "gateway/server/session_steps.h"

namespace velmora::gateway {
namespace {

namespace bhttp = beast::http;

constexpr auto kIdleTimeout = std::chrono::seconds(120);  // a keep-alive connection waiting for its next request
// A client has this long to send a whole request head, counted from its
// connection or, on a kept-alive one, from the head's first byte: slow heads
// cannot hold descriptors for long.
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> connection) {
  Connection& conn = *connection;
  beast::flat_buffer buffer;
  bool kept_alive = false;  // a request has been served on this connection
  try {
    while (!core->stopping()) {
      Parser parser;
      parser.header_limit(kHeaderLimit);
      // The limit is applied once the route is known (read_json_body), so an
      // oversized body is refused as 413 by its handler, not as a bad head.
      parser.body_limit(boost::none);
      if (kept_alive && buffer.size() == 0) {
        // Idle until the next head begins; the bound may close the connection meanwhile.
        conn.set_idle(true);
        conn.stream.expires_after(kIdleTimeout);
        auto [ec, n] =
            co_await conn.stream.async_read_some(buffer.prepare(kReadChunk), asio::as_tuple(asio::use_awaitable));
        conn.set_idle(false);
        if (ec) break;
        buffer.commit(n);
      }
      conn.set_idle(!kept_alive && buffer.size() == 0);
      conn.stream.expires_after(kHeadTimeout);
      auto [ec, n] =
          co_await bhttp::async_read_header(conn.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      conn.set_idle(false);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await write_bad_request(conn, 431);
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          co_await write_bad_request(conn, 400);
        }
        break;
      }
      const auto& req = parser.get();
      SessionRequest request{std::string(req.method_string()), std::string(req.target()), {}, req.version()};
      request.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
      for (const auto& field : req) {
        request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
      }
      const unsigned version = req.version();
      const bool wants_keep_alive = req.keep_alive();

      Reply reply = co_await route_request(*core, conn, buffer, parser, request);
      apply_cors_headers(request.headers, reply.response, core->state().shell_origin);
      const bool keep_alive = wants_keep_alive && reply.body_read && !reply.refused && !conn.half_closed &&
                              !core->stopping() && version >= 11;
      const ReplyWriteOptions options{
          .version = version, .keep_alive = keep_alive, .head_only = request.method == "HEAD"};
      const bool written = co_await write_reply(conn, reply.response, options);
      if (!written || !keep_alive) break;
      kept_alive = true;
    }
  } catch (...) {
    // Cancelled by a forced stop, or a fault in a handler: this connection ends.
  }
  boost::system::error_code ignored;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn.stream.close();
  core->remove(&conn);
}

}  // namespace velmora::gateway
