#pragma once
// The reply seam between the gateway's handlers and its HTTP server: a response
// is a status, headers in order, and a pull body that the server asks for one
// item at a time. Free of Beast types, so body paths and wrappers can be tested
// without a server.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "http/http_types.h"

namespace velmora::gateway {

// A pull stream of reply bytes. The consumer awaits next() until it yields the
// end (nullopt) or an error, never two waits at once, and never again after the
// end or an error. An error aborts the transfer: the server sends no final chunk.
// Destroying a body before its end means the consumer is gone (the client left
// or the server gave up): implementations release what they hold there.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
  // The whole rest of the body when it already sits in memory, taken at once
  // (the body is then at its end); nullopt when it must be pulled with next().
  // Lets the server write a small reply in one piece with its length.
  virtual std::optional<std::string> take_buffered() { return std::nullopt; }
  // True when the next item (or the end) comes without waiting for the
  // upstream: its bytes are in memory and what runs before it is local work.
  // Lets the server send what it pulled together with what follows, in one write.
  virtual bool next_is_buffered() const { return false; }

  // A request's reply is a few bodies wrapped in each other, made and
  // released on its connection's thread: their memory comes from that
  // thread's cache of small blocks rather than the heap.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

using BodyPtr = std::unique_ptr<ResponseBody>;

// A body that yields `bytes` once (nothing when empty), then ends.
BodyPtr buffer_body(std::string bytes);

struct Response {
  std::uint16_t status = 200;
  http::Headers headers;  // sent in this order; a repeated name goes out twice
  BodyPtr body;           // null means an empty body
};

// `status` with content-type application/json and `json` as the whole body.
Response json_response(std::uint16_t status, std::string json);

}  // namespace velmora::gateway
