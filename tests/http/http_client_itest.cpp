// The outbound client against the scripted loopback upstream: streaming, heads,
// deadlines, cancellation, backpressure, concurrency and request hygiene.

#include "http/http_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/collect.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"

namespace velmora::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::head;
using test_support::MockUpstream;
using test_support::Script;
using test_support::Step;
using Clock = std::chrono::steady_clock;

// Bypasses any proxy so that requests reach the loopback upstream directly. Tests that measure
// connecting replace the 2 s limit with their own.
ClientOptions direct_options() {
  ClientOptions o;
  o.proxy_mode = ProxyMode::direct;
  o.connect_timeout = 2s;
  return o;
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. A failed creation
// is recorded and gives a null pointer.
std::shared_ptr<HttpClient> make_client(ClientOptions o = direct_options()) {
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message);
  return c.ok() ? *c : nullptr;
}

// Leaves every other field at its default; the upstream sees such a request as a GET.
Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Everything a consumer saw of one exchange.
struct Seen {
  // After exchange() exactly one of head and head_error is set, and body_error can be set only
  // together with head.
  std::optional<ResponseHead> head;
  // Also takes the error of a start() that refused the request, so tests need not tell the two
  // apart.
  std::optional<Error> head_error;
  // Kept apart as delivered, so that a test can check chunk boundaries as well as the joined body.
  std::vector<std::string> chunks;
  std::optional<Error> body_error;
  std::string body() const {
    std::string out;
    for (const auto& c : chunks) out += c;
    return out;
  }
};

// Runs one exchange from start() to the end of the body and records failures in the result instead
// of throwing. An empty deadline sets no limit on the wait. The transfer lives in this coroutine,
// so each return drops it, which cancels whatever is still running. The client is held by
// reference and must outlive the coroutine.
asio::awaitable<Seen> exchange(HttpClient& client, Request req,
                               std::optional<std::chrono::milliseconds> head_deadline = {},
                               std::optional<std::chrono::milliseconds> idle = {}) {
  Seen seen;
  auto t = client.start(std::move(req));
  if (!t.ok()) {
    seen.head_error = t.error();
    co_return seen;
  }
  auto h = co_await t->head(head_deadline);
  if (!h.ok()) {
    seen.head_error = h.error();
    co_return seen;
  }
  seen.head = *h;
  for (;;) {
    auto c = co_await t->next_chunk(idle);
    if (!c.ok()) {
      // Chunks collected before the error stay in the result, so tests can check both.
      seen.body_error = c.error();
      break;
    }
    // A successful result that holds no chunk is the regular end of the body, as opposed to an
    // error.
    if (!c->has_value()) break;
    seen.chunks.push_back(std::move(**c));
  }
  co_return seen;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(HttpClient, HeadOnceThenBodyChunks) {
  MockUpstream up;
  up.set_script({head(200, {{"Content-Type", "text/event-stream"}}), Step::chunk("data: 1\n\n"), Step::pause(50ms),
                 Step::chunk("data: 2\n\n"), Step::last_chunk()});
  auto client = make_client();
  Seen s = test_support::run_async(exchange(*client, get(up.url("/v1/x"))));
  // The streamed text is evaluated only when the assertion fails, and exchange() has set
  // head_error in that case.
  ASSERT_TRUE(s.head) << s.head_error->message;
  EXPECT_EQ(s.head->status, 200);
  ASSERT_NE(s.head->find("content-type"), nullptr);
  EXPECT_EQ(*s.head->find("content-type"), "text/event-stream");
  EXPECT_FALSE(s.body_error);
  EXPECT_EQ(s.body(), "data: 1\n\ndata: 2\n\n");
  EXPECT_GE(s.chunks.size(), 2u);  // the pause separates them: never merged
}

TEST(HttpClient, HeadIsHandedOverOnce) {
  // The head moves to its consumer: a second call must fail rather than hand
  // out an emptied head as if the upstream had sent no headers.
  MockUpstream up;
  up.set_script(test_support::reply(200, {{"X-Request-Id", "r1"}}, "ok"));
  auto client = make_client();
  // The closure is a named variable because the coroutine reads its captures through it; it must
  // stay alive until run_async returns.
  auto work = [&]() -> asio::awaitable<std::pair<Result<ResponseHead>, Result<ResponseHead>>> {
    auto t = client->start(get(up.url()));
    Result<ResponseHead> first = co_await t->head();
    Result<ResponseHead> second = co_await t->head();
    co_return std::make_pair(std::move(first), std::move(second));
  };
  auto [first, second] = test_support::run_async(work());
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_NE(first->find("x-request-id"), nullptr);
  EXPECT_EQ(*first->find("x-request-id"), "r1");
  ASSERT_FALSE(second.ok());
  // The kind marks a misuse by the caller, distinct from io and timeout, which describe the
  // exchange.
  EXPECT_EQ(second.error().kind, ErrorKind::invalid_argument);
}

TEST(HttpClient, ResponseHeadersKeepOrderAndDuplicates) {
  MockUpstream up;
  up.set_script(test_support::reply(200, {{"Set-Cookie", "a=1"}, {"X-Request-Id", "r1"}, {"set-cookie", "b=2"}}, "{}"));
  auto client = make_client();
  Seen s = test_support::run_async(exchange(*client, get(up.url())));
  ASSERT_TRUE(s.head);
  Headers got;
  // Compares only the scripted names, since the reply may also carry framing headers that are not
  // under test.
  for (const auto& h : s.head->headers) {
    if (header_name_equals(h.name, "set-cookie") || header_name_equals(h.name, "x-request-id")) {
      got.push_back(h);
    }
  }
  EXPECT_EQ(got, (Headers{{"Set-Cookie", "a=1"}, {"X-Request-Id", "r1"}, {"set-cookie", "b=2"}}));
  EXPECT_EQ(s.body(), "{}");
}

TEST(HttpClient, SendsMethodBodyAndHeadersInOrderWithoutAddedEncodingOrExpect) {
  MockUpstream up;
  auto client = make_client();
  Request r;
  r.method = "POST";
  r.url = up.url("/v1/chat/completions");
  r.body = std::string(2 * 1024 * 1024, 'x');  // large enough for curl's own Expect
  // x-dup stands on both sides of accept, so merging or regrouping duplicates would change the
  // list. x-empty has to arrive although libcurl drops a "Name:" line without a value unless it is
  // written as "Name;". Expect is given by the caller and must still not be sent.
  r.headers = {
      {"x-dup", "1"}, {"accept", "text/event-stream"}, {"x-dup", "2"}, {"x-empty", ""}, {"Expect", "100-continue"}};
  Seen s = test_support::run_async(exchange(*client, r));
  ASSERT_TRUE(s.head);
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].body.size(), r.body.size());
  Headers mine;
  for (const auto& h : reqs[0].headers) {
    // The prefix match is case-sensitive, so names starting with x- must arrive in the case they
    // were given.
    if (h.name.rfind("x-", 0) == 0 || header_name_equals(h.name, "accept")) mine.push_back(h);
  }
  EXPECT_EQ(mine, (Headers{{"x-dup", "1"}, {"accept", "text/event-stream"}, {"x-dup", "2"}, {"x-empty", ""}}));
  EXPECT_EQ(find_header(reqs[0].headers, "expect"), nullptr);
  EXPECT_EQ(find_header(reqs[0].headers, "accept-encoding"), nullptr);
  EXPECT_EQ(find_header(reqs[0].headers, "user-agent"), nullptr);
  EXPECT_EQ(find_header(reqs[0].headers, "content-type"), nullptr);  // no form default
}

