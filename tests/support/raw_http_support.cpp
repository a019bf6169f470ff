/*
 * Sends raw request bytes over a blocking loopback socket and parses the replies by their framing.
 * Received bytes gather in one buffer, and lines and counted bodies are cut from its front, so
 * bytes past one reply stay for the next read. A failed connect leaves the descriptor at -1, which
 * makes sending do nothing and reading yield no reply.
 */
#include "support/raw_http_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora::test_support {

RawConnection::RawConnection(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  timeval tv{};
  // The limit holds for each recv, not for a whole reply; 2500 ms becomes 2 s and 500000 us.
  tv.tv_sec = timeout.count() / 1000;
  tv.tv_usec = (timeout.count() % 1000) * 1000;
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool RawConnection::fill() {
  if (fd_ < 0) return false;
  char chunk[16384];
  ssize_t n;
  // A signal handled elsewhere in the process (a test's gateway, a child's
  // exit) interrupts the wait; it is not the peer's end.
  do {
    n = ::recv(fd_, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  // Zero is the peer's orderly end, negative an error or the receive timeout; callers see the same
  // false for each.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<std::string> RawConnection::read_line() {
  for (;;) {
    std::size_t eol = buffer_.find("\r\n");
    if (eol != std::string::npos) {
      std::string line = buffer_.substr(0, eol);
      buffer_.erase(0, eol + 2);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

// `out` grows only once all `n` bytes are there. On failure it is untouched and the partial bytes
// stay in buffer_.
bool RawConnection::read_exact(std::size_t n, std::string& out) {
  while (buffer_.size() < n) {
    if (!fill()) return false;
  }
  out.append(buffer_, 0, n);
  buffer_.erase(0, n);
  return true;
}

std::optional<RawReply> RawConnection::read_reply(bool head_only) {
  std::optional<std::string> status_line = read_line();
  // "HTTP/1.1 200" is 12 characters long, with the status code at offset 9.
  if (!status_line || status_line->size() < 12) return std::nullopt;
  RawReply reply;
  reply.status = std::atoi(status_line->c_str() + 9);
  for (;;) {
    std::optional<std::string> line = read_line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const std::size_t colon = line->find(':');
    std::string value = line->substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers.push_back({line->substr(0, colon), value});
  }
  // These replies carry no body even if a content-length is given, so waiting for one would stall
  // until the timeout. After a 1xx, the next call reads the final reply.
  if (head_only || reply.status / 100 == 1) {
    reply.complete = true;
    return reply;
  }
  const std::string* te = reply.find("transfer-encoding");
  const std::string* length = reply.find("content-length");
  if (te != nullptr && te->find("chunked") != std::string::npos) {
    reply.chunked = true;
    for (;;) {
      std::optional<std::string> size_line = read_line();
      if (!size_line) return reply;
      // Parsing stops at the first character that is not hex, so "1a;name=x" gives 26.
      const std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
      if (size == 0) {
        read_line();  // the blank line after the last chunk
        reply.complete = true;
        return reply;
      }
      reply.chunk_sizes.push_back(size);
      std::string crlf;
      // The CRLF after the data must be consumed too, or the next size line would read as empty
      // and end the body early.
      if (!read_exact(size, reply.body) || !read_exact(2, crlf)) return reply;
    }
  }
  if (length != nullptr) {
    reply.complete = read_exact(std::strtoul(length->c_str(), nullptr, 10), reply.body);
    return reply;
  }
  // With no framing header the body runs to the end of the connection.
  while (fill()) {}
  reply.body = std::move(buffer_);
  buffer_.clear();
  reply.complete = true;
  return reply;
}

bool RawConnection::closed_by_peer(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  // Unread bytes count as not closed, even if the server has closed since.
  if (!buffer_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  // Readable can mean data or the end, and peeking tells them apart without taking a byte from a
  // later read.
  ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::string get_request(std::uint16_t port, std::string_view target, std::string_view extra) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(extra) + "\r\n";
}

std::string post_request(std::uint16_t port, std::string_view target, std::string_view body, std::string_view extra) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         std::string(extra) + "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::optional<RawReply> round_trip(std::uint16_t port, std::string_view request, bool head_only) {
  RawConnection c(port);
  c.send(request);
  return c.read_reply(head_only);
}

}  // namespace velmora::test_support
