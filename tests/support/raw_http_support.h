#pragma once
// A blocking HTTP/1.1 client over a plain loopback socket, for tests that check
// the exact bytes a server sends and what it does with the connection after.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_types.h"

namespace velmora::test_support {

struct RawReply {
  int status = 0;
  http::Headers headers;
  std::string body;  // de-chunked
  bool chunked = false;
  std::vector<std::size_t> chunk_sizes;  // of a chunked body, in order, the last (0) left out
  bool complete = false;                 // the body ended as its framing says (last chunk / length)

  const std::string* find(std::string_view name) const { return http::find_header(headers, name); }
};

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // One reply; none when the connection closed (or timed out) before a head.
  // `head_only` for a reply to HEAD. Interim 1xx replies are returned too.
  std::optional<RawReply> read_reply(bool head_only = false);
  // True when the server closes the connection within `timeout` (EOF or reset).
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(2));

 private:
  bool fill();  // reads more into buffer_; false on EOF/error/timeout
  std::optional<std::string> read_line();
  bool read_exact(std::size_t n, std::string& out);

  int fd_ = -1;
  std::string buffer_;
};

// "GET <target> HTTP/1.1" with Host 127.0.0.1:<port> and `extra` header lines
// (each ending in CRLF).
std::string get_request(std::uint16_t port, std::string_view target, std::string_view extra = "");
// A POST with Content-Length and the given body and extra header lines.
std::string post_request(std::uint16_t port, std::string_view target, std::string_view body,
                         std::string_view extra = "content-type: application/json\r\n");

// One request on a fresh connection and its reply.
std::optional<RawReply> round_trip(std::uint16_t port, std::string_view request, bool head_only = false);

}  // namespace velmora::test_support
