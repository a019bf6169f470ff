// One connection's session loop: read a request head, check it, decide whether
// the body is read, answer through the route's handler, and write the reply as
// a head and then chunks pulled from its body.

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/body/error_bodies.h"
#include "gateway/server/cors.h"
#include "gateway/server/model_list.h"
#include "gateway/server/pause_gate.h"
#include "gateway/server/request_intake.h"
#include "gateway/server/routes.h"
#include "gateway/server/server_core.h"
#include "http/header_text.h"

namespace velmora::gateway {
namespace {

namespace bhttp = beast::http;
using asio::use_awaitable;

constexpr auto kIdleTimeout = std::chrono::seconds(120);  // waiting for the next request head
constexpr auto kBodyTimeout = std::chrono::seconds(60);   // reading one request body
constexpr auto kWriteTimeout = std::chrono::seconds(60);  // writing one piece of a reply
constexpr std::uint32_t kHeaderLimit = 64 * 1024;

struct Reply {
  Response response;
  bool body_read = false;  // false: the request's body (if any) was left unread
  bool refused = false;    // the head was refused: the connection closes after the reply
};

// Parser of one request; its head has been read.
using Parser = bhttp::request_parser<bhttp::string_body>;

// What the client gets for a request head the gateway refuses to look at.
Response refusal(std::uint16_t status, std::string_view message) {
  return proxy_error_reply(status, message);
}

// Reads the body of a JSON POST (answering 100 Continue first when asked) and
// parses it. Returns the refusal for a wrong content type, an oversized or
// unreadable body, or JSON that does not parse.
asio::awaitable<JsonBodyRead> read_json_body(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                             const http::Headers& headers, bool& body_read) {
  body_read = false;
  if (!is_json_content_type(headers)) co_return missing_json_content_type();
  if (auto length = parser.content_length(); length && *length > kRequestBodyLimit) {
    co_return body_too_large("length limit exceeded");
  }
  const std::string* expect = http::find_header(headers, "expect");
  if (expect != nullptr && http::header_name_equals(*expect, "100-continue") && !parser.is_done()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    conn.stream.expires_after(kWriteTimeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(kContinue.data(), kContinue.size()),
                                              asio::as_tuple(use_awaitable));
    if (ec) co_return body_read_failed(ec.message());
  }
  if (!parser.is_done()) {
    parser.body_limit(kRequestBodyLimit);
    conn.stream.expires_after(kBodyTimeout);
    auto [ec, n] = co_await bhttp::async_read(conn.stream, buffer, parser, asio::as_tuple(use_awaitable));
    if (ec == bhttp::error::body_limit) co_return body_too_large("length limit exceeded");
    if (ec) co_return body_read_failed(ec.message());
  }
  body_read = true;
  co_return parse_json_body(parser.get().body());
}

asio::awaitable<Reply> route_request(ServerCore& core, Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                     const std::string& method, const std::string& target,
                                     const http::Headers& headers) {
  Reply reply;
  reply.body_read = parser.is_done();
  // Exactly one Host, naming this gateway: a page using DNS rebinding sends its own.
  const std::string* host = http::find_header(headers, "host");
  const auto hosts = std::count_if(headers.begin(), headers.end(),
                                   [](const http::Header& h) { return http::header_name_equals(h.name, "host"); });
  if (host == nullptr || hosts != 1 || !is_gateway_host(*host, core.port())) {
    reply.response = refusal(403, "Request host is not allowed");
    reply.refused = true;
    co_return reply;
  }
  if (!header_values_are_safe(headers)) {
    reply.response = refusal(400, "Request header value holds a control character");
    reply.refused = true;
    co_return reply;
  }
  if (method == "OPTIONS") {
    reply.response = cors_preflight_reply(headers);
    co_return reply;
  }
  if (auto paused = pause_gate_middleware(core.paused(), method)) {
    reply.response = std::move(*paused);
    co_return reply;
  }
  const RouteMatch match = match_route(method, target);
  if (match.kind == RouteMatch::Kind::not_found) {
    reply.response.status = 404;
    co_return reply;
  }
  if (match.kind == RouteMatch::Kind::method_not_allowed) {
    reply.response.status = 405;
    reply.response.headers.push_back({"allow", std::string(match.allow)});
    co_return reply;
  }
  const GatewayState& state = core.state();
  switch (match.route) {
    case Route::health:
      reply.response = handle_health(state);
      co_return reply;
    case Route::models:
      reply.response = handle_list_models(state, headers);
      co_return reply;
    default:
      break;
  }
  JsonBodyRead body = co_await read_json_body(conn, buffer, parser, headers, reply.body_read);
  switch (match.route) {
    case Route::chat_completions:
      reply.response = co_await handle_chat_completions(state, headers, std::move(body));
      break;
    case Route::responses:
      reply.response = co_await handle_responses(state, headers, std::move(body));
      break;
    case Route::messages:
      reply.response = co_await handle_messages(state, headers, std::move(body));
      break;
    case Route::gemini:
      if (state.gemini) {
        reply.response = co_await state.gemini(state, match.operation, headers, std::move(body));
      } else {
        reply.response = proxy_error_reply(503, kPipelineUnavailable);
      }
      break;
    default:
      break;
  }
  co_return reply;
}

// Watches the client's end while a reply body streams. A client that closes (or
// resets) its connection cancels the session's pending wait, so the body is
// dropped at once (upstream cancelled, permit released, log "cancelled") even
// while the upstream sends nothing, instead of at the next chunk's write. Bytes
// the client sends meanwhile (a pipelined request) stay unread and end the watch.
class DepartureWatch {
 public:
  explicit DepartureWatch(Connection& conn) : state_(std::make_shared<State>(conn)) { arm(state_); }
  ~DepartureWatch() {
    state_->active = false;
    state_->stop.emit(asio::cancellation_type::all);
  }
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;

