#pragma once
// A scripted HTTP/1.1 upstream on loopback for integration tests. It listens on
// port 0 of the given address, answers every request with a script of raw steps
// (bytes, pauses, abrupt close, hang), keeps connections alive between requests,
// and records each request (method, target, ordered headers, body) and when a
// client closes its connection. It doubles as a forward proxy: a request sent
// through a proxy is recorded with its absolute target ("http://host/path").
// Runs on its own thread; every accessor is thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_types.h"

namespace velmora::test_support {

struct Step {
  enum class Kind { send, pause, close, hang, repeat_chunk, await_requests };
  Kind kind = Kind::send;
  std::string bytes;                   // send: raw bytes; repeat_chunk: one chunk's data
  std::chrono::milliseconds delay{0};  // pause
  std::size_t count = 0;               // repeat_chunk: how many chunks; await_requests: how many requests

  static Step send(std::string raw);
  static Step pause(std::chrono::milliseconds d);
  static Step close();                       // reset the connection at once (RST), mid-reply or not
  static Step hang();                        // send nothing more; wait until the client closes
  static Step chunk(std::string_view data);  // one chunk of a chunked body
  static Step last_chunk();                  // "0\r\n\r\n"
  // `count` chunks of `data`, written back to back as fast as the client reads.
  static Step repeat_chunk(std::string data, std::size_t count);
  // Holds the reply until `count` requests (on any connection) have been recorded,
  // or the client closes: shows that many requests were in flight at once.
  static Step await_requests(std::size_t count);
};
using Script = std::vector<Step>;

// A status line and headers. With `chunked` a "Transfer-Encoding: chunked" line is
// added; the body steps must then be chunk()/last_chunk().
Step head(int status, const http::Headers& headers = {}, bool chunked = true);
// A complete reply with Content-Length.
Script reply(int status, const http::Headers& headers, std::string_view body);

struct RecordedRequest {
  std::string method;
  std::string target;
  http::Headers headers;
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on
};

class MockUpstream {
 public:
  explicit MockUpstream(std::string bind_address = "127.0.0.1");
  ~MockUpstream();
  MockUpstream(const MockUpstream&) = delete;
  MockUpstream& operator=(const MockUpstream&) = delete;

  // The script for every request (default: 200 with an empty body).
  void set_script(Script script);
  // Chooses the script per request.
  void set_handler(std::function<Script(const RecordedRequest&)> handler);

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (IPv6 addresses in brackets).
  std::string url(std::string_view path = "/") const;
  // "http://127.0.0.1:PORT", for use as a proxy URL.
  std::string origin() const { return url(""); }

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  int connections_accepted() const;
  int peer_closes() const;  // connections the client closed
  // Waits until at least `n` client-side closes were seen.
  bool wait_for_peer_closes(int n, std::chrono::milliseconds timeout) const;
  // Waits until at least `n` requests were recorded.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Body bytes of repeat_chunk steps written so far (what the client's socket took).
  std::uint64_t streamed_bytes() const;
  // CPU time the upstream's own thread has used, so that a benchmark sharing the
  // process can count only the client's share.
  std::chrono::nanoseconds cpu_time() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::string address_;
};

}  // namespace velmora::test_support
