/*
 * Runs a small HTTPS server on a loopback port, with its event loop on a thread of its own. An
 * accept loop hands each connection to a separate coroutine, which does the handshake, reads one
 * request head, writes the handler's reply and ends. The handler runs on the server thread, so
 * state it shares with the test needs a lock.
 */
#include "support/tls_server_support.h"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velmora::test_support {

namespace asio = boost::asio;

struct TlsServer::Impl {
  Impl(const test_support::SelfSigned& cert, Reply r)
      : reply(std::move(r)), ssl(asio::ssl::context::tls_server), acceptor(io) {
    ssl.use_certificate_chain(asio::buffer(cert.cert_pem));
    ssl.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    // Port 0 lets the system pick a free port; the real one is read back after binding, for url().
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(ep.protocol());
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    // Spawned before the thread starts, since run() returns at once when the loop has no work.
    asio::co_spawn(io, accept_loop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor.async_accept(asio::use_awaitable);
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    try {
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), ssl);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::string buf;
      std::size_t end =
          co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
      // The read may take in bytes past the blank line; `end` cuts them off, so the handler sees
      // the head only.
      const std::string bytes = reply(std::string_view(buf).substr(0, end));
      co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
    } catch (const std::exception&) {
      // a refused handshake or a departed client ends the connection
    }
  }

  Reply reply;
  // Declared before the acceptor, which is constructed from it.
  asio::io_context io;
  asio::ssl::context ssl;
  asio::ip::tcp::acceptor acceptor;
  std::thread thread;
  int port = 0;
};

TlsServer::TlsServer(const test_support::SelfSigned& cert, Reply reply)
    : impl_(std::make_unique<Impl>(cert, std::move(reply))) {}

TlsServer::~TlsServer() {
  // The accept loop never finishes by itself, so without stop() the join would wait forever.
  impl_->io.stop();
  impl_->thread.join();
}

std::string TlsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::string http_reply(int status, std::string_view body, std::string_view content_type) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(content_type) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace velmora::test_support
