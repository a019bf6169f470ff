// Reading a request body within a limit and deadline, and a POST body as JSON.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "gateway/server/request_intake.h"
#include "gateway/server/session_steps.h"

namespace velmora::gateway {
namespace {

namespace bhttp = beast::http;

constexpr auto kBodyTimeout = std::chrono::seconds(60);      // reading one request body
constexpr auto kContinueTimeout = std::chrono::seconds(60);  // writing the interim 100 Continue
// What of a chunked body may sit unparsed in the buffer: a chunk's size line
// with its extensions, or the trailer fields. The parser keeps them whole until
// they end, so without a bound they would grow for as long as the client sends.
// Below 65,535 bytes, too, so that no trailer field outgrows Beast's field
// store (which throws from inside the read).
constexpr std::size_t kChunkMetadataLimit = 64 * 1024;

}  // namespace

asio::awaitable<boost::system::error_code> read_request_body(Connection& conn, beast::flat_buffer& buffer,
                                                             Parser& parser, std::size_t limit) {
  parser.body_limit(limit);
  conn.stream.expires_after(kBodyTimeout);
  // The parser consumes body bytes as they come; what stays in the buffer is
  // an unfinished chunk line or trailer (or what came with the head).
  const std::size_t unbounded = buffer.max_size();
  buffer.max_size(std::max(buffer.size(), kChunkMetadataLimit));
  boost::system::error_code ec;
  try {
    auto [read_ec, n] = co_await bhttp::async_read(conn.stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    ec = read_ec;
  } catch (const std::length_error&) {
    // A trailer field too long for the field store, in what came with the head.
    ec = bhttp::error::buffer_overflow;
  }
  buffer.max_size(unbounded);
  co_return ec;
}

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
    conn.stream.expires_after(kContinueTimeout);
    auto [ec, n] = co_await asio::async_write(conn.stream, asio::buffer(kContinue.data(), kContinue.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return body_read_failed(ec.message());
  }
  if (!parser.is_done()) {
    const boost::system::error_code ec = co_await read_request_body(conn, buffer, parser, kRequestBodyLimit);
    if (ec == bhttp::error::body_limit) co_return body_too_large("length limit exceeded");
    if (ec == bhttp::error::buffer_overflow) co_return body_read_failed("chunk extensions or trailers exceed 64 KiB");
    if (ec) co_return body_read_failed(ec.message());
  }
  body_read = true;
  co_return parse_json_body(parser.get().body());
}

}  // namespace velmora::gateway
