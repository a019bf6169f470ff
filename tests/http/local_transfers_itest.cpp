// Transfers run by the local engine of the I/O thread that awaits them: the
// work stays on that thread, each thread keeps its own pool, and cancellation,
// curl's timer, backpressure, the drain and the context's end all happen there.

#include "http/local_transfers.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "http/http_client.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::head;
using test_support::MockUpstream;
using test_support::Step;
using Clock = std::chrono::steady_clock;

std::shared_ptr<HttpClient> make_client(std::size_t high_water = 256 * 1024) {
  ClientOptions o;
  o.proxy_mode = ProxyMode::direct;
  o.connect_timeout = 2s;
  o.body_high_water_bytes = high_water;
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

Request get(std::string url, std::optional<std::chrono::milliseconds> total = std::nullopt) {
  Request r;
  r.url = std::move(url);
  r.total_timeout = total;
  return r;
}

// One gateway-style I/O thread: an io_context with a local engine, run by one thread.
class IoThread {
 public:
  IoThread() {
    enable_local_transfers(io_);
    guard_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
  }
  ~IoThread() { stop(); }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future);
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    std::future<T> f = spawn(std::move(work));
    if (f.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "the I/O thread's work did not end";
      std::abort();  // the frame would outlive this test's objects
    }
    return f.get();
  }
  // Waits for run() to return on its own.
  bool ended_within(std::chrono::milliseconds bound) {
    guard_.reset();
    const auto until = Clock::now() + bound;
    while (!io_.stopped() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    return io_.stopped();
  }
  void stop() {
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

asio::awaitable<Result<Transfer>> start_here(HttpClient& client, Request request) {
  co_return client.start(std::move(request), co_await asio::this_coro::executor);
}

// The whole body of a started transfer, or the first error's text.
asio::awaitable<std::string> read_all(Result<Transfer> t) {
  if (!t.ok()) co_return "start: " + t.error().message;
  Result<ResponseHead> h = co_await t->head(5s);
  if (!h.ok()) co_return "head: " + h.error().message;
  std::string body;
  for (;;) {
    Result<std::optional<std::string>> c = co_await t->next_chunk(5s);
    if (!c.ok()) co_return body + "|error: " + c.error().message;
    if (!c->has_value()) co_return body;
    body += **c;
  }
}

asio::awaitable<std::string> fetch(HttpClient& client, Request request) {
  co_return co_await read_all(co_await start_here(client, std::move(request)));
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(LocalTransfers, BytesAreReadByTheAwaitingThreadOnly) {
  // While the I/O thread is busy, nobody else reads its transfer's socket: the
  // body that arrived meanwhile is still in the kernel, not in the queue.
  MockUpstream up;
  up.set_script({head(200), Step::pause(50ms), Step::chunk("xyz"), Step::last_chunk()});
  auto client = make_client();
  IoThread io;
  struct Out {
    std::size_t queued_while_busy = 99;
    std::string body;
  };
  Out out = io.run([&]() -> asio::awaitable<Out> {
    Out o;
    Result<Transfer> t = co_await start_here(*client, get(up.url()));
    if (!t.ok() || !(co_await t->head(5s)).ok()) co_return o;
    std::this_thread::sleep_for(400ms);  // the thread does other work; the chunk arrives
    o.queued_while_busy = t->stats().queued_bytes;
    for (;;) {
      auto c = co_await t->next_chunk(5s);
      if (!c.ok() || !c->has_value()) break;
      o.body += **c;
    }
    co_return o;
  }());
  EXPECT_EQ(out.queued_while_busy, 0u);
  EXPECT_EQ(out.body, "xyz");
}

TEST(LocalTransfers, SeveralThreadsAtOnceEachReuseTheirOwnConnections) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 6;
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::pause(20ms), Step::chunk("b"), Step::last_chunk()});
  auto client = make_client();
  std::vector<std::unique_ptr<IoThread>> threads;
  for (int i = 0; i < kThreads; ++i) threads.push_back(std::make_unique<IoThread>());

  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<std::string>> bodies;
    for (auto& t : threads) {
      for (int j = 0; j < kPerThread; ++j) bodies.push_back(t->spawn(fetch(*client, get(up.url()))));
    }
    for (auto& b : bodies) {
      ASSERT_EQ(b.wait_for(20s), std::future_status::ready);
      EXPECT_EQ(b.get(), "ab");
    }
  }
  // Later rounds found every thread's connections in its own pool.
  EXPECT_EQ(up.connections_accepted(), kThreads * kPerThread);
  EXPECT_EQ(up.request_count(), 3u * kThreads * kPerThread);
}

