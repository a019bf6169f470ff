/*
 * Runs one HTTP exchange to its end and gathers the reply in memory, as a coroutine or behind a
 * blocking call. The coroutine waits for the head, then appends chunks until an empty optional
 * marks the end. A failure before the head fails the whole result; a later one keeps the head and
 * partial body and goes into body_error.
 */
#include "http/collect.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmora::http {

asio::awaitable<Result<CollectedResponse>> collect(HttpClient& client, Request request, std::size_t max_body_bytes) {
  auto started = client.start(std::move(request));
  if (!started.ok()) co_return std::move(started).error();
  Transfer transfer = std::move(started).value();

  auto head = co_await transfer.head();
  if (!head.ok()) co_return std::move(head).error();

  CollectedResponse out;
  out.head = std::move(head).value();
  for (;;) {
    auto chunk = co_await transfer.next_chunk();
    if (!chunk.ok()) {
      out.body_error = std::move(chunk).error();
      break;
    }
    if (!chunk->has_value()) break;
    const std::string& bytes = **chunk;
    // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 10 and 8
    // bytes held, a chunk of 3 is refused whole and the body stays at 8.
    if (bytes.size() > max_body_bytes - out.body.size()) {
      out.too_large = true;
      out.body_error = make_error("Response body exceeds " + std::to_string(max_body_bytes) + " bytes");
      break;  // the transfer is cancelled as it goes out of scope
    }
    out.body += bytes;
  }
  co_return out;
}

Result<CollectedResponse> fetch_blocking(HttpClient& client, Request request, std::size_t max_body_bytes,
                                         std::chrono::milliseconds total_deadline) {
  request.total_timeout = total_deadline;
  asio::io_context loop;
  std::optional<Result<CollectedResponse>> result;
  asio::co_spawn(
      loop, [&]() -> asio::awaitable<void> { result = co_await collect(client, std::move(request), max_body_bytes); },
      [&](std::exception_ptr e) {
        // An exception that escapes collect becomes an ordinary error here.
        if (e && !result) result = make_error("HTTP exchange failed", ErrorKind::io);
      });
  loop.run();
  if (!result) return make_error("HTTP exchange failed", ErrorKind::io);
  return std::move(*result);
}

}  // namespace velmora::http