 private:
  // Kept alive by the pending wait; the connection is touched only while active.
  struct State {
    explicit State(Connection& c) : conn(c) {}
    Connection& conn;
    asio::cancellation_signal stop;
    bool active = true;
  };

  // The wait completes on the connection's strand, as the session runs.
  static void arm(const std::shared_ptr<State>& st) {
    st->conn.stream.socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(st->stop.slot(), [st](const boost::system::error_code& ec) {
          if (ec || !st->active) return;
          char byte;
          const ssize_t n = ::recv(st->conn.stream.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            arm(st);
            return;
          }
          st->conn.cancel.emit(asio::cancellation_type::terminal);
        }));
  }

  std::shared_ptr<State> state_;
};

// Writes a reply whose body is all in memory: head and body in one write, with
// its length.
asio::awaitable<bool> write_whole_reply(Connection& conn, const Response& response, unsigned version, bool keep_alive,
                                        std::string body) {
  bhttp::response<bhttp::string_body> whole(static_cast<bhttp::status>(response.status), version);
  for (const http::Header& h : response.headers) whole.insert(h.name, h.value);
  whole.body() = std::move(body);
  whole.prepare_payload();
  whole.keep_alive(keep_alive);
  conn.stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await bhttp::async_write(conn.stream, whole, asio::as_tuple(use_awaitable));
  co_return !ec && version >= 11;
}

// The head's bytes as Beast serialises them.
std::string head_bytes(bhttp::response<bhttp::empty_body>& head) {
  std::string out;
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  serializer.split(true);
  boost::system::error_code ec;
  while (!serializer.is_header_done() && !ec) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  return out;
}

void append_chunk(std::string& out, std::string_view bytes) {
  char size_line[20];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes.size());
  out.append(size_line, static_cast<std::size_t>(n));
  out.append(bytes);
  out.append("\r\n");
}