TEST(HttpClient, CompressedBodyIsPassedThroughUndecoded) {
  MockUpstream up;
  // The explicit length is needed because the data holds NUL bytes: built from the pointer alone,
  // the string would end after 3 of the 15.
  const std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01\x00\x00\xff\xff", 15);
  up.set_script(test_support::reply(200, {{"Content-Encoding", "gzip"}}, gz));
  auto client = make_client();
  Seen s = test_support::run_async(exchange(*client, get(up.url())));
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.body(), gz);
}

TEST(HttpClient, RedirectComesBackUnchanged) {
  MockUpstream up;
  up.set_script(test_support::reply(302, {{"Location", "/elsewhere"}}, "moved"));
  auto client = make_client();
  Seen s = test_support::run_async(exchange(*client, get(up.url("/start"))));
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.head->status, 302);
  ASSERT_NE(s.head->find("location"), nullptr);
  EXPECT_EQ(*s.head->find("location"), "/elsewhere");
  EXPECT_EQ(s.body(), "moved");
  // One request in all shows that the client did not fetch the Location itself.
  EXPECT_EQ(up.request_count(), 1u);
}

// A 429 fills head and leaves both errors empty, so callers have to look at the status themselves.
TEST(HttpClient, ErrorStatusIsAResponseNotAFailure) {
  MockUpstream up;
  up.set_script(test_support::reply(429, {{"Retry-After", "3"}}, R"({"error":{}})"));
  auto client = make_client();
  Seen s = test_support::run_async(exchange(*client, get(up.url())));
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.head->status, 429);
  EXPECT_EQ(s.body(), R"({"error":{}})");
  EXPECT_FALSE(s.body_error);
}

TEST(HttpClient, HeadDeadlinePasses) {
  MockUpstream up;
  up.set_script({Step::hang()});
  auto client = make_client();
  const auto t0 = Clock::now();
  // Only the head wait has a limit here. The upstream stays silent, so nothing but that limit can
  // end the exchange.
  Seen s = test_support::run_async(exchange(*client, get(up.url()), 200ms));
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(s.head_error);
  EXPECT_EQ(s.head_error->kind, ErrorKind::timeout);
  // The lower bound catches a deadline that fires early, the upper one a deadline that is applied
  // late.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 1500ms);
  // The consumer dropped the timed-out transfer: the upstream sees its connection go.
  EXPECT_TRUE(up.wait_for_peer_closes(1, 2s));
}