TEST(LocalTransfers, EachThreadKeepsItsOwnPool) {
  MockUpstream up;
  up.set_script(test_support::reply(200, {}, "ok"));
  auto client = make_client();
  IoThread a;
  IoThread b;
  for (IoThread* t : {&a, &b, &a, &b, &a}) EXPECT_EQ(t->run(fetch(*client, get(up.url()))), "ok");
  // One connection per thread, each reused: a's requests on one, b's on the other.
  EXPECT_EQ(up.connections_accepted(), 2);
  std::vector<int> on;
  for (const auto& r : up.requests()) on.push_back(r.connection);
  EXPECT_EQ(on, (std::vector<int>{1, 2, 1, 2, 1}));
}

TEST(LocalTransfers, PooledHandlesGoWhereEachRequestSays) {
  // Handles go back to one pool with the URL they last parsed: each later
  // request, on either engine, still reaches its own URL, and a URL curl
  // refuses fails as curl reports it without spoiling the next.
  MockUpstream first;
  MockUpstream second;
  first.set_script(test_support::reply(200, {}, "one"));
  second.set_script(test_support::reply(200, {}, "two"));
  auto client = make_client();
  IoThread io;
  auto on_thread = [&](const std::string& url) { return io.run(fetch(*client, get(url))); };
  auto on_curl_thread = [&](const std::string& url) {
    return test_support::run_async(read_all(client->start(get(url))));
  };
  const std::string a = first.url("/a?x=1");
  const std::string b = second.url("/b");
  const std::string refused = "http://127.0.0.1:99999/c";
  EXPECT_EQ(on_thread(a), "one");
  EXPECT_EQ(on_thread(a), "one");
  EXPECT_EQ(on_thread(b), "two");
  EXPECT_EQ(on_curl_thread(b), "two");
  EXPECT_EQ(on_curl_thread(a), "one");
  EXPECT_EQ(on_thread(refused), "head: URL using bad/illegal format or missing URL");
  EXPECT_EQ(on_thread(a), "one");
  EXPECT_EQ(on_thread(first.url("/a?x=2")), "one");
  std::vector<std::string> to_first;
  for (const auto& r : first.requests()) to_first.push_back(r.target);
  EXPECT_EQ(to_first, (std::vector<std::string>{"/a?x=1", "/a?x=1", "/a?x=1", "/a?x=1", "/a?x=2"}));
  ASSERT_EQ(second.requests().size(), 2u);
  EXPECT_EQ(second.requests()[0].target, "/b");
  EXPECT_EQ(second.requests()[1].target, "/b");
}

TEST(LocalTransfers, CancelWhileTheSocketIsWaitedOn) {
  // The consumer waits for the next chunk, so the reactor waits on the socket;
  // the cancel closes the connection, and the next transfer (whose socket may
  // well get the same descriptor number) runs normally on the same thread.
  struct Case {
    const char* label;
    bool from_other_thread;
  };
  for (const Case& c : {Case{"same thread", false}, Case{"other thread", true}}) {
    SCOPED_TRACE(c.label);
    MockUpstream up;
    up.set_handler([](const test_support::RecordedRequest& r) {
      if (r.target == "/hang") return test_support::Script{head(200), Step::chunk("a"), Step::hang()};
      return test_support::reply(200, {}, "fine");
    });
    auto client = make_client();
    IoThread io;
    std::promise<Transfer*> waiting;
    auto work = [&]() -> asio::awaitable<std::string> {
      Result<Transfer> t = co_await start_here(*client, get(up.url("/hang")));
      if (!t.ok() || !(co_await t->head(5s)).ok()) co_return "no head";
      auto first = co_await t->next_chunk(5s);
      if (!first.ok() || !first->has_value()) co_return "no first chunk";
      if (!c.from_other_thread) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&t]() -> asio::awaitable<void> {
              co_await sleep_for(100ms);
              t->cancel();
            },
            asio::detached);
      } else {
        waiting.set_value(&*t);
      }
      auto after = co_await t->next_chunk(5s);
      co_return after.ok() ? "not cancelled" : after.error().message;
    };
    std::future<std::string> cancelled = io.spawn(work());
    if (c.from_other_thread) {
      std::future<Transfer*> w = waiting.get_future();
      ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
      std::this_thread::sleep_for(100ms);
      w.get()->cancel();
    }
    ASSERT_EQ(cancelled.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(cancelled.get(), "Request cancelled");
    EXPECT_TRUE(up.wait_for_peer_closes(1, 1s));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(io.run(fetch(*client, get(up.url("/ok")))), "fine");
  }
}

