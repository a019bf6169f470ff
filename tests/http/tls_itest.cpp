// TLS peers are verified: a server whose certificate no trusted root signed is
// refused, the same server is accepted once its root is the CA override, and a
// trusted certificate for another host name is refused.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/http_client.h"
#include "http/tls_cert_support.h"
#include "support/run_async_support.h"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers every request on every connection with 200 "secure".
class TlsServer {
 public:
  explicit TlsServer(const testing::SelfSigned& cert) : ssl_(asio::ssl::context::tls_server), acceptor_(io_) {
    ssl_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ssl_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsServer() {
    io_.stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    try {
      asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), ssl_);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
      std::string buf;
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n\r\n", asio::use_awaitable);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecure";
      co_await asio::async_write(stream, asio::buffer(reply), asio::use_awaitable);
    } catch (const std::exception&) {
      // a refused handshake ends the connection; nothing to report
    }
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  int port_ = 0;
};

struct Outcome {
  int status = -1;
  std::string body;
  std::optional<Error> error;
};

Outcome get(HttpClient& client, const std::string& url) {
  auto work = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    Request r;
    r.url = url;
    auto t = client.start(r);
    auto h = co_await t->head(5s);
    if (!h.ok()) {
      out.error = h.error();
      co_return out;
    }
    out.status = h->status;
    for (;;) {
      auto c = co_await t->next_chunk(5s);
      if (!c.ok() || !c->has_value()) break;
      out.body += **c;
    }
    co_return out;
  };
  return testing::run_async(work());
}

struct TlsCase {
  const char* label;
  const char* names;    // subject alternative names of the server's certificate
  bool trust_root;      // the certificate is the CA override
  const char* refusal;  // part of the error text; empty: accepted
};

TEST(Tls, PeersAreVerified) {
  const TlsCase rows[] = {
      {"untrusted root", "IP:127.0.0.1,DNS:localhost", false, "certificate"},
      {"trusted root", "IP:127.0.0.1,DNS:localhost", true, ""},
      {"trusted root, other host name", "DNS:other.test", true, "127.0.0.1"},
  };
  for (const TlsCase& row : rows) {
    testing::SelfSigned cert(row.names);
    TlsServer server(cert);
    char dir_template[] = "/tmp/velmora-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::filesystem::path dir(dir_template);
    const std::filesystem::path ca = dir / "root.pem";
    std::ofstream(ca) << cert.cert_pem;

    ClientOptions options;
    options.proxy_mode = ProxyMode::direct;
    if (row.trust_root) options.ca_file = ca.string();
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.ok());
    Outcome out = get(**client, server.url());
    if (std::string(row.refusal).empty()) {
      EXPECT_FALSE(out.error) << row.label << ": " << out.error->message;
      EXPECT_EQ(out.status, 200) << row.label;
      EXPECT_EQ(out.body, "secure") << row.label;
    } else {
      ASSERT_TRUE(out.error) << row.label;
      EXPECT_EQ(out.error->kind, ErrorKind::io) << row.label;
      EXPECT_NE(out.error->message.find(row.refusal), std::string::npos) << row.label << ": " << out.error->message;
      EXPECT_EQ(out.status, -1) << row.label;
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace velmora::http