TEST(HttpClient, IdleDeadlineCountsBetweenChunks) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("first"), Step::pause(3s), Step::chunk("late"), Step::last_chunk()});
  auto client = make_client();
  const auto t0 = Clock::now();
  // The idle limit starts anew for each wait: "first" comes at once, then the 3 s pause outlasts
  // the 250 ms of the second wait.
  Seen s = test_support::run_async(exchange(*client, get(up.url()), 2s, 250ms));
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.body(), "first");
  ASSERT_TRUE(s.body_error);
  EXPECT_EQ(s.body_error->kind, ErrorKind::timeout);
  // Ending before 2 s shows that the deadline ended the wait, since "late" is not sent until 3 s
  // have passed.
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(HttpClient, IdleDeadlineStartsWhenTheConsumerAsks) {
  // Time the consumer spends between chunks does not count against the next wait.
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::pause(100ms), Step::chunk("b"), Step::last_chunk()});
  auto client = make_client();
  auto work = [&]() -> asio::awaitable<Seen> {
    Seen seen;
    auto t = client->start(get(up.url()));
    auto h = co_await t->head();
    seen.head = *h;
    auto a = co_await t->next_chunk(200ms);
    seen.chunks.push_back(**a);
    // The consumer is away for 400 ms, twice the 200 ms limit. Counted from the previous chunk,
    // the next wait would be overdue before it began; counted from the call, it finds "b" already
    // queued.
    co_await sleep_for(400ms);  // "b" arrives meanwhile
    auto b = co_await t->next_chunk(200ms);
    // A timeout is recorded rather than dereferenced, so a regression shows as a failed
    // expectation.
    if (!b.ok())
      seen.body_error = b.error();
    else if (b->has_value())
      seen.chunks.push_back(**b);
    co_return seen;
  };
  Seen s = test_support::run_async(work());
  EXPECT_FALSE(s.body_error);
  EXPECT_EQ(s.body(), "ab");
}

TEST(HttpClient, AbruptCloseMidBodyIsAReadError) {
  MockUpstream up;
  // Closing without the last chunk leaves the body unterminated, so it must surface as an error
  // and not as a normal end.
  up.set_script({head(200), Step::chunk("partial"), Step::pause(50ms), Step::close()});
  auto client = make_client();
  Seen s = test_support::run_async(exchange(*client, get(up.url())));
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.body(), "partial");  // chunks that arrived come before the error
  ASSERT_TRUE(s.body_error);
  EXPECT_EQ(s.body_error->kind, ErrorKind::io);
  EXPECT_FALSE(s.body_error->message.empty());
}

TEST(HttpClient, CloseBeforeHeadIsATransportError) {
  MockUpstream up;
  up.set_script({Step::close()});
  auto client = make_client();
  Seen s = test_support::run_async(exchange(*client, get(up.url())));
  ASSERT_TRUE(s.head_error);
  EXPECT_EQ(s.head_error->kind, ErrorKind::io);
  EXPECT_EQ(up.peer_closes(), 0);  // the upstream closed, not the client
}

TEST(HttpClient, RefusedConnectionCarriesCurlsText) {
  int port = 0;
  {
    // The listener is destroyed at the end of the block, after which nothing listens on the port
    // and connecting is refused.
    MockUpstream gone;  // take a free port, then let it go
    port = gone.port();
  }
  auto client = make_client();
  Seen s = test_support::run_async(exchange(*client, get("http://127.0.0.1:" + std::to_string(port) + "/")));
  ASSERT_TRUE(s.head_error);
  EXPECT_EQ(s.head_error->kind, ErrorKind::io);
  // Leaves out the first letter so that both "Connect" and "connect" in curl's wording match.
  EXPECT_NE(s.head_error->message.find("onnect"), std::string::npos) << s.head_error->message;
}

// A listener that never accepts, with its backlog filled: the next connection
// attempt gets no answer at all.
class FullBacklogListener {
 public:
  // Binds to a port of the kernel's choice and then fills the accept queue. With a backlog of 0
  // Linux queues a single connection, so four attempts are more than enough; further ones are
  // dropped without a refusal, which leaves a client waiting.
  FullBacklogListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 0);
    // Reads the chosen port back into addr, which the fillers below use as their target.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because attempts beyond the full queue would otherwise hang in connect().
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // The sockets stay open until the destructor so that the queue remains occupied for the
      // whole test.
      fillers_.push_back(c);
    }
    ::usleep(100'000);
  }
  ~FullBacklogListener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

