#pragma once
// A loopback HTTPS server for client tests: one thread, a certificate of its own,
// and a handler that turns each request head into the raw reply bytes.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "support/tls_cert_support.h"

namespace velmora::test_support {

class TlsServer {
 public:
  // `reply`: gets the request head (request line and headers) and returns the
  // whole reply to write; the connection is closed after it.
  using Reply = std::function<std::string(std::string_view request_head)>;

  TlsServer(const test_support::SelfSigned& cert, Reply reply);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // "https://127.0.0.1:{port}/"
  std::string url() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "HTTP/1.1 {status} X" with a Content-Length, `content_type` and `body`.
std::string http_reply(int status, std::string_view body, std::string_view content_type = "application/octet-stream");

}  // namespace velmora::test_support
