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
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/http_client.h"
#include "support/run_async_support.h"
#include "support/tls_cert_support.h"
#include "support/tls_server_support.h"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Answers every request on every connection with 200 "secure".
struct SecureServer : test_support::TlsServer {
  explicit SecureServer(const test_support::SelfSigned& cert)
      : TlsServer(cert, [](std::string_view) { return test_support::http_reply(200, "secure"); }) {}
};

struct Outcome {
  int status = -1;
  std::string body;
  std::optional<Error> error;
};

// On the client's curl thread, or with `local` on the local engine of the
// thread that awaits it.
Outcome get(HttpClient& client, const std::string& url, bool local) {
  auto work = [&]() -> asio::awaitable<Outcome> {
    Outcome out;
    Request r;
    r.url = url;
    auto t = client.start(r, co_await asio::this_coro::executor);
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
  return local ? test_support::run_local_async(work()) : test_support::run_async(work());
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
    for (const bool local : {false, true}) {
      SCOPED_TRACE(local ? "local engine" : "curl thread");
      test_support::SelfSigned cert(row.names);
      SecureServer server(cert);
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
      Outcome out = get(**client, server.url(), local);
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
}

}  // namespace
}  // namespace velmora::http
