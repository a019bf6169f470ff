#pragma once
// The outbound HTTP client: every upstream call goes through one of these.
//
// A client owns one curl thread and its connection pool. `start` hands a request
// to that thread, or to the local engine of the thread that awaits it
// (http/local_transfers.h), and returns a `Transfer`, which a coroutine awaits: first the
// response head (once), then the body as chunks. Bodies stream: past the client's
// high-water mark a transfer stops reading from its connection until its consumer
// catches up, so a slow consumer never makes the client hold a whole body.
//
// Always, whatever the caller asks: redirects are not followed (a 3xx reaches the
// caller as it is), only http and https are spoken, no Accept-Encoding is added
// and no body is decoded, no "Expect: 100-continue" is sent, TLS peers are
// verified against the system roots (or ClientOptions::ca_file), and a
// connection carries one transfer at a time (HTTP/2 too: a paused transfer then
// holds back only its own connection, so the client's memory stays bounded).
//
// Include this only where the client is used: it names Asio's awaitable.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "http/http_types.h"

namespace velmora::http {

namespace detail {
struct TransferState;
class TransferDriver;
}  // namespace detail

// One request in flight. Move-only; destroying it cancels the request.
//
// Errors: a transport failure (refused, reset, TLS, connect timeout) carries
// curl's error text, kind io, also when the request's total_timeout passed
// before a connection was made; passing total_timeout once connected has kind
// timeout; a wait that passes its deadline has kind timeout and leaves the
// transfer running (cancel or destroy it); after cancel() every wait returns kind
// cancelled ("Request cancelled").
// A wait whose coroutine is cancelled through Asio's cancellation slot returns
// kind cancelled too.
//
// Thread-safety: one consumer at a time awaits head() and next_chunk(), never
// two waits at once. cancel() and stats() may be called from any thread.
class Transfer {
 public:
  Transfer() = default;
  ~Transfer();
  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;

  // The response head: status and headers in wire order, duplicates kept.
  // Handed over once: a later call fails with kind invalid_argument.
  // `deadline` counts from this call; nullopt, or one past the clock's range, waits as
  // long as the request runs.
  boost::asio::awaitable<Result<ResponseHead>> head(std::optional<std::chrono::milliseconds> deadline = std::nullopt);

  // The next body chunk, nullopt at the end of the body. Chunks are handed over as
  // curl received them, never merged. A read error is returned after every chunk
  // that arrived before it. `idle` counts from this call (same rule as `deadline`).
  boost::asio::awaitable<Result<std::optional<std::string>>> next_chunk(
      std::optional<std::chrono::milliseconds> idle = std::nullopt);

  // Stops the request: its connection is closed promptly and any wait returns
  // cancelled. Idempotent; a finished transfer stays as it was.
  void cancel();

  TransferStats stats() const;

 private:
  friend class HttpClient;
  Transfer(std::shared_ptr<detail::TransferState> state, std::shared_ptr<detail::TransferDriver> engine);

  std::shared_ptr<detail::TransferState> state_;
  std::shared_ptr<detail::TransferDriver> engine_;
};

// Thread-safe: one client is shared by every handler of a gateway run.
class HttpClient {
 public:
  // Errors: a custom proxy URL that curl cannot parse (curl's text), or a failure
  // to set curl up. The system proxy view is read here, once.
  static Result<std::shared_ptr<HttpClient>> create(ClientOptions options);

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Starts the request. Refused at once, before anything reaches the network, when
  // check_request (http/request_check.h) refuses it: a header name that is no
  // token, a header value with CR, LF, NUL or another control byte, a method that
  // is no token, a URL that is not http(s). Caller headers named Expect are
  // dropped. Transfers may outlive the client object.
  Result<Transfer> start(Request request);

  // The same, run by the local engine of `runner`'s context when it has one
  // (enable_local_transfers): the request goes out from, and every completion
  // comes back on, the thread that runs that context, whose pool it uses. Call
  // it on that thread (from another, the start is posted there). Without a
  // local engine this is start(request).
  Result<Transfer> start(Request request, const boost::asio::any_io_executor& runner);

  const ClientOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::http
