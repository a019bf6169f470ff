// The outbound client against a real HTTP/2 server (nghttpd, Debian's
// nghttp2-server): a stalled stream must not make the process buffer what the
// server keeps sending it while a sibling download runs.

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "http/http_client.h"
#include "support/process_stats_support.h"
#include "support/run_async_support.h"
#include "support/tls_cert_support.h"

// POSIX leaves this declaration to the program; it is passed on so that nghttpd inherits the
// test's environment.
extern char** environ;

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr const char* kNghttpd = "/usr/sbin/nghttpd";
// 40 MiB is five times the 8 MiB growth limits below, so a stalled body buffered in full would
// stand out.
constexpr std::size_t kFileBytes = 40u << 20;

// Binding to port 0 lets the kernel choose a port. The acceptor closes on return, which leaves the
// number for nghttpd to bind.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// nghttpd serving `dir` over TLS (h2 by ALPN) on a loopback port; stopped with
// the object.
class Nghttpd {
 public:
  Nghttpd(const std::filesystem::path& dir, const std::filesystem::path& key, const std::filesystem::path& cert)
      : port_(free_port()) {
    // argv holds bare pointers into these strings, so they must be locals that live until
    // posix_spawn has returned.
    const std::string port = std::to_string(port_);
    const std::string docroot = "--htdocs=" + dir.string();
    const std::string key_s = key.string(), cert_s = cert.string();
    std::vector<char*> argv = {const_cast<char*>("nghttpd"),
                               const_cast<char*>("--address=127.0.0.1"),
                               const_cast<char*>(docroot.c_str()),
                               const_cast<char*>(port.c_str()),
                               const_cast<char*>(key_s.c_str()),
                               const_cast<char*>(cert_s.c_str()),
                               nullptr};
    // posix_spawn returns an error number instead of setting errno. A pid_ of 0 then stands for
    // "no child" in the loop below, in running() and in the destructor.
    if (::posix_spawn(&pid_, kNghttpd, nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    // Polls up to 100 times, 50 ms apart, so a server that never listens costs about 5 s. The
    // constructor reports nothing itself; callers check running().
    for (int i = 0; pid_ != 0 && i < 100 && !accepting(); ++i) std::this_thread::sleep_for(50ms);
  }
  ~Nghttpd() {
    // Without this check kill(0, ...) would signal the test's own process group. After a real
    // start, waitpid reaps the child and holds the destructor until the server is gone.
    if (pid_ == 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ != 0 && accepting(); }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  // Makes one throwaway connection per call. The error_code overload turns a refusal into false,
  // where the plain overload would throw.
  bool accepting() const {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }

  std::uint16_t port_;
  pid_t pid_ = 0;
};

// Suspends the coroutine and not the thread, so other handlers of the io_context go on running
// meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Growth {
  std::size_t sibling_bytes = 0;
  std::uint64_t stall_growth = 0;  // while the stalled stream alone runs
  std::uint64_t rss_growth = 0;    // while the sibling downloads
  TransferStats stalled;
};

TEST(Http2, StalledStreamStaysBoundedWhileASiblingDownloads) {
  ASSERT_TRUE(std::filesystem::exists(kNghttpd)) << "nghttpd is missing: run scripts/install-deps";
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char dir_template[] = "/tmp/velmora-h2-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::filesystem::path dir(dir_template);
  test_support::SelfSigned cert;
  // Each temporary stream is closed at the end of its statement, so the files are complete before
  // the server reads them.
  std::ofstream(dir / "cert.pem") << cert.cert_pem;
  std::ofstream(dir / "key.pem") << cert.key_pem;
  std::filesystem::create_directory(dir / "www");
  for (const char* name : {"stalled", "sibling"}) {
    std::ofstream(dir / "www" / name) << std::string(kFileBytes, 'd');
  }
  {
    // The enclosing block stops the server before remove_all deletes the files it serves.
    Nghttpd server(dir / "www", dir / "key.pem", dir / "cert.pem");
    ASSERT_TRUE(server.running());
    ClientOptions options;
    options.proxy_mode = ProxyMode::direct;
    options.ca_file = (dir / "cert.pem").string();
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.ok());

    // The lambda is called in place; its closure lives until run_async returns, which the
    // coroutine needs because it reaches its captures through it.
    Growth g = test_support::run_async([&]() -> asio::awaitable<Growth> {
      Growth out;
      const std::uint64_t start = test_support::rss_bytes();
      Request stalled_req;
      stalled_req.url = server.url("/stalled");
      auto stalled = (*client)->start(stalled_req);
      auto head = co_await stalled->head(5s);
      EXPECT_TRUE(head.ok()) << (head.ok() ? "" : head.error().message);
      auto first = co_await stalled->next_chunk(5s);  // then it is read no more
      EXPECT_TRUE(first.ok());
      // Gives the server a second to send all that flow control lets through before the second
      // reading is taken.
      co_await sleep_for(1000ms);
      const std::uint64_t before = test_support::rss_bytes();
      // Resident memory can also shrink; the unsigned difference would then wrap, so a drop counts
      // as 0.
      out.stall_growth = before > start ? before - start : 0;

      Request sibling_req;
      sibling_req.url = server.url("/sibling");
      auto sibling = (*client)->start(sibling_req);
      EXPECT_TRUE((co_await sibling->head(5s)).ok());
      for (;;) {
        auto c = co_await sibling->next_chunk(10s);
        // An error and the normal end both leave the loop; the byte count checked afterwards tells
        // a cut download from a full one.
        if (!c.ok() || !c->has_value()) break;
        out.sibling_bytes += (*c)->size();
      }
      co_await sleep_for(300ms);
      const std::uint64_t after = test_support::rss_bytes();
      out.rss_growth = after > before ? after - before : 0;
      out.stalled = stalled->stats();
      co_return out;
    }());
    EXPECT_EQ(g.sibling_bytes, kFileBytes);
    // The extra 64 KiB allows for data handed over in one go after the queue was still just under
    // the mark.
    EXPECT_LE(g.stalled.queued_bytes, options.body_high_water_bytes + 64 * 1024);
#ifndef __SANITIZE_ADDRESS__  // the sanitizer's quarantine keeps freed chunks resident
    EXPECT_LT(g.stall_growth, 8u << 20) << "the stalled stream's bytes pile up somewhere";
    EXPECT_LT(g.rss_growth, 8u << 20) << "the stalled stream's bytes pile up somewhere";
#endif
    std::printf("[ measure ] stall alone +%.1f MB; sibling %zu bytes, +%.1f MB; stalled queue peak %zu bytes\n",
                g.stall_growth / 1048576.0, g.sibling_bytes, g.rss_growth / 1048576.0, g.stalled.peak_queued_bytes);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::http