// Writes and empties `pending`. False when the connection can no longer be used.
asio::awaitable<bool> flush(Connection& conn, std::string& pending) {
  if (pending.empty()) co_return true;
  conn.stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(pending), asio::as_tuple(use_awaitable));
  pending.clear();
  co_return !ec;
}

// Writes `response`: the head, then (unless `head_only`) the body's chunks and
// the last chunk. What the body yields without waiting for the upstream (a
// reply in memory, the end after it) is held and written with what follows,
// so such a reply leaves in one write; anything else is written as it comes.
// False when the connection can no longer be used.
asio::awaitable<bool> write_reply(Connection& conn, Response& response, unsigned version, bool keep_alive,
                                  bool head_only) {
  if (response.body && !head_only) {
    if (std::optional<std::string> whole = response.body->take_buffered()) {
      co_return co_await write_whole_reply(conn, response, version, keep_alive, std::move(*whole));
    }
  }
  bhttp::response<bhttp::empty_body> head(static_cast<bhttp::status>(response.status), version);
  for (const http::Header& h : response.headers) head.insert(h.name, h.value);
  const bool chunked = version >= 11 && response.body && !head_only;
  if (!response.body && !head_only) head.content_length(0);
  if (chunked) head.chunked(true);
  head.keep_alive(keep_alive);
  // Without chunked encoding (HTTP/1.0) the body ends with the connection.
  std::string pending = head_bytes(head);
  if (!response.body || head_only) co_return co_await flush(conn, pending);
  if (!response.body->next_is_buffered() && !co_await flush(conn, pending)) co_return false;
  const DepartureWatch watch(conn);
  for (;;) {
    conn.stream.expires_never();
    Result<std::optional<std::string>> item = co_await response.body->next();
    if (!item.ok()) {
      // What came before the failure still goes out; no last chunk: the client sees a broken transfer.
      co_await flush(conn, pending);
      co_return false;
    }
    if (!item->has_value()) break;
    const std::string& bytes = **item;
    if (!bytes.empty()) {
      if (chunked) {
        append_chunk(pending, bytes);
      } else {
        pending.append(bytes);
      }
    }
    if (!response.body->next_is_buffered() && !co_await flush(conn, pending)) co_return false;
  }
  if (chunked) pending.append("0\r\n\r\n");
  if (!co_await flush(conn, pending)) co_return false;
  co_return version >= 11;
}

// A minimal reply to a head that did not parse; the connection closes after it.
asio::awaitable<void> write_bad_request(Connection& conn, std::uint16_t status) {
  Response r = proxy_error_reply(status, status == 431 ? "Request header fields too large" : "Malformed request");
  co_await write_reply(conn, r, 11, false, false);
}

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> connection) {
  Connection& conn = *connection;
  beast::flat_buffer buffer;
  try {
    while (!core->stopping()) {
      Parser parser;
      parser.header_limit(kHeaderLimit);
      // The limit is applied once the route is known (read_json_body), so an
      // oversized body is refused as 413 by its handler, not as a bad head.
      parser.body_limit(boost::none);
      conn.idle = true;
      conn.stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(conn.stream, buffer, parser, asio::as_tuple(use_awaitable));
      conn.idle = false;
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
      const std::string method(req.method_string());
      const std::string target(req.target());
      http::Headers headers;
      for (const auto& field : req) headers.push_back({std::string(field.name_string()), std::string(field.value())});
      const unsigned version = req.version();
      const bool wants_keep_alive = req.keep_alive();

      Reply reply = co_await route_request(*core, conn, buffer, parser, method, target, headers);
      apply_cors_headers(headers, reply.response);
      const bool keep_alive =
          wants_keep_alive && reply.body_read && !reply.refused && !core->stopping() && version >= 11;
      const bool written = co_await write_reply(conn, reply.response, version, keep_alive, method == "HEAD");
      if (!written || !keep_alive) break;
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