TEST(LocalTransfers, CurlTimeoutsFireOnTheThreadInAnyOrder) {
  // One timer serves every transfer of a thread and moves only earlier: a
  // shorter deadline after a longer one re-arms it; a longer one after a
  // shorter one (still running, or done, its expiry left armed) is found when
  // the earlier expiry asks curl again.
  struct Case {
    const char* label;
    const char* first_path;
    std::chrono::milliseconds first, second;
    std::chrono::milliseconds gap;  // between the starts: the first's early timers are over
  };
  // How late an expiry may come on a busy machine. A timer that never moved
  // earlier would end the shorter transfer at the longer's deadline, 3.6 s
  // after its start; one that lost the longer deadline would never end it
  // (the 8 s wait below). Both stay well past this margin.
  constexpr auto kLate = 2500ms;
  const Case cases[] = {
      {"shorter after longer", "/hang", 4000ms, 300ms, 400ms},
      {"longer after shorter", "/hang", 300ms, 1200ms, 0ms},
      {"longer after a finished shorter", "/quick", 300ms, 1200ms, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MockUpstream up;
    up.set_handler([](const test_support::RecordedRequest& r) {
      if (r.target == "/quick") return test_support::reply(200, {}, "done");
      return test_support::Script{head(200), Step::chunk("a"), Step::hang()};
    });
    auto client = make_client();
    IoThread io;
    using Outcome = std::pair<std::string, Clock::duration>;
    auto timed = [&](std::string path, std::chrono::milliseconds total) -> asio::awaitable<Outcome> {
      const auto t0 = Clock::now();
      std::string body = co_await fetch(*client, get(up.url(path), total));
      co_return Outcome{body, Clock::now() - t0};
    };
    std::future<Outcome> first = io.spawn(timed(c.first_path, c.first));
    if (std::string(c.first_path) == "/quick") {
      ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
      EXPECT_EQ(first.get().first, "done");
    }
    std::this_thread::sleep_for(c.gap);
    std::future<Outcome> second = io.spawn(timed("/hang", c.second));
    std::vector<std::pair<std::future<Outcome>*, std::chrono::milliseconds>> timing{{&second, c.second}};
    if (first.valid()) timing.push_back({&first, c.first});
    for (auto [f, want] : timing) {
      ASSERT_EQ(f->wait_for(8s), std::future_status::ready);
      auto [body, took] = f->get();
      EXPECT_EQ(body.substr(0, 8), "a|error:") << body;
      EXPECT_GE(took, want - 10ms);  // curl counts whole milliseconds
      EXPECT_LT(took, want + kLate);
    }
  }
}

TEST(LocalTransfers, TotalTimeoutOnTheThreadIsKindTimeout) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::hang()});
  auto client = make_client();
  IoThread io;
  ErrorKind kind = io.run([&]() -> asio::awaitable<ErrorKind> {
    Result<Transfer> t = co_await start_here(*client, get(up.url(), 300ms));
    if (!t.ok() || !(co_await t->head(5s)).ok()) co_return ErrorKind::invalid_argument;
    for (;;) {
      auto c = co_await t->next_chunk(5s);
      if (!c.ok()) co_return c.error().kind;
      if (!c->has_value()) co_return ErrorKind::invalid_argument;
    }
  }());
  EXPECT_EQ(kind, ErrorKind::timeout);
}

TEST(LocalTransfers, SlowConsumerPausesAndResumesOnTheThread) {
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kCount = 512;  // 8 MiB
  constexpr std::size_t kHighWater = 64 * 1024;
  MockUpstream up;
  up.set_script({head(200), Step::repeat_chunk(std::string(kPiece, 'z'), kCount), Step::last_chunk()});
  auto client = make_client(kHighWater);
  IoThread io;
  struct Out {
    std::size_t total = 0;
    TransferStats stats;
    bool ok = true;
  };
  Out out = io.run([&]() -> asio::awaitable<Out> {
    Out o;
    Result<Transfer> t = co_await start_here(*client, get(up.url()));
    if (!t.ok() || !(co_await t->head(5s)).ok()) co_return Out{0, {}, false};
    co_await sleep_for(300ms);  // a consumer that does not read yet
    for (int i = 0;; ++i) {
      auto c = co_await t->next_chunk(5s);
      if (!c.ok()) {
        o.ok = false;
        break;
      }
      if (!c->has_value()) break;
      o.total += (*c)->size();
      if (i % 64 == 0) co_await sleep_for(5ms);
    }
    o.stats = t->stats();
    co_return o;
  }());
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.total, kPiece * kCount);
  EXPECT_GT(out.stats.pauses, 0u);
  EXPECT_LE(out.stats.peak_queued_bytes, kHighWater + 64 * 1024);
}

