// One connection's session loop: read a request head, hand it to the
// listener's handler, and write the reply as a head and then chunks pulled
// from its body.

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "gateway/server/http_session.h"

namespace velmora::gateway {
namespace {

namespace bhttp = beast::http;

constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// A request body's string is handed to the next request's parser when its
// capacity is at most this; a larger one is freed rather than held by an idle
// connection.
constexpr std::size_t kKeptBodyCapacity = 256 * 1024;
// What a connection past a bound gets before it is closed.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\nretry-after: 1\r\n\r\n";

// Refills `out` from the parsed head, reusing its strings' capacity.
void read_head_into(SessionRequest& out, const Parser::value_type& req) {
  out.method.assign(req.method_string());
  out.target.assign(req.target());
  out.version = req.version();
  std::size_t count = 0;
  for (const auto& field : req) {
    if (count < out.headers.size()) {
      out.headers[count].name.assign(field.name_string());
      out.headers[count].value.assign(field.value());
    } else {
      out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    ++count;
  }
  out.headers.resize(count);
}

}  // namespace

asio::awaitable<void> serve_http_session(Connection& conn, RequestHandler& handler, SessionTimeouts timeouts) {
  beast::flat_buffer buffer;
  SessionRequest request;
  std::string spare_body;   // an earlier request's body string, emptied, for the next parser
  bool kept_alive = false;  // a request has been served on this connection
  try {
    while (!handler.stopping()) {
      Parser parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(FieldsAllocator(&conn.fields_memory)));
      parser.get().body() = std::move(spare_body);
      parser.header_limit(kHeaderLimit);
      // The limit is applied once the route is known, so an oversized body is
      // refused as 413 by its handler, not as a bad head.
      parser.body_limit(boost::none);
      bool waited = false;
      if (kept_alive && buffer.size() == 0) {
        // Idle until the next head begins; the bound may close the connection meanwhile.
        conn.set_idle(true);
        conn.stream.expires_after(timeouts.idle);
        auto [ec, n] =
            co_await conn.stream.async_read_some(buffer.prepare(kReadChunk), asio::as_tuple(asio::use_awaitable));
        conn.set_idle(false);
        if (ec) break;
        buffer.commit(n);
        waited = true;
      }
      conn.set_idle(!kept_alive && buffer.size() == 0);
      if (!kept_alive) {
        conn.stream.expires_after(timeouts.first_head);
      } else if (timeouts.next_head) {
        conn.stream.expires_after(*timeouts.next_head);
      } else if (!waited) {
        conn.stream.expires_after(timeouts.idle);
      }
      auto [ec, n] =
          co_await bhttp::async_read_header(conn.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      conn.set_idle(false);
      if (ec) {
        std::optional<std::uint16_t> status;
        if (ec == bhttp::error::header_limit) {
          status = 431;
        } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                   ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
          status = 400;
        }
        if (std::optional<Response> bad = status ? handler.bad_head_reply(*status) : std::nullopt) {
          co_await write_reply(conn, *bad, ReplyWriteOptions{.version = 11, .keep_alive = false, .head_only = false});
        }
        break;
      }
      const auto& req = parser.get();
      read_head_into(request, req);
      const unsigned version = req.version();
      const bool wants_keep_alive = req.keep_alive();

      Reply reply = co_await handler.handle(conn, buffer, parser, request);
      if (reply.dropped) break;
      const bool keep_alive = wants_keep_alive && reply.body_read && !reply.refused && !conn.half_closed &&
                              !handler.stopping() && version >= 11;
      const ReplyWriteOptions options{
          .version = version, .keep_alive = keep_alive, .head_only = request.method == "HEAD"};
      const bool written = co_await write_reply(conn, reply.response, options);
      if (!written || !keep_alive) break;
      kept_alive = true;
      if (parser.get().body().capacity() <= kKeptBodyCapacity) {
        spare_body = std::move(parser.get().body());
        spare_body.clear();
      }
    }
  } catch (...) {
    // Cancelled by a forced stop or the client's departure, or a fault in a
    // handler: this connection ends.
  }
  boost::system::error_code ignored;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  conn.stream.close();
}

void refuse_busy_connection(tcp::socket& socket) {
  // Best effort and never blocking: the reply fits an empty send buffer.
  (void)::send(socket.native_handle(), kBusyReply.data(), kBusyReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace velmora::gateway
