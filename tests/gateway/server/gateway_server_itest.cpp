// The gateway server on a real loopback socket (port 0), driven by a raw client
// so the exact bytes and the connection's fate can be checked.

#include "common/version.h"
#include "gateway/server/gateway_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/server/request_intake.h"
#include "support/fake_sink_support.h"
#include "support/raw_http_support.h"
#include "support/router_fixtures_support.h"

namespace velmora::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::FakeSink;
using test_support::get_request;
using test_support::post_request;
using test_support::RawConnection;
using test_support::RawReply;
using test_support::round_trip;

// One provider "p" and one model "m" served upstream as "up", so a model count or list must show
// exactly one entry. Port 0 lets the system pick a free port, which tests then read from the
// started server. A test that needs a known port passes it in.
config::AppConfig base_config(std::uint16_t port = 0) {
  config::AppConfig c;
  c.port = port;
  c.gateway.proxy_mode = "direct";
  c.providers = {routing::test_support::provider("p")};
  c.models = {routing::test_support::model("m", "p", "up")};
  return c;
}

// A free loopback port (bound, read, released).
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Yields one chunk, then waits an hour (until cancelled).
class HangingBody final : public ResponseBody {
 public:
  // The first call hands out a chunk at once, and the next one parks on a timer bound to the
  // coroutine's own executor. Cancelling that wait makes use_awaitable throw, so the end-of-body
  // value after it is reached only if the hour really passes.
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::optional<std::string>("data: first\n\n");
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::optional<std::string>();
  }

 private:
  bool sent_ = false;
};