TEST(LocalTransfers, DrainLetsTheContextEndWithConnectionsPooled) {
  // A finished transfer leaves its connection in the pool and curl's timer
  // armed for its total timeout (the reply comes after curl's early connect
  // timers are over); once drained, neither holds run() up.
  MockUpstream up;
  test_support::Script late{Step::pause(300ms)};
  for (Step& step : test_support::reply(200, {}, "ok")) late.push_back(std::move(step));
  up.set_script(late);
  auto client = make_client();
  auto io = std::make_unique<IoThread>();
  EXPECT_EQ(io->run(fetch(*client, get(up.url(), 60s))), "ok");
  drain_local_transfers(io->io());
  EXPECT_TRUE(io->ended_within(500ms));
  EXPECT_EQ(up.peer_closes(), 0);  // drained, not closed
  io.reset();
  EXPECT_TRUE(up.wait_for_peer_closes(1, 1s));  // the context's end closed the pool
}

TEST(LocalTransfers, StoppedEngineFailsItsTransfersAndClosesTheirConnections) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::hang()});
  auto client = make_client();
  auto holder = std::make_shared<std::optional<Transfer>>();
  {
    // The lambdas outlive their coroutines' frames: those read their captures.
    auto start = [&]() -> asio::awaitable<bool> {
      Result<Transfer> t = co_await start_here(*client, get(up.url()));
      if (!t.ok()) co_return false;
      holder->emplace(std::move(*t));
      co_return (co_await (*holder)->head(5s)).ok();
    };
    auto consume = [holder]() -> asio::awaitable<bool> {
      co_await (*holder)->next_chunk();
      co_await (*holder)->next_chunk();
      co_return true;
    };
    IoThread io;
    std::future<bool> headed = io.spawn(start());
    ASSERT_EQ(headed.wait_for(5s), std::future_status::ready);
    ASSERT_TRUE(headed.get());
    // A consumer waiting on it when the context goes.
    io.spawn(consume());
    std::this_thread::sleep_for(100ms);
  }  // the thread stops and the context is destroyed with the transfer in flight
  EXPECT_TRUE(up.wait_for_peer_closes(1, 1s));
  // The transfer outlives its engine: it has failed, and cancelling it is harmless.
  auto rest = test_support::run_async([holder]() -> asio::awaitable<std::string> {
    std::string seen;
    for (;;) {
      auto c = co_await (*holder)->next_chunk(1s);
      if (!c.ok()) co_return seen + "|" + c.error().message;
      if (!c->has_value()) co_return seen + "|end";
      seen += **c;
    }
  }());
  EXPECT_EQ(rest.substr(rest.find('|')), "|HTTP client was shut down");
  (*holder)->cancel();
  holder->reset();
}

TEST(LocalTransfers, HostNamesAreResolvedOffTheThread) {
  // A host name goes to curl's resolver thread, which signals through a socket
  // of its own: the engine watches it while curl asks and lets it go without
  // closing it (curl closes it). This needs a name other than "localhost"
  // (curl answers that itself) that resolves to the loopback: the machine's own.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) GTEST_SKIP() << "no host name";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &found) != 0) GTEST_SKIP() << name << " does not resolve";
  const bool loopback = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(found);
  if (!loopback) GTEST_SKIP() << name << " is not 127.0.0.1 here";

  MockUpstream up;
  up.set_script(test_support::reply(200, {}, "ok"));
  auto client = make_client();
  IoThread a;
  IoThread b;
  const std::string url = "http://" + std::string(name) + ":" + std::to_string(up.port()) + "/";
  for (IoThread* t : {&a, &b, &a}) EXPECT_EQ(t->run(fetch(*client, get(url))), "ok");
  EXPECT_EQ(up.connections_accepted(), 2);
}

TEST(LocalTransfers, ProxyChoiceAppliesOnTheThread) {
  MockUpstream proxy;
  proxy.set_script(test_support::reply(200, {}, "via proxy"));
  ClientOptions o;
  o.proxy_mode = ProxyMode::custom;
  o.proxy_url = proxy.origin();
  o.connect_timeout = 2s;
  auto client = HttpClient::create(std::move(o));
  ASSERT_TRUE(client.ok());
  IoThread io;
  EXPECT_EQ(io.run(fetch(**client, get("http://upstream.test/v1/models"))), "via proxy");
  auto reqs = proxy.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "http://upstream.test/v1/models");
}

TEST(LocalTransfers, ContextWithoutAnEngineUsesTheCurlThread) {
  MockUpstream up;
  up.set_script(test_support::reply(200, {}, "ok"));
  auto client = make_client();
  EXPECT_EQ(test_support::run_async(fetch(*client, get(up.url()))), "ok");
}

}  // namespace
}  // namespace velmora::http