TEST(HttpClient, ConnectTimeoutApplies) {
  FullBacklogListener listener;
  ClientOptions o = direct_options();
  o.connect_timeout = 300ms;
  auto client = make_client(o);
  const auto t0 = Clock::now();
  // The 5 s head deadline is far beyond the 300 ms connect limit, so the connect limit is the one
  // that ends the attempt.
  Seen s =
      test_support::run_async(exchange(*client, get("http://127.0.0.1:" + std::to_string(listener.port()) + "/"), 5s));
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(s.head_error);
  // No connection is a transport failure, which the gateway answers apart from
  // its own head deadline passing (kind timeout).
  EXPECT_EQ(s.head_error->kind, ErrorKind::io) << s.head_error->message;
  // Matches "Timeout" as well as "timeout".
  EXPECT_NE(s.head_error->message.find("imeout"), std::string::npos) << s.head_error->message;
  // Sits 50 ms under the configured limit to leave room for timer rounding.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
}

TEST(HttpClient, ConnectTimeoutUnderATotalTimeoutIsStillATransportFailure) {
  // curl reports both limits with one code; no connection was made here.
  FullBacklogListener listener;
  ClientOptions o = direct_options();
  o.connect_timeout = 300ms;
  auto client = make_client(o);
  Request r = get("http://127.0.0.1:" + std::to_string(listener.port()) + "/");
  // Setting a total limit as well must not turn the result into kind timeout. With 300 ms against
  // 5 s the connect limit passes first, so io is the right answer;
  // TotalTimeoutCoversTheWholeExchange covers the opposite case.
  r.total_timeout = 5s;
  Seen s = test_support::run_async(exchange(*client, r, 5s));
  ASSERT_TRUE(s.head_error);
  EXPECT_EQ(s.head_error->kind, ErrorKind::io) << s.head_error->message;
}

TEST(HttpClient, TotalTimeoutCoversTheWholeExchange) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::hang()});
  auto client = make_client();
  Request r = get(up.url());
  r.total_timeout = 300ms;
  // No head or idle deadline is passed, so the timeout seen below can come only from the request's
  // own total limit.
  Seen s = test_support::run_async(exchange(*client, r));
  ASSERT_TRUE(s.head);
  EXPECT_EQ(s.body(), "a");
  // The limit passes after the head, so it is reported as a body error and the chunk already
  // received is kept.
  ASSERT_TRUE(s.body_error);
  EXPECT_EQ(s.body_error->kind, ErrorKind::timeout);
}

TEST(HttpClient, CancelMidBodyClosesTheUpstreamConnection) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::pause(10s), Step::chunk("b"), Step::last_chunk()});
  auto client = make_client();
  auto work = [&]() -> asio::awaitable<std::optional<Error>> {
    auto t = client->start(get(up.url()));
    co_await t->head();
    co_await t->next_chunk();
    t->cancel();
    // Asking again after cancel() must give an error: an empty result would make the cut body look
    // complete.
    auto after = co_await t->next_chunk();
    co_return after.ok() ? std::nullopt : std::optional<Error>(after.error());
  };
  const auto t0 = Clock::now();
  auto err = test_support::run_async(work());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, ErrorKind::cancelled);
  EXPECT_TRUE(up.wait_for_peer_closes(1, 1s));
  // Far below the 10 s pause, so neither the wait nor the close depended on the upstream's next
  // chunk.
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(HttpClient, TransferMovedWhileItsConsumerWaitsKeepsWorking) {
  // The first chunk taken after the move resumes the paused transfer: the wait
  // must use its own copies of the handles, not the moved-from object's.
  MockUpstream up;
  up.set_script({head(200), Step::pause(150ms), Step::repeat_chunk(std::string(4096, 'x'), 64), Step::last_chunk()});
  ClientOptions o = direct_options();
  // With a mark of 1 byte any queued chunk pauses the transfer, so progress depends on the
  // consumer's take resuming it.
  o.body_high_water_bytes = 1;
  auto client = make_client(o);
  auto work = [&]() -> asio::awaitable<std::size_t> {
    auto started = client->start(get(up.url()));
    // Held in optionals so that a second one can be filled by move later, while this one stays in
    // scope as the moved-from object.
    std::optional<Transfer> t(std::move(started).value());
    co_await t->head();
    std::optional<Transfer> moved;
    // co_spawn keeps its own copy of the lambda, so the captures outlast this statement; what they
    // refer to lives in the outer coroutine.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          // 30 ms falls within the upstream's 150 ms pause, so the move happens while the wait
          // below is pending.
          co_await sleep_for(30ms);
          moved.emplace(std::move(*t));
        },
        asio::detached);
    auto first = co_await t->next_chunk(2s);
    std::size_t bytes = first.ok() && first->has_value() ? (*first)->size() : 0;
    for (;;) {
      // The new object has been filled by now: the first chunk could not arrive before the 150 ms
      // pause was over, and the move came at about 30 ms.
      auto c = co_await moved->next_chunk(2s);
      if (!c.ok() || !c->has_value()) break;
      bytes += (*c)->size();
    }
    co_return bytes;
  };
  // 64 pieces of 4096 bytes make 262,144; a lower sum would mean that data was lost or the
  // transfer never resumed.
  EXPECT_EQ(test_support::run_async(work()), 64u * 4096u);
}

