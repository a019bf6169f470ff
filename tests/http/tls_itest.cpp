// TLS peers are verified: a server whose certificate no trusted root signed is
// refused, and the same server is accepted once its root is the CA override.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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
#include "support/run_async.h"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for 127.0.0.1 and localhost, made fresh per run.
struct SelfSigned {
  std::string cert_pem;
  std::string key_pem;

  SelfSigned() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("velmora test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    cert_pem = bio_text(cb);
    BIO_free(cb);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    key_pem = bio_text(kb);
    BIO_free(kb);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

// Answers every request on every connection with 200 "secure".
class TlsServer {
 public:
  explicit TlsServer(const SelfSigned& cert) : ssl_(asio::ssl::context::tls_server), acceptor_(io_) {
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
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n\r\n",
                                      asio::use_awaitable);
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

TEST(Tls, UntrustedCertificateIsRefusedAndTheCaOverrideIsHonoured) {
  SelfSigned cert;
  TlsServer server(cert);
  char dir_template[] = "/tmp/velmora-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  const std::filesystem::path ca = dir / "root.pem";
  std::ofstream(ca) << cert.cert_pem;

  ClientOptions system_roots;
  system_roots.proxy_mode = ProxyMode::direct;
  auto strict = HttpClient::create(system_roots);
  ASSERT_TRUE(strict.ok());
  Outcome refused = get(**strict, server.url());
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->kind, ErrorKind::io);
  EXPECT_NE(refused.error->message.find("certificate"), std::string::npos)
      << refused.error->message;

  ClientOptions with_ca = system_roots;
  with_ca.ca_file = ca.string();
  auto trusting = HttpClient::create(with_ca);
  ASSERT_TRUE(trusting.ok());
  Outcome ok = get(**trusting, server.url());
  EXPECT_FALSE(ok.error) << ok.error->message;
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "secure");

  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::http
