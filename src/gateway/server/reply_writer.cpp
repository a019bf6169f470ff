// Writing a reply: in one write with its length when the body is in memory,
// else a head and then chunks pulled from the body as they come.
#include <array>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/server/reply_head_text.h"
#include "gateway/server/session_steps.h"

namespace velmora::gateway {
namespace {

namespace bhttp = beast::http;
using asio::use_awaitable;

constexpr auto kWriteTimeout = std::chrono::seconds(60);  // writing one piece of a reply
// The connection keeps its write buffer for the next reply up to this capacity.
constexpr std::size_t kKeptWriteCapacity = 2 * kWrittenInPlaceBytes;

// Frees the write buffer on the way out when a reply left it larger than is
// worth keeping.
struct BoundedOnExit {
  std::string& buffer;
  ~BoundedOnExit() {
    if (buffer.capacity() > kKeptWriteCapacity) buffer = std::string();
  }
};

template <class Body>
using ReplyMessage = bhttp::response<Body, Fields>;

template <class Body>
ReplyMessage<Body> reply_message(Connection& conn, const Response& response, unsigned version) {
  ReplyMessage<Body> message(std::piecewise_construct, std::make_tuple(),
                             std::make_tuple(FieldsAllocator(&conn.fields_memory)));
  message.result(static_cast<bhttp::status>(response.status));
  message.version(version);
  for (const http::Header& h : response.headers) message.insert(h.name, h.value);
  return message;
}

// Everything, in as few writes as the socket takes. (transfer_all cuts the
// buffers into writes of 64 KiB, each completing on its own, so a block of a
// large answer would take sixteen trips through the executor.)
std::size_t until_all_written(const boost::system::error_code& ec, std::size_t /*written*/) {
  return ec ? 0 : std::numeric_limits<std::size_t>::max();
}

// Writes a reply whose body is all in memory: head and body in one write, with
// its length.
asio::awaitable<bool> write_whole_reply(Connection& conn, const Response& response, ReplyWriteOptions options,
                                        std::string body) {
  ReplyMessage<bhttp::string_body> whole = reply_message<bhttp::string_body>(conn, response, options.version);
  whole.body() = std::move(body);
  whole.prepare_payload();
  whole.keep_alive(options.keep_alive);
  conn.stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await bhttp::async_write(conn.stream, whole, asio::as_tuple(use_awaitable));
  co_return !ec && options.version >= 11;
}

// Appends the head's bytes as Beast serialises them.
void append_head_bytes(std::string& out, ReplyMessage<bhttp::empty_body>& head) {
  bhttp::response_serializer<bhttp::empty_body, Fields> serializer(head);
  serializer.split(true);
  boost::system::error_code ec;
  while (!serializer.is_header_done() && !ec) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : beast::buffers_range_ref(buffers)) out.append(static_cast<const char*>(b.data()), b.size());
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
}

void append_chunk_size(std::string& out, std::size_t size) {
  char size_line[20];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", size);
  out.append(size_line, static_cast<std::size_t>(n));
}

void append_chunk(std::string& out, std::string_view bytes) {
  append_chunk_size(out, bytes.size());
  out.append(bytes);
  out.append("\r\n");
}

// Writes and empties `pending`. False when the connection can no longer be used.
asio::awaitable<bool> flush(Connection& conn, std::string& pending) {
  if (pending.empty()) co_return true;
  conn.stream.expires_after(kWriteTimeout);
  auto [ec, n] =
      co_await asio::async_write(conn.stream, asio::buffer(pending), until_all_written, asio::as_tuple(use_awaitable));
  pending.clear();
  co_return !ec;
}

// Writes and empties `pending`, then `bytes` (as one chunk when `chunked`) in
// the same write, without copying them.
asio::awaitable<bool> flush_with(Connection& conn, std::string& pending, const std::string& bytes, bool chunked) {
  if (chunked) append_chunk_size(pending, bytes.size());
  static constexpr std::string_view kChunkEnd = "\r\n";
  const std::array<asio::const_buffer, 3> buffers{asio::buffer(pending), asio::buffer(bytes),
                                                  asio::buffer(kChunkEnd.data(), chunked ? kChunkEnd.size() : 0)};
  conn.stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(conn.stream, buffers, until_all_written, asio::as_tuple(use_awaitable));
  pending.clear();
  co_return !ec;
}

}  // namespace

asio::awaitable<bool> write_reply(Connection& conn, Response& response, ReplyWriteOptions options) {
  if (response.body && !options.head_only) {
    if (std::optional<std::string> whole = response.body->take_buffered()) {
      co_return co_await write_whole_reply(conn, response, options, std::move(*whole));
    }
  }
  const bool chunked = options.version >= 11 && response.body && !options.head_only;
  const bool empty_body = !response.body && !options.head_only;
  // Without chunked encoding (HTTP/1.0) the body ends with the connection.
  std::string& pending = conn.write_buffer;
  const BoundedOnExit bounded{pending};
  pending.clear();
  const HeadEnding ending{
      .version = options.version, .keep_alive = options.keep_alive, .empty_body = empty_body, .chunked = chunked};
  if (!append_plain_head(pending, response.status, response.headers, ending)) {
    ReplyMessage<bhttp::empty_body> head = reply_message<bhttp::empty_body>(conn, response, options.version);
    if (empty_body) head.content_length(0);
    if (chunked) head.chunked(true);
    head.keep_alive(options.keep_alive);
    append_head_bytes(pending, head);
  }
  if (!response.body || options.head_only) co_return co_await flush(conn, pending);
  if (!response.body->next_is_buffered() && !co_await flush(conn, pending)) co_return false;
  // Armed before the first pull that waits for the upstream: a reply already
  // in memory is written without a watch (arming one costs a system call).
  std::optional<DepartureWatch> watch;
  for (;;) {
    if (!watch && !response.body->next_is_buffered()) {
      watch.emplace(conn, DepartureWatch::Phase::after_head, options.version);
    }
    conn.stream.expires_never();
    Result<std::optional<std::string>> item = co_await response.body->next();
    if (!item.ok()) {
      // What came before the failure still goes out; no last chunk: the client sees a broken transfer.
      co_await flush(conn, pending);
      co_return false;
    }
    if (!item->has_value()) break;
    const std::string& bytes = **item;
    if (bytes.size() >= kWrittenInPlaceBytes) {
      if (!co_await flush_with(conn, pending, bytes, chunked)) co_return false;
      continue;
    }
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
  co_return options.version >= 11;
}

}  // namespace velmora::gateway