TEST(HttpClient, DroppingTheTransferCancelsIt) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::hang()});
  auto client = make_client();
  auto work = [&]() -> asio::awaitable<int> {
    auto t = client->start(get(up.url()));
    co_await t->head();
    co_return 0;  // the transfer goes out of scope mid-body
  };
  test_support::run_async(work());
  // The script hangs after "a", so the close has to come from the client's side.
  EXPECT_TRUE(up.wait_for_peer_closes(1, 1s));
}

TEST(HttpClient, CancelFromAnotherThreadWakesAWaitingConsumer) {
  MockUpstream up;
  up.set_script({Step::hang()});
  auto client = make_client();
  // Started outside the coroutine because the canceller thread and the waiting coroutine share
  // this one transfer.
  auto t = client->start(get(up.url()));
  ASSERT_TRUE(t.ok());
  std::thread canceller([&] {
    // The delay gives the coroutine time to be waiting in head() when the cancel arrives.
    std::this_thread::sleep_for(100ms);
    t->cancel();
  });
  auto work = [&]() -> asio::awaitable<ErrorKind> {
    auto h = co_await t->head();
    // A head that arrives after all is mapped to generic, which makes the comparison with
    // cancelled fail.
    co_return h.ok() ? ErrorKind::generic : h.error().kind;
  };
  EXPECT_EQ(test_support::run_async(work()), ErrorKind::cancelled);
  // Must come before the thread object is destroyed, since destroying a joinable std::thread
  // terminates the process.
  canceller.join();
  EXPECT_TRUE(up.wait_for_peer_closes(1, 1s));
}

TEST(HttpClient, AsioCancellationOfAWaitReturnsCancelled) {
  // The gateway races a body wait against its client going away.
  using namespace asio::experimental::awaitable_operators;
  MockUpstream up;
  up.set_script({head(200), Step::hang()});
  auto client = make_client();
  auto work = [&]() -> asio::awaitable<int> {
    auto t = client->start(get(up.url()));
    co_await t->head();
    // The || operator cancels the loser and resumes only when both sides have finished. A
    // next_chunk() that ignored cancellation would therefore hang the test, as the upstream sends
    // nothing more. The index is 0 for the chunk and 1 for the sleep.
    auto r = co_await (t->next_chunk() || sleep_for(100ms));
    co_return static_cast<int>(r.index());
  };
  const auto t0 = Clock::now();
  EXPECT_EQ(test_support::run_async(work()), 1);  // the sleep won; the wait gave up
  EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(HttpClient, SlowConsumerKeepsBufferedBytesBounded) {
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr std::size_t kCount = 2048;  // 32 MiB in all
  // 64 KiB is 1/512 of the 32 MiB body, so the body passes through the queue only if pausing and
  // resuming work again and again.
  constexpr std::size_t kHighWater = 64 * 1024;
  MockUpstream up;
  up.set_script({head(200), Step::repeat_chunk(std::string(kPiece, 'z'), kCount), Step::last_chunk()});
  ClientOptions o = direct_options();
  o.body_high_water_bytes = kHighWater;
  auto client = make_client(o);

  struct Out {
    std::size_t total = 0;
    std::uint64_t streamed_while_stalled = 0;
    TransferStats stats;
    // Tells a stream that ended with an error from one that ended regularly.
    bool ok = true;
  };
  auto work = [&]() -> asio::awaitable<Out> {
    Out out;
    auto t = client->start(get(up.url()));
    co_await t->head();
    co_await sleep_for(500ms);  // a consumer that does not read
    // Read before the first chunk is taken, so it counts what the upstream could write with no
    // consumer reading.
    out.streamed_while_stalled = up.streamed_bytes();
    for (int i = 0;; ++i) {
      auto c = co_await t->next_chunk(5s);
      if (!c.ok()) {
        out.ok = false;
        break;
      }
      if (!c->has_value()) break;
      out.total += (*c)->size();
      // Sleeps after chunks 0, 256, 512 and so on, which lets the queue fill again and the
      // transfer pause more than once.
      if (i % 256 == 0) co_await sleep_for(10ms);  // and then reads slowly
    }
    out.stats = t->stats();
    co_return out;
  };
  Out out = test_support::run_async(work());
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.total, kPiece * kCount);
  // Shows that the bound was reached by pausing and not by an upstream too slow to fill the queue.
  EXPECT_GT(out.stats.pauses, 0u);
  // The queue never holds much more than the mark (curl hands over at most one
  // read buffer past it), and the upstream could not push the whole stream.
  EXPECT_LE(out.stats.peak_queued_bytes, kHighWater + 64 * 1024);
  // Half of the body is 16 MiB. The limit is this wide because socket buffers on both sides take
  // in data beyond the client's queue.
  EXPECT_LT(out.streamed_while_stalled, kPiece * kCount / 2);
  std::printf("peak queued %zu bytes; upstream wrote %llu of %zu bytes during the stall\n", out.stats.peak_queued_bytes,
              static_cast<unsigned long long>(out.streamed_while_stalled), kPiece * kCount);
}