// Yields the given chunks, then ends.
class ChunkBody final : public ResponseBody {
 public:
  explicit ChunkBody(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // An empty optional means the end of the body, while an optional holding an empty string is
  // still a chunk. The end check comes before the index moves, so further calls after the end keep
  // reporting the end.
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (i_ == chunks_.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(chunks_[i_++]);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t i_ = 0;
};

// Owns a running server together with the store and the recording sink it was given. The members
// are destroyed in reverse order, so the runtime goes before the sink and the store. The
// destructor stops the server even when a test has already done so, which relies on a stop without
// a server being harmless.
class Gateway {
 public:
  explicit Gateway(GatewayOptions options = {}, config::AppConfig config = base_config(),
                   std::chrono::milliseconds sink_delay = 0ms)
      : store(std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", std::move(config))),
        sink(std::make_shared<FakeSink>(sink_delay)) {
    // The sink and the thread count replace whatever the caller put in the options; the other
    // options reach the server as given. Tests read their log rows from this same sink.
    options.telemetry = sink;
    options.threads = 2;
    auto started = start_gateway_server(store, std::move(options));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    // A failed start leaves the runtime without a server and the port at 0. A constructor cannot
    // use the ASSERT macros, so a caller that must not go on checks the port itself.
    if (started.ok()) {
      port = started->bound_port;
      runtime.server.emplace(std::move(*started));
    }
  }
  ~Gateway() { (void)stop(); }

  // The restore callback runs as part of stopping, and its failure comes back as the status with
  // the server left in place. The bound limits how long open replies may hold up the stop.
  Status stop(RestoreAgents restore = {}, std::chrono::milliseconds bound = 5s) {
    return stop_gateway_server(runtime, *store, restore, StopOptions{bound});
  }
  // The flag is reached through the optional server, which a stop empties, so the runtime's mutex
  // is held meanwhile. The server must be running, since dereferencing an empty optional is
  // undefined.
  void pause(bool on) {
    std::lock_guard lock(runtime.mu);
    runtime.server->paused->store(on);
  }

  std::shared_ptr<config::ConfigStore> store;
  std::shared_ptr<FakeSink> sink;
  RuntimeState runtime;
  std::uint16_t port = 0;
};

// A request answered with `status`, after which the server closes the connection.
struct ClosingCase {
  const char* label;
  std::string request;
  int status;
};

// Each case gets a new connection because the expected close ends it. The reply is read first,
// then the end of the stream is checked. A missing reply returns from this helper alone, skipping
// the remaining cases but not the rest of the calling test.
void expect_status_then_close(std::uint16_t port, const std::vector<ClosingCase>& cases) {
  for (const ClosingCase& c : cases) {
    RawConnection conn(port);
    conn.send(c.request);
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->status, c.status) << c.label;
    EXPECT_TRUE(conn.closed_by_peer()) << c.label;
  }
}

// The marker lets a missing header be compared like an ordinary value, and keeps it distinct from
// a header that is present but empty.
std::string header_or(const RawReply& r, std::string_view name) {
  const std::string* v = r.find(name);
  return v ? *v : "<absent>";
}

TEST(GatewayLifecycle, PortInUseFailsWithTheSystemText) {
  asio::io_context io;
  // This constructor binds and also listens. On Linux a listening socket blocks a second bind to
  // the same address and port even with address reuse set, so the holder has to outlive the start
  // attempt below.
  asio::ip::tcp::acceptor holder(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::uint16_t port = holder.local_endpoint().port();
  auto store = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", base_config(port));
  auto started = start_gateway_server(store);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Address already in use");
}

TEST(GatewayLifecycle, InvalidSettingsFreeThePort) {
  const std::uint16_t port = free_port();
  config::AppConfig c = base_config(port);
  // Zero lies outside the accepted timeout range, so the start fails for its settings although the
  // port itself is available.
  c.gateway.connect_timeout_seconds = 0;
  auto store = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", c);
  auto started = start_gateway_server(store);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "Timeout settings are out of range");
  asio::io_context io;
  // Opened and bound step by step, so that a bind failure lands in the error code and is reported
  // as a failed expectation instead of an exception. A listener left behind by the failed start
  // would make this bind fail.
  asio::ip::tcp::acceptor again(io);
  boost::system::error_code ec;
  again.open(asio::ip::tcp::v4());
  again.bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(GatewayLifecycle, StopWithoutServerStillRestores) {
  RuntimeState runtime;
  config::ConfigStore store("/nonexistent/velmora.db", base_config(4242));
  std::optional<std::uint16_t> restored;
  // With no server there is no bound port to report, so the callback must receive the configured
  // one, 4242. The optional stays empty if the callback never runs, and then the comparison below
  // fails.
  Status s = stop_gateway_server(runtime, store, [&](std::uint16_t port) {
    restored = port;
    return ok_status();
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(restored, 4242);
}

TEST(GatewayLifecycle, FailedRestoreLeavesTheServerAnswering) {
  Gateway gw;
  // The error from the callback must come back word for word, and the server must not have been
  // torn down before the callback was asked. The health request shows that it still answers.
  Status s = gw.stop([](std::uint16_t) { return Status(Error("Cannot restore Vorrik; gateway remains running")); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Cannot restore Vorrik; gateway remains running");
  auto reply = round_trip(gw.port, get_request(gw.port, "/health"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  // The second stop carries no restore callback, so nothing holds it back. It empties the
  // runtime's server, and a later request gets no reply at all.
  EXPECT_TRUE(gw.stop().ok());
  EXPECT_FALSE(gw.runtime.server.has_value());
  EXPECT_FALSE(round_trip(gw.port, get_request(gw.port, "/health")).has_value());
}

TEST(GatewayLifecycle, StopClosesIdleKeepAliveConnectionsAtOnce) {
  Gateway gw;
  RawConnection c(gw.port);
  c.send(get_request(gw.port, "/health"));
  ASSERT_TRUE(c.read_reply());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(gw.stop().ok());
  // The stop may take up to its default 5 s for open replies. Finishing within one second shows
  // that an idle kept-alive connection is closed rather than waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(c.closed_by_peer());
}

TEST(GatewayLifecycle, StopWithAStreamOpenReturnsWithinTheBound) {
  GatewayOptions options;
  // Replaces the forwarding step, so the POST gets a stream that never ends by itself and no
  // upstream is contacted.
  options.forward = [](const http::Headers&, const nlohmann::json&, const GatewayState&, const std::string&,
                       RecordHandle record) -> asio::awaitable<Response> {
    record->update([](RecordState& s) { s.usage.event_stream = true; });
    Response r;
    r.headers.push_back({"content-type", "text/event-stream"});
    r.body = std::make_unique<HangingBody>();
    co_return r;
  };
  Gateway gw(std::move(options));
  RawConnection c(gw.port);
  c.send(post_request(gw.port, "/v1/chat/completions", R"({"model":"m","stream":true})"));
  // Head and first chunk arrive; the stream then stays open.
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  // The body would hang for an hour, so the stop must use its whole 300 ms before it cancels the
  // stream. The lower limit below shows that it waited, the upper one that it did not wait for the
  // body.
  EXPECT_TRUE(gw.stop({}, 300ms).ok());
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 2s);
  // Nothing has been read from this connection so far. The bytes sent before the cancellation are
  // still waiting in the socket, so the head and the first chunk can be checked after the server
  // is gone.
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "data: first\n\n");
  EXPECT_FALSE(reply->complete) << "a cancelled stream has no last chunk";
  // The cancelled request must still leave a log row, with a status of its own. Waiting for the
  // row avoids depending on how its delivery is timed against the end of the stop.
  ASSERT_TRUE(gw.sink->wait_for_logs(1));
  EXPECT_EQ(gw.sink->logs()[0].status, "cancelled");
}

// The descriptor of the listening socket bound to `port` in this process.
int listening_fd(std::uint16_t port) {
  // Walks the process's own descriptor table through procfs. The result is still owned by the
  // server, so a caller may act on the socket but must not close it. Without a match the result is
  // -1.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    // A name that is not a number leaves fd at -1, and getsockname then fails and the entry is
    // skipped. Files, pipes and other non-sockets drop out at the same call.
    std::from_chars(name.data(), name.data() + name.size(), fd);
    sockaddr_in addr{};
    socklen_t length = sizeof addr;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0 || addr.sin_family != AF_INET) continue;
    // Accepted connections share the listener's local port, so the port alone cannot tell them
    // apart. SO_ACCEPTCONN is nonzero just for a socket that is listening.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || listening == 0) continue;
    if (ntohs(addr.sin_port) == port) return fd;
  }
  return -1;
}

// Run in a child whose open-file limit is low: the descriptor table fills
// right after a start, with a client waiting in the listen queue, then empties.
// Empty when the server served on and still counts as running.
std::string serve_through_descriptor_exhaustion() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Only the soft limit is lowered; the hard limit keeps the value read above. A small table lets
  // the loop below fill it quickly.
  limit.rlim_cur = 256;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return "could not lower the open-file limit";
  Gateway gw;
  if (gw.port == 0) return "the gateway did not start";
  std::vector<int> filler;
  // The server is already up, so its own descriptors are in place before the rest are taken. The
  // loop ends at the first open that fails.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  // EMFILE says that this process has reached its own limit. Any other error would mean that open
  // failed for a different reason and the situation under test was never set up.
  if (errno != EMFILE || filler.empty()) return "the descriptor table did not fill";
  ::close(filler.back());
  filler.pop_back();
  // The kernel completes the handshake in the listen queue, so connecting succeeds before the
  // server accepts. The client socket takes the last free slot, which leaves the server's accept
  // with none.
  RawConnection waiting(gw.port);  // the one free descriptor
  if (!waiting.connected()) return "could not connect";
  std::this_thread::sleep_for(300ms);  // the server meets the full table meanwhile
  // Freeing the table is what lets the server accept the queued client. The request goes out only
  // afterwards, so its reply shows that the connection survived the wait.
  for (int fd : filler) ::close(fd);
  waiting.send(get_request(gw.port, "/health"));
  auto queued = waiting.read_reply();
  if (!queued || queued->status != 200) return "the connection that waited through the exhaustion was not served";
  auto fresh = round_trip(gw.port, get_request(gw.port, "/health"));
  if (!fresh || fresh->status != 200) return "a new connection was not served";
  // The lock is declared after the gateway and is therefore released before the gateway's
  // destructor runs its stop. The return statement below is evaluated while it is still held.
  std::lock_guard lock(gw.runtime.mu);
  if (!gateway_status(gw.runtime.server, gw.port).running) return "the gateway no longer counts as running";
  return {};
}

TEST(GatewayLifecycle, DescriptorExhaustionRightAfterStartIsWaitedOut) {
  // A child of its own (the limit is per process), started afresh: no threads of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the verdict, 0 for an empty failure text and 1 otherwise, and
  // the text goes to stderr so that it appears in the failure report. Leaving through _Exit skips
  // exit handlers and static destructors in the child.
  EXPECT_EXIT(
      {
        const std::string failure = serve_through_descriptor_exhaustion();
        std::fprintf(stderr, "%s\n", failure.c_str());
        std::_Exit(failure.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(GatewayLifecycle, AFailedListenerEndsServingAndFreesThePort) {
  // A promise cannot be copied, but std::function needs a copyable callable, so the callback holds
  // it through a shared pointer. A promise accepts one value, so the callback counts on being
  // called once.
  auto told = std::make_shared<std::promise<std::string>>();
  GatewayOptions options;
  options.serving_failed = [told](const std::string& text) { told->set_value(text); };
  Gateway gw(std::move(options));
  const int fd = listening_fd(gw.port);
  ASSERT_GE(fd, 0);
  // On Linux, shutting down a listening socket makes accept fail while the descriptor stays open.
  // The server therefore meets a lasting error without another thread closing a descriptor it
  // owns.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);  // the next accept fails for good
  std::future<std::string> text = told->get_future();
  ASSERT_EQ(text.wait_for(5s), std::future_status::ready) << "the failure was not reported";
  EXPECT_TRUE(text.get().starts_with("Velmora proxy stopped: ")) << text.get();
  {
    // The block releases the mutex before the second gateway starts and before the first one's
    // destructor stops it. The status is read after the serving task has ended, so the check does
    // not race with the shutdown.
    std::lock_guard lock(gw.runtime.mu);
    ASSERT_TRUE(gw.runtime.server->task.wait_for(5s));
    EXPECT_FALSE(gateway_status(gw.runtime.server, gw.port).running);
  }
  // The port is free: a new start binds it and serves.
  Gateway again({}, base_config(gw.port));
  // The first gateway has not been stopped at this point and still holds its handle. Binding the
  // same port therefore shows that the failure itself released it.
  ASSERT_EQ(again.port, gw.port);
  auto health = round_trip(again.port, get_request(again.port, "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(GatewayLifecycle, DiscardedHandleStopsAccepting) {
  auto store = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", base_config());
  std::uint16_t port = 0;
  {
    // The started handle is never moved into a runtime. It dies at the end of this block, and no
    // stop function is called for it.
    auto started = start_gateway_server(store, GatewayOptions{});
    ASSERT_TRUE(started.ok());
    port = started->bound_port;
    ASSERT_TRUE(round_trip(port, get_request(port, "/health")));
  }
  bool refused = false;
  // Closing need not be complete when the handle's destructor returns, so the loop polls. Fifty
  // tries with 20 ms between them allow about one second for connections to be refused.
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = !RawConnection(port).connected();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

TEST(GatewayHttp, HealthBytesAndHead) {
  Gateway gw;
  auto reply = round_trip(gw.port, get_request(gw.port, "/health"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(header_or(*reply, "content-type"), "application/json");
  // The whole body is compared byte for byte, so key order and spacing count. The count of 1 is
  // the single model of the base configuration, and the version comes from the program, so a
  // version change needs no edit here.
  EXPECT_EQ(reply->body, R"({"models":1,"service":"velmora-local-router","status":"ok","version":")" +
                             std::string(app_version()) + R"("})");
  EXPECT_TRUE(reply->complete);
  // A health reply carries no request id, unlike the POST replies whose id matches a log row.
  EXPECT_EQ(header_or(*reply, "x-velmora-request-id"), "<absent>");

  RawConnection c(gw.port);
  c.send("HEAD /health HTTP/1.1\r\nHost: localhost:" + std::to_string(gw.port) + "\r\n\r\n");
  // A HEAD reply may announce a length without sending a body. The reader has to be told, or it
  // would wait for bytes that never come.
  auto head = c.read_reply(/*head_only=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The connection stays usable: no stray body bytes precede the next reply.
  c.send(get_request(gw.port, "/v1/models"));
  auto models = c.read_reply();
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_EQ(nlohmann::json::parse(models->body)["data"].size(), 1u);
}

TEST(GatewayHttp, NotFoundMethodNotAllowedAndQueryStrings) {
  Gateway gw;
  struct Case {
    const char* label;
    std::string request;
    int status;
  };
  // Matching uses the raw path with the query string cut off. An encoded slash or dot segments
  // therefore give 404, although decoding or resolving them would lead towards a real route.
  const std::vector<Case> cases = {
      {"unknown path", get_request(gw.port, "/nope"), 404},
      {"POST on /health", post_request(gw.port, "/health", ""), 405},
      {"GET on a POST route", get_request(gw.port, "/v1/chat/completions"), 405},
      {"query string keeps the route", get_request(gw.port, "/v1/models?beta=true"), 200},
      {"percent-encoded path is not normalised", get_request(gw.port, "/v1%2Fmodels"), 404},
      {"dot segments are not normalised", get_request(gw.port, "/v1/x/../models"), 404},
  };
  for (const Case& c : cases) {
    auto reply = round_trip(gw.port, c.request);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->status, c.status) << c.label;
    // Unknown paths and wrong methods are answered with a bare status, and still carry the vary
    // header checked below.
    if (c.status != 200) {
      EXPECT_EQ(reply->body, "") << c.label;
    }
    EXPECT_EQ(header_or(*reply, "vary"), "origin, access-control-request-method, access-control-request-headers")
        << c.label;
  }
  // No forwarder is configured, so 503 is what a routed POST gets. A path that failed to match
  // because of its query string would have given 404 instead.
  auto posted = round_trip(gw.port, post_request(gw.port, "/v1/messages?beta=true", R"({"model":"m"})"));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 503) << "the POST route matched despite its query string";
}

TEST(GatewayHttp, CorsTable) {
  Gateway gw;
  struct Case {
    const char* label;
    std::string request;
    int status;
    std::string allow_origin;
  };
  const std::string p = std::to_string(gw.port);
  const std::vector<Case> cases = {
      {"preflight from http://localhost",
       "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + p +
           "\r\nOrigin: http://localhost\r\nAccess-Control-Request-Method: POST\r\n"
           "Access-Control-Request-Headers: x-velmora-agent\r\n\r\n",
       200, "http://localhost"},
      {"preflight from localhost with a port",
       "OPTIONS /health HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:5173\r\n\r\n", 200,
       "<absent>"},
      {"preflight on an unknown path", "OPTIONS /nope HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200, "<absent>"},
      {"GET with an allowed origin", get_request(gw.port, "/health", "Origin: http://localhost\r\n"), 200,
       "http://localhost"},
      {"GET with a foreign origin", get_request(gw.port, "/health", "Origin: https://evil.example\r\n"), 200,
       "<absent>"},
      {"404 carries CORS too", get_request(gw.port, "/nope", "Origin: http://localhost\r\n"), 404, "http://localhost"},
      {"405 with an allowed origin", get_request(gw.port, "/v1/messages", "Origin: http://localhost\r\n"), 405,
       "http://localhost"},
      {"POST with an allowed origin",
       post_request(gw.port, "/v1/messages", R"({"model":"m"})",
                    "content-type: application/json\r\nOrigin: http://localhost\r\n"),
       503, "http://localhost"},
  };
  for (const Case& c : cases) {
    auto reply = round_trip(gw.port, c.request);
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->status, c.status) << c.label;
    // A browser reads a repeated allow-origin as one value matching no origin.
    std::map<std::string, int> seen;
    for (const http::Header& h : reply->headers) {
      std::string name = h.name;
      // Header names ignore case, so they are folded before counting; otherwise two spellings of
      // one name would pass as different headers. The cast keeps tolower away from negative
      // values, for which it is undefined.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_EQ(++seen[name], 1) << c.label << ": header " << name << " sent more than once";
    }
    EXPECT_EQ(header_or(*reply, "access-control-allow-origin"), c.allow_origin) << c.label;
    EXPECT_EQ(header_or(*reply, "vary"), "origin, access-control-request-method, access-control-request-headers")
        << c.label;
    if (c.request.starts_with("OPTIONS")) {
      // The allowed headers are a fixed list. The first preflight asks for x-velmora-agent and
      // still gets these three names back.
      EXPECT_EQ(header_or(*reply, "access-control-allow-headers"), "authorization,content-type,accept") << c.label;
      EXPECT_EQ(header_or(*reply, "access-control-allow-methods"), "GET,POST") << c.label;
      EXPECT_EQ(reply->body, "") << c.label;
    }
  }
}

TEST(GatewayHttp, PausedRepliesAndTheConnectionStaysInStep) {
  Gateway gw;
  gw.pause(true);
  const std::string paused_body =
      "{\"error\":{\"code\":\"gateway_paused\",\"message\":\"Velmora 网关已暂停，请在 Velmora "
      "中恢复服务后重试。Gateway paused; resume Velmora before sending another request.\","
      "\"type\":\"not_found_error\"}}";
  // The unread body is itself a request: answering it would desync the connection.
  const std::string smuggled = get_request(gw.port, "/health");
  RawConnection c(gw.port);
  // The POST body is a complete GET for a path that is answered even while paused. If the server
  // left the body unread and kept the connection open, a 200 would follow the 404.
  c.send(post_request(gw.port, "/v1/chat/completions", smuggled));
  auto first = c.read_reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 404);
  EXPECT_EQ(header_or(*first, "x-should-retry"), "false");
  EXPECT_EQ(header_or(*first, "content-type"), "application/json");
  EXPECT_EQ(first->body, paused_body);
  EXPECT_EQ(header_or(*first, "x-velmora-request-id"), "<absent>");
  EXPECT_FALSE(c.read_reply().has_value()) << "the body must not be read as a second request";

  // A large body the server never reads: the reply still reaches the client.
  {
    RawConnection big(gw.port);
    const std::string request = post_request(gw.port, "/v1/messages", std::string(8 << 20, ' '));
    // Eight MiB is far more than the socket buffers are expected to hold, so the send can block
    // while the server reads nothing. It runs on its own thread so that this one can take the
    // reply meanwhile.
    std::thread sender([&] { big.send(request); });
    auto reply = big.read_reply();
    // Joined before the assertion, because a failed ASSERT returns at once and destroying a
    // joinable thread ends the whole process.
    sender.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, paused_body);
    EXPECT_TRUE(big.closed_by_peer());
  }

  // Without a body the connection is kept, and a second request is answered normally.
  RawConnection k(gw.port);
  // The path has no route, yet the paused text comes back, so for a POST the pause is decided
  // before routing. GET /health below is answered normally during the pause.
  k.send(post_request(gw.port, "/no/route", ""));
  auto unrouted = k.read_reply();
  ASSERT_TRUE(unrouted);
  EXPECT_EQ(unrouted->status, 404);
  EXPECT_EQ(unrouted->body, paused_body);
  k.send(get_request(gw.port, "/health"));
  auto health = k.read_reply();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  auto preflight = round_trip(gw.port, "OPTIONS /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw.port) +
                                           "\r\nOrigin: http://localhost\r\n\r\n");
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200) << "OPTIONS is a preflight even while paused";
  EXPECT_TRUE(gw.sink->logs().empty()) << "paused replies write no log";

  gw.pause(false);
  // The same request as during the pause has the same status but now an empty body. The body is
  // what tells a paused 404 from an ordinary one.
  auto unpaused = round_trip(gw.port, post_request(gw.port, "/no/route", ""));
  ASSERT_TRUE(unpaused);
  EXPECT_EQ(unpaused->status, 404);
  EXPECT_EQ(unpaused->body, "");
}

// A chunked JSON POST whose last chunk carries `trailers` (lines ending in CRLF).
std::string chunked_with_trailers(std::uint16_t port, const std::string& trailers) {
  // The body is one chunk of two bytes, "{}", followed by the zero-size chunk, the trailer lines
  // and a blank line. Each trailer line must bring its own CRLF, or the final one here would end
  // the last field and the message would stay unfinished.
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" + trailers + "\r\n";
}

// `count` trailer lines of 70 bytes each.
std::string many_trailer_fields(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Counting from 100000 keeps the names distinct and equally long. "x-100000: " takes 10
    // characters, 58 fill characters bring it to 68, and CRLF makes 70.
    std::string line = "x-" + std::to_string(100000 + i) + ": ";
    line.append(68 - line.size(), 'v');
    out += line + "\r\n";
  }
  return out;
}

TEST(GatewayHttp, RejectedBodiesAreLoggedWithTheirIds) {
  Gateway gw;
  // The zero byte is appended as a character, so the string keeps it along with the text behind
  // it. Inside a plain C literal it would have ended the copied text.
  const std::string kNulTailedBody =
      std::string(R"({"model":"mock/mock-model","messages":[{"role":"user","content":"hi"}]})") + '\0' + "{garbage";
  // The valid JSON is 71 bytes long, so the zero byte sits at column 72. The parser must name it
  // as the unexpected input there instead of stopping quietly at the end of the object.
  const std::string kNulRefusal =
      "Failed to parse the request body as JSON: [json.exception.parse_error.101] parse error at line 1, column 72: "
      "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";
  // The connection closes in the cases where the body was not read to its end. Bad JSON that was
  // read completely leaves the connection usable; for those cases the flag is false and the loop
  // makes no check on closing.
  struct Case {
    const char* label;
    std::string request;
    int status;
    std::string body_prefix;
    bool connection_closed;
  };
  // The length 33554433 is 32 MiB plus one, and a single body byte is sent, so the refusal has to
  // come from the announced length. A thousand trailer lines of 70 bytes make 70,000 bytes, which
  // is too much although each line is short.
  const std::vector<Case> cases = {
      {"no content type", post_request(gw.port, "/v1/chat/completions", "{}", ""), 415,
       "Expected request with `Content-Type: application/json`", true},
      {"malformed JSON", post_request(gw.port, "/v1/responses", "{\"a\":"), 400,
       "Failed to parse the request body as JSON: ", false},
      {"too deep", post_request(gw.port, "/v1/messages", std::string(5000, '[') + std::string(5000, ']')), 400,
       "Failed to parse the request body as JSON: JSON nesting is deeper than 128 levels", false},
      // A NUL ends no JSON text: what follows one is not ignored.
      {"NUL after a chat body", post_request(gw.port, "/v1/chat/completions", kNulTailedBody), 400, kNulRefusal, false},
      {"NUL after a responses body", post_request(gw.port, "/v1/responses", kNulTailedBody), 400, kNulRefusal, false},
      {"NUL after a messages body", post_request(gw.port, "/v1/messages", kNulTailedBody), 400, kNulRefusal, false},
      {"over 32 MiB",
       "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw.port) +
           "\r\ncontent-type: application/json\r\ncontent-length: 33554433\r\n\r\n{",
       413, "Failed to buffer the request body: ", true},
      {"100 KB trailer field", chunked_with_trailers(gw.port, "x-t: " + std::string(100'000, 'a') + "\r\n"), 400,
       "Failed to buffer the request body: ", true},
      {"70 KB of short trailer fields", chunked_with_trailers(gw.port, many_trailer_fields(1000)), 400,
       "Failed to buffer the request body: ", true},
  };
  std::size_t logged = 0;
  for (const Case& c : cases) {
    RawConnection conn(gw.port);
    conn.send(c.request);
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply) << c.label;
    EXPECT_EQ(reply->status, c.status) << c.label;
    EXPECT_TRUE(reply->body.starts_with(c.body_prefix)) << c.label << ": " << reply->body;
    const std::string id = header_or(*reply, "x-velmora-request-id");
    // Each case adds one row, so the expected total grows by one per pass. Waiting for that total
    // first makes the last row belong to the current case.
    ASSERT_TRUE(gw.sink->wait_for_logs(++logged)) << c.label;
    const config::RequestLog log = gw.sink->logs().back();
    EXPECT_EQ(log.id, id) << c.label;
    EXPECT_EQ(log.status_code, c.status) << c.label;
    EXPECT_EQ(log.status, "error") << c.label;
    // The log keeps one fixed text for all of these refusals, while the client's reply names the
    // particular cause. The request id links the two.
    EXPECT_EQ(log.error, "Invalid JSON request body or content type") << c.label;
    if (c.connection_closed) {
      EXPECT_TRUE(conn.closed_by_peer()) << c.label;
    }
  }
}

TEST(GatewayHttp, TrailersWithinTheBoundAreRead) {
  Gateway gw;
  // 60 KB of trailer fields: the body reaches the handler (no pipeline: 503).
  auto reply = round_trip(gw.port, chunked_with_trailers(gw.port, many_trailer_fields(857)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503) << reply->body;
}

TEST(GatewayHttp, UnreadBodiesCloseTheConnection) {
  Gateway gw;
  const std::string p = std::to_string(gw.port);
  // The chunk size 2000001 is hexadecimal for 33,554,433, one byte over 32 MiB, and just two bytes
  // follow it. The server must answer from the size line, because waiting for the chunk would
  // never end.
  expect_status_then_close(
      gw.port, {
                   {"405 with a body", post_request(gw.port, "/health", "x"), 405},
                   {"404 with a body", post_request(gw.port, "/nope", "{}"), 404},
                   // Refused at the chunk's size line, before its bytes are read.
                   {"chunked body over 32 MiB",
                    "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                        "\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n2000001\r\n{}",
                    413},
               });
  // A body-less 404 keeps the connection.
  RawConnection keep(gw.port);
  // The same 404 as in the table above, but with no body left unread. The next request on this
  // connection must then get its own reply.
  keep.send(get_request(gw.port, "/nope"));
  ASSERT_TRUE(keep.read_reply());
  keep.send(get_request(gw.port, "/health"));
  auto again = keep.read_reply();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST(GatewayHttp, ExpectContinue) {
  Gateway gw;
  RawConnection c(gw.port);
  const std::string body = R"({"model":"m"})";
  // Only the head is sent, and the body is held back until the interim reply arrives. A server
  // that waited for the body without sending 100 would leave both sides waiting.
  c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw.port) +
         "\r\ncontent-type: application/json\r\nExpect: 100-continue\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  auto interim = c.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send(body);
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body,
            R"({"error":{"code":503,"message":"Gateway pipeline is not available","type":"velmora_proxy_error"}})");
  ASSERT_TRUE(gw.sink->wait_for_logs(1));
  // The body was read and parsed before the missing pipeline was noticed, so the log row knows the
  // requested model although the answer is 503.
  EXPECT_EQ(gw.sink->logs()[0].requested_model, "m");
  EXPECT_EQ(gw.sink->logs()[0].id, header_or(*reply, "x-velmora-request-id"));
}

TEST(GatewayHttp, UnsafeRequestsAreRefused) {
  Gateway gw;
  const std::string p = std::to_string(gw.port);
  // The Host must name the local machine with the gateway's actual port, so "localhost" alone
  // gives 403, and so does a second Host line after a valid one. Heads that break the line or
  // character rules give 400. All of these close the connection.
  expect_status_then_close(
      gw.port,
      {
          {"foreign host", "GET /health HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 403},
          {"host without port", "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n", 403},
          {"other port", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", 403},
          {"no host", "GET /health HTTP/1.1\r\n\r\n", 403},
          {"a second host", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n\r\n", 403},
          {"control byte in a value", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-A: a\x01z\r\n\r\n", 400},
          {"bare CR in a value", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nX-A: a\rb\r\n\r\n", 400},
          {"bare LF line end", "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\nX-A: b\r\n\r\n", 400},
      });
  auto posted = round_trip(gw.port, "POST /v1/messages HTTP/1.1\r\nHost: attacker.example:" + p +
                                        "\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 403);
  // Checked after all the refusals above, including a POST to a real route, so no row may come
  // from any of them.
  EXPECT_TRUE(gw.sink->logs().empty()) << "a refused host opens no record";
}

TEST(GatewayHttp, StreamedReplyIsLoggedBeforeItsLastChunk) {
  GatewayOptions options;
  options.forward = [](const http::Headers&, const nlohmann::json& body, const GatewayState&,
                       const std::string& endpoint, RecordHandle) -> asio::awaitable<Response> {
    Response r;
    r.headers.push_back({"content-type", "text/event-stream"});
    // The forwarder supplies its own request id. The reply must carry the id of the log row
    // instead, which is compared below.
    r.headers.push_back({"x-velmora-request-id", "upstream-supplied"});
    // The middle chunk is empty. Written out literally in chunked coding it would be the zero-size
    // chunk that ends the body, and the third piece would be lost. The expected body therefore
    // holds both outer pieces.
    r.body = std::make_unique<ChunkBody>(
        std::vector<std::string>{"data: " + body.dump() + "\n\n", "", "data: " + endpoint + "\n\n"});
    co_return r;
  };
  // The sink reports rows stored 100 ms late: the last chunk must wait for it.
  Gateway gw(std::move(options), base_config(), 100ms);
  RawConnection c(gw.port);
  c.send(post_request(gw.port, "/v1/responses", R"({"model":"m"})"));
  auto reply = c.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->complete);
  EXPECT_TRUE(reply->chunked);
  EXPECT_EQ(reply->body, "data: {\"model\":\"m\"}\n\ndata: responses\n\n");
  // Read without waiting, because the reply's last chunk is itself the signal. With the sink 100
  // ms late, a server that finished the reply first would still show zero completions here.
  EXPECT_GE(gw.sink->completions_run(), 1u) << "the reply ended before its row was stored";
  ASSERT_EQ(gw.sink->logs().size(), 1u);
  EXPECT_EQ(header_or(*reply, "x-velmora-request-id"), gw.sink->logs()[0].id);
  EXPECT_EQ(gw.sink->logs()[0].endpoint, "responses");
  // Keep-alive: the same connection serves the next request.
  c.send(get_request(gw.port, "/health"));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

// A kept-alive connection reuses what held its last request's head and body:
// each request must still see only its own headers and bytes.
TEST(GatewayHttp, EachRequestOfAConnectionSeesOnlyItsOwnHeadAndBody) {
  GatewayOptions options;
  options.forward = [](const http::Headers& headers, const nlohmann::json& body, const GatewayState&,
                       const std::string& endpoint, RecordHandle) -> asio::awaitable<Response> {
    // The reply echoes what the forwarder received: endpoint, number of headers, the probe value
    // and the parsed body. Anything left over from the previous request changes at least one of
    // these.
    const std::string* probe = http::find_header(headers, "x-probe");
    co_return json_response(
        200, endpoint + " " + std::to_string(headers.size()) + " " + (probe ? *probe : "<none>") + " " + body.dump());
  };
  Gateway gw(std::move(options));
  // The object is written compactly with its keys in sorted order, which is how dump prints it, so
  // the echo can be compared with the sent text directly.
  const std::string long_body = R"({"model":"m","pad":")" + std::string(3000, 'x') + "\"}";
  const std::string json_type = "content-type: application/json\r\n";
  struct Step {
    const char* label;
    std::string request;
    std::string body;
    std::string allow_origin;
  };
  // The order matters: the longest request comes first, so remains in a reused buffer would show
  // in the shorter ones. It sends 6 headers, its 4 given ones plus 2 from the helper; the next has
  // 3. In the last step, chunks of 5 and 2 bytes join to {"a":1}.
  const std::vector<Step> steps = {
      {"many headers, a long body",
       post_request(gw.port, "/v1/responses", long_body,
                    json_type + "Origin: http://localhost\r\nX-Probe: a value longer than a short string\r\n"
                                "User-Agent: test/1.0 with some length to it\r\n"),
       "responses 6 a value longer than a short string " + long_body, "http://localhost"},
      {"fewer headers, a shorter body", post_request(gw.port, "/v1/chat/completions", R"({"model":"m"})", json_type),
       R"(chat/completions 3 <none> {"model":"m"})", "<absent>"},
      {"a chunked body after a whole one",
       "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(gw.port) + "\r\n" + json_type +
           "X-Probe: p\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\n",
       R"(messages 4 p {"a":1})", "<absent>"},
  };
  // All steps and the final health request share this one connection; a new connection per step
  // would not exercise the reuse.
  RawConnection c(gw.port);
  for (const Step& step : steps) {
    c.send(step.request);
    auto reply = c.read_reply();
    ASSERT_TRUE(reply) << step.label;
    EXPECT_EQ(reply->status, 200) << step.label;
    EXPECT_EQ(reply->body, step.body) << step.label;
    EXPECT_EQ(header_or(*reply, "access-control-allow-origin"), step.allow_origin) << step.label;
  }
  c.send(get_request(gw.port, "/health"));
  auto health = c.read_reply();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(GatewayHttp, ThrowingForwarderIsContained) {
  GatewayOptions options;
  options.forward = [](const http::Headers&, const nlohmann::json&, const GatewayState&, const std::string&,
                       RecordHandle) -> asio::awaitable<Response> {
    throw std::runtime_error("boom");
    // Never reached, but its co_return makes the lambda a coroutine. Without it the exception
    // would leave the plain call, whereas now it is thrown inside the coroutine and surfaces when
    // the result is awaited.
    co_return Response{};
  };
  Gateway gw(std::move(options));
  auto reply = round_trip(gw.port, post_request(gw.port, "/v1/chat/completions", "{}"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  // The request is logged even though its forwarder threw, and the health request that follows
  // shows that the server goes on serving.
  ASSERT_TRUE(gw.sink->wait_for_logs(1));
  EXPECT_EQ(gw.sink->logs()[0].status_code, 500);
  auto health = round_trip(gw.port, get_request(gw.port, "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST(GatewayHttp, ConnectionBoundClosesIdleConnectionsFirst) {
  GatewayOptions options;
  options.max_connections = 3;
  // A POST keeps its connection busy for a while.
  options.forward = [](const http::Headers&, const nlohmann::json&, const GatewayState&, const std::string&,
                       RecordHandle) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1500ms);
    // With as_tuple a cancelled wait comes back as a value and does not throw. The result is
    // ignored, and the reply is sent either way.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return json_response(200, "{}");
  };
  Gateway gw(std::move(options));

  // Three kept-alive connections, each idle after one request.
  std::vector<std::unique_ptr<RawConnection>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<RawConnection>(gw.port));
    kept.back()->send(get_request(gw.port, "/health"));
    auto reply = kept.back()->read_reply();
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->status, 200);
    std::this_thread::sleep_for(20ms);  // distinct idle times: the first is the longest idle
  }
  // At the bound a newcomer is served; the longest-idle connection makes room.
  kept.push_back(std::make_unique<RawConnection>(gw.port));
  kept.back()->send(get_request(gw.port, "/health"));
  auto admitted = kept.back()->read_reply();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->status, 200);
  EXPECT_TRUE(kept[0]->closed_by_peer(2s)) << "the longest-idle connection was not closed";
  // Drops the client end of the closed connection, so the list again holds the three connections
  // that are open at the server.
  kept.erase(kept.begin());

  // With every connection busy, a newcomer is refused and nobody is closed.
  for (auto& c : kept) c->send(post_request(gw.port, "/v1/chat/completions", R"({"model":"m"})"));
  // Gives the server time to take up all three requests, which stay busy for 1500 ms. About 1.2 s
  // remain in which the newcomer has to be turned away.
  std::this_thread::sleep_for(300ms);
  RawConnection refused(gw.port);  // answered at once, before it sends anything
  auto busy = refused.read_reply();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_TRUE(refused.closed_by_peer(2s));
  // Each busy connection must still deliver its own 200, which shows that room was not made at its
  // expense.
  for (auto& c : kept) {
    auto reply = c->read_reply();
    ASSERT_TRUE(reply) << "a busy connection was closed for the newcomer";
    EXPECT_EQ(reply->status, 200);
  }
}

TEST(GatewayHttp, AConnectionWithoutACompleteHeadIsClosedAfterTenSeconds) {
  using Clock = std::chrono::steady_clock;
  Gateway gw;
  // Each case runs on its own thread, so the whole table takes one timeout.
  // `from` is when the 10 s begin: the connection, or a kept-alive head's first byte.
  struct Outcome {
    bool closed = false;
    Clock::duration after{};
  };
  // Sends one byte of an unfinished header line every 500 ms until the server
  // closes: a deadline reset by each byte would never close it.
  auto trickle_until_closed = [](RawConnection& c, Clock::time_point from) {
    Outcome out;
    c.send("GET /health HTTP/1.1\r\nX-Slow: ");
    while (Clock::now() - from < 15s) {
      if (c.closed_by_peer(500ms)) {
        out.closed = true;
        out.after = Clock::now() - from;
        return out;
      }
      c.send("a");
    }
    return out;
  };
  struct Case {
    const char* label;
    std::function<Outcome()> run;
  };
  const std::uint16_t port = gw.port;
  const std::vector<Case> cases = {
      {"sends nothing",
       [port] {
         RawConnection c(port, 20s);
         // The clock is read after connecting, so the measured time can fall slightly short of the
         // server's own 10 s. The lower limit of 9800 ms below leaves room for that.
         const auto from = Clock::now();
         Outcome out;
         out.closed = c.closed_by_peer(15s);
         out.after = Clock::now() - from;
         return out;
       }},
      {"trickles an unfinished head",
       [port, trickle_until_closed] {
         RawConnection c(port, 20s);
         return trickle_until_closed(c, Clock::now());
       }},
      {"kept alive, then trickles its next head",
       [port, trickle_until_closed] {
         RawConnection c(port, 20s);
         c.send(get_request(port, "/health"));
         auto reply = c.read_reply();
         // An outcome that is not closed makes the check below fail, so a missing health reply
         // cannot pass for a timeout.
         if (!reply || reply->status != 200) return Outcome{};
         // Idle between requests is not head time.
         if (c.closed_by_peer(2s)) return Outcome{true, {}};
         // The clock starts after two idle seconds. Had that idle time counted, the close would
         // come about 8 s from here and miss the lower limit of 9800 ms.
         return trickle_until_closed(c, Clock::now());
       }},
  };
  std::vector<std::future<Outcome>> outcomes;
  // The async policy forces real threads. The default policy may defer the work until get is
  // called, and the cases would then run one after another.
  for (const Case& c : cases) outcomes.push_back(std::async(std::launch::async, c.run));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const Outcome out = outcomes[i].get();
    ASSERT_TRUE(out.closed) << "still open after 15 s";
    EXPECT_GE(out.after, 9800ms) << "closed before its 10 s";
    // Leaves 2.5 s for scheduling and for the 500 ms steps of the trickling cases, and stays below
    // the 15 s at which a case gives up.
    EXPECT_LT(out.after, 12500ms);
  }
  // The server still serves.
  auto health = round_trip(gw.port, get_request(gw.port, "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

}  // namespace
}  // namespace velmora::gateway