TEST(HttpClient, ManyConcurrentSlowStreamsTakeAboutTheTimeOfOne) {
  constexpr int kStreams = 200;
  MockUpstream up;
  // No stream goes on past its first chunk until every request is in: a cap on
  // parallel transfers would hold the rest back until the held streams' idle
  // deadline failed them. The deadline is far above the time 200 connections take
  // to open even on two busy cores.
  up.set_script({head(200), Step::chunk("a"), Step::await_requests(kStreams), Step::pause(300ms), Step::chunk("b"),
                 Step::pause(300ms), Step::chunk("c"), Step::last_chunk()});
  auto client = make_client();
  std::atomic<int> good{0};
  asio::io_context io;
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The captures are references to locals of the test, which stay valid because all
          // threads are joined before it returns.
          Seen s = co_await exchange(*client, get(up.url()), 30s, 30s);
          if (s.head && s.head->status == 200 && !s.body_error && s.body() == "abc") ++good;
        },
        asio::detached);
  }
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  // Three workers and this thread share the context. run() returns once no work is left, so after
  // the joins every stream has ended and the counter is final.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  const auto took = Clock::now() - t0;
  EXPECT_EQ(good.load(), kStreams);
  // Each stream needed a connection of its own while the others were open: no
  // cap on parallel transfers queued some of them behind others.
  EXPECT_EQ(up.connections_accepted(), kStreams);
  // The 0.6 s are the two 300 ms pauses each stream goes through after the last request is in.
  std::printf("%d streams of 0.6 s each took %lld ms\n", kStreams,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST(HttpClient, HugeDeadlinesMeanNoDeadline) {
  // A deadline past the clock's range waits as long as the request runs.
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::pause(150ms), Step::chunk("b"), Step::last_chunk()});
  auto client = make_client();
  // This many milliseconds does not fit into the clock's nanosecond count; added to the current
  // time without a check it could wrap into the past and expire at once.
  const auto forever = std::chrono::milliseconds::max();
  Seen s = test_support::run_async(exchange(*client, get(up.url()), forever, forever));
  ASSERT_TRUE(s.head) << s.head_error->message;
  EXPECT_FALSE(s.body_error) << s.body_error->message;
  EXPECT_EQ(s.body(), "ab");
}

TEST(HttpClient, TransfersOutliveTheirClient) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::pause(100ms), Step::chunk("b"), Step::last_chunk()});
  auto client = make_client();
  auto work = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<Transfer> transfers;
    // All three are started before the client is released, so each still has its exchange ahead of
    // it.
    for (int i = 0; i < 3; ++i) transfers.push_back(std::move(client->start(get(up.url()))).value());
    client.reset();  // the pool goes with the last transfer, not with the client
    std::vector<std::string> bodies;
    // Read one after the other; while the first is being read, the data of the others waits in
    // their own queues.
    for (Transfer& t : transfers) {
      std::string body;
      auto h = co_await t.head(2s);
      // Error texts go into the body, so a failure shows up in the comparison with "ab" instead of
      // being dropped.
      if (!h.ok()) body = "head: " + h.error().message;
      for (bool more = h.ok(); more;) {
        auto c = co_await t.next_chunk(2s);
        if (!c.ok()) body += "error: " + c.error().message;
        // An error and the end of the body both stop the loop; only a real chunk keeps it going.
        more = c.ok() && c->has_value();
        if (more) body += **c;
      }
      bodies.push_back(body);
    }
    co_return bodies;
  };
  EXPECT_EQ(test_support::run_async(work()), (std::vector<std::string>{"ab", "ab", "ab"}));
}

TEST(HttpClient, LastTransferDroppedAfterTheClientClosesItsConnection) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::hang()});
  auto client = make_client();
  auto work = [&]() -> asio::awaitable<bool> {
    auto t = client->start(get(up.url()));
    auto h = co_await t->head(2s);
    // From here on the transfer alone keeps the connection's machinery alive, so dropping it has
    // to do all the cleaning up.
    client.reset();
    co_return h.ok();  // the transfer, and with it the curl thread, goes here
  };
  EXPECT_TRUE(test_support::run_async(work()));
  EXPECT_TRUE(up.wait_for_peer_closes(1, 1s));
}

TEST(HttpClient, WaitsRacingDataAndDeadlinesLoseNothing) {
  // Many consumers on several threads wait with deadlines about as long as the
  // gaps between chunks, so timers, data and the end keep arriving together. A
  // lost wake-up would leave a consumer waiting for ever.
  constexpr int kStreams = 150;
  constexpr int kChunks = 20;
  MockUpstream up;
  Script script{head(200)};
  std::string want;
  // Builds the expected body along with the script: "0;1;2;" and so on up to "19;". The numbers
  // make a lost, repeated or swapped chunk visible.
  for (int i = 0; i < kChunks; ++i) {
    script.push_back(Step::chunk(std::to_string(i) + ";"));
    script.push_back(Step::pause(1ms));
    want += std::to_string(i) + ";";
  }
  script.push_back(Step::last_chunk());
  up.set_script(script);
  auto client = make_client();

  std::atomic<int> done{0};
  std::atomic<int> good{0};
  asio::io_context io;
  for (int i = 0; i < kStreams; ++i) {
    // i is captured by value below because the loop variable has changed or gone by the time the
    // coroutine runs.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto t = client->start(get(up.url()));
          std::string body;
          bool ok = t.ok();
          // Every third consumer waits without a deadline at all.
          const std::optional<std::chrono::milliseconds> wait =
              i % 3 == 0 ? std::nullopt : std::optional(std::chrono::milliseconds(i % 3));
          // The limit is 1 ms or 2 ms for two thirds of the consumers, so timeouts are expected
          // here. A timed-out wait must leave the transfer usable, and the loop simply asks again;
          // any other error ends it.
          while (ok) {
            auto h = co_await t->head(wait);
            if (h.ok()) break;
            ok = h.error().kind == ErrorKind::timeout;
          }
          while (ok) {
            auto c = co_await t->next_chunk(wait);
            if (!c.ok()) {
              // After a timeout ok stays true and the wait is repeated. Any other error clears it,
              // which ends the loop and keeps the stream out of the good count.
              ok = c.error().kind == ErrorKind::timeout;
              continue;
            }
            if (!c->has_value()) break;
            body += **c;
          }
          // Comparing the whole text shows that no chunk was lost or delivered twice around a
          // timeout.
          if (ok && body == want) ++good;
          // Counts failed consumers too, so a shortfall means that some are still waiting, not
          // that they failed.
          ++done;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // The main thread only polls and does not run the context, so it can still report when consumers
  // are stuck.
  const auto until = Clock::now() + 30s;
  while (done.load() < kStreams && Clock::now() < until) std::this_thread::sleep_for(10ms);
  if (done.load() < kStreams) {
    // Waiters that never wake cannot be unwound: report and stop here.
    std::fprintf(stderr, "only %d of %d consumers finished\n", done.load(), kStreams);
    // Returning would destroy joinable threads, and joining them would block for as long as a
    // consumer stays stuck.
    std::abort();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kStreams);
}

TEST(HttpClient, ConnectionsAreReusedBetweenRequests) {
  MockUpstream up;
  up.set_script(test_support::reply(200, {}, "ok"));
  auto client = make_client();
  for (int i = 0; i < 3; ++i) {
    // Each exchange reads its body to the end before the next begins, which leaves the connection
    // free for reuse.
    Seen s = test_support::run_async(exchange(*client, get(up.url())));
    ASSERT_TRUE(s.head);
  }
  EXPECT_EQ(up.request_count(), 3u);
  EXPECT_EQ(up.connections_accepted(), 1);
}

// Finished transfers' handles serve later ones: nothing of an earlier request
// (method, body, headers, its total timeout) may reach the next.
TEST(HttpClient, ALaterRequestCarriesNothingOfAnEarlierOne) {
  MockUpstream up;
  // Chooses the script by method: the GET, sent last, is answered only after 500 ms. If the first
  // request's 300 ms limit were still set, that answer would come too late.
  up.set_handler([](const test_support::RecordedRequest& req) {
    Script s;
    if (req.method == "GET") s.push_back(Step::pause(500ms));  // past the first request's total timeout
    // A response to HEAD carries no body; stray bytes would stay on the connection and be taken
    // for the start of the next response.
    Script r = test_support::reply(200, {}, req.method == "HEAD" ? "" : "ok");
    s.insert(s.end(), r.begin(), r.end());
    return s;
  });
  auto client = make_client();
  Request first = get(up.url("/first"));
  first.method = "HEAD";
  first.headers = {{"x-first", "1"}, {"content-type", "text/plain"}};
  first.total_timeout = 300ms;
  // PUT with a body sits in the middle so that the plain GET after it shows whether a method or
  // body is carried over.
  Request second;
  second.method = "PUT";
  second.url = up.url("/second");
  second.body = "body";
  Request third = get(up.url("/third"));
  for (const Request& r : {first, second, third}) {
    Seen s = test_support::run_async(exchange(*client, r));
    ASSERT_TRUE(s.head) << r.url << ": " << (s.head_error ? s.head_error->message : "");
    EXPECT_FALSE(s.body_error) << r.url << ": " << s.body_error->message;
  }
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "HEAD");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "body");
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].target, "/third");
  EXPECT_EQ(reqs[2].body, "");
  // Starts at 1 because the first request did set these headers itself.
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(find_header(reqs[i].headers, "x-first"), nullptr) << i;
    EXPECT_EQ(find_header(reqs[i].headers, "content-type"), nullptr) << i;
  }
  // A single connection shows that the three requests really shared state in the client, which is
  // the condition under test.
  EXPECT_EQ(up.connections_accepted(), 1);
}

TEST(HttpClient, HeaderInjectionIsRefusedBeforeSending) {
  MockUpstream up;
  auto client = make_client();
  Request r = get(up.url());
  // The CR LF would end the header line early and make the rest of the value a header of its own.
  // The valid x-ok before it does not save the request: it is refused as a whole.
  r.headers = {{"x-ok", "fine"}, {"x-api-key", "key\r\nX-Injected: 1"}};
  auto t = client->start(r);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, ErrorKind::invalid_argument);
  // Gives a connection opened by mistake time to reach the upstream before the count is read.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(up.connections_accepted(), 0);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  auto client = make_client();
  auto t = client->start(get("file:///etc/hostname"));
  // start() itself refuses the scheme, so no transfer exists that would have to be awaited.
  EXPECT_FALSE(t.ok());
}

// ---- collecting whole bodies ----

TEST(Collect, WholeBodyWithinTheLimit) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("abc"), Step::chunk("def"), Step::last_chunk()});
  auto client = make_client();
  // The limit equals the body's 6 bytes, which shows that it is inclusive: a body of just that
  // size is not too large.
  auto r = fetch_blocking(*client, get(up.url()), 6, 5s);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "abcdef");
  EXPECT_FALSE(r->body_error);
}

TEST(Collect, BodyOverTheLimitStopsReading) {
  MockUpstream up;
  up.set_script({head(200), Step::chunk("abc"), Step::pause(50ms), Step::chunk("defg"), Step::hang()});
  auto client = make_client();
  // "abc" fits, but "defg" would bring the total to 7 against a limit of 6. The chunk that crosses
  // the limit is left out entirely, so the body stays "abc" and is not cut to 6 bytes.
  auto r = fetch_blocking(*client, get(up.url()), 6, 5s);
  // The fetch still counts as a success because a head arrived; too_large and body_error report
  // what happened to the body.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->too_large);
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body, "abc");
  EXPECT_TRUE(up.wait_for_peer_closes(1, 1s));
}

TEST(Collect, TotalDeadlineBeforeTheHeadIsAnError) {
  MockUpstream up;
  up.set_script({Step::hang()});
  auto client = make_client();
  const auto t0 = Clock::now();
  auto r = fetch_blocking(*client, get(up.url()), 1024, 300ms);
  // With no head there is nothing to return, so the whole fetch fails. Once a head has come, the
  // same deadline is reported in body_error, as the next test checks.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::timeout);
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(Collect, TotalDeadlineDuringTheBodyKeepsTheHead) {
  MockUpstream up;
  up.set_script({head(503), Step::chunk("par"), Step::hang()});
  auto client = make_client();
  // The hang makes the deadline end in the body once the head has come; it
  // is long enough for the head to come first on a busy machine (300 ms once
  // ended before it on two loaded cores).
  auto r = fetch_blocking(*client, get(up.url()), 1024, 2s);
  ASSERT_TRUE(r.ok()) << r.error().full_message();
  EXPECT_EQ(r->head.status, 503);
  EXPECT_EQ(r->body, "par");
  ASSERT_TRUE(r->body_error);
  // Both cases set body_error, so too_large has to tell a size limit from a deadline.
  EXPECT_FALSE(r->too_large);
  EXPECT_EQ(r->body_error->kind, ErrorKind::timeout);
}

TEST(Collect, ZeroDeadlineIsAlreadyOver) {
  // A deadline of nothing bounds the exchange too (curl would read 0 as "none").
  MockUpstream up;
  up.set_script({head(200), Step::chunk("a"), Step::pause(3s), Step::last_chunk()});
  auto client = make_client();
  const auto t0 = Clock::now();
  auto r = fetch_blocking(*client, get(up.url()), 1024, 0ms);
  // The script pauses for 3 s before its end, so finishing within 1 s shows that a zero deadline
  // was not taken for no limit.
  EXPECT_LT(Clock::now() - t0, 1s);
  // Two outcomes are valid, depending on how far the exchange got before the deadline was noticed:
  // a head with a timed-out body, or no head at all.
  if (r.ok()) {
    ASSERT_TRUE(r->body_error);
    EXPECT_EQ(r->body_error->kind, ErrorKind::timeout);
  } else {
    // Within no time at all the connection itself may not be made yet, which
    // counts as a transport failure like a refused connection.
    EXPECT_TRUE(r.error().kind == ErrorKind::timeout || r.error().kind == ErrorKind::io) << r.error().message;
  }
}

}  // namespace
}  // namespace velmora::http
