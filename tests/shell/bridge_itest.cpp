// The command bridge over real sockets: which requests it refuses, the NDJSON
// answer with progress first, a page that leaves while its command runs,
// events that wait for the page, and the exact bytes of each kind of reply.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/fd.h"
#include "shell/bridge_server.h"
#include "shell/shell_support.h"
#include "support/raw_http_support.h"

namespace velmora::shell {
namespace {

using test_support::TestApp;
using ::velmora::test_support::get_request;
using ::velmora::test_support::post_request;
using ::velmora::test_support::RawReply;
using ::velmora::test_support::round_trip;

// Sixty-four lowercase hex digits, the same shape the BridgeToken test demands of
// new_bridge_token(), but fixed, so a case can build a near miss of the same length.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The length 26 is passed explicitly because the data holds zero bytes: built from the pointer
// alone, the string would end after its first three bytes. Both statics live until the process
// ends, so the returned reference stays good for the tests that compare against it.
const std::vector<EmbeddedAsset>& test_assets() {
  // "hello\n" gzip-compressed.
  static const std::string hello_gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xe7\x02\x00\x20\x30"
      "\x3a\x36\x06\x00\x00\x00",
      26);
  static const std::vector<EmbeddedAsset> assets = {{"index.html", "text/html; charset=utf-8", hello_gz}};
  return assets;
}

// A running bridge for one TestApp, plus the pieces of a valid request to it. The tests declare it
// after their TestApp, so it is destroyed first and the server goes away while the application
// still exists.
struct Bridge {
  // `events` is made in the initializer list because the server is started with it; keeping the
  // pointer here lets a test emit events into the hub the server reads from. A test that needs its
  // own handlers passes a table in place of the real one.
  explicit Bridge(TestApp& t, CommandTable table = build_command_table()) : events(std::make_shared<EventHub>()) {
    BridgeSettings settings;
    settings.token = std::string(kToken);
    settings.assets = test_assets();
    auto started = BridgeServer::start(*t.app->executors, settings, t.app,
                                       std::make_shared<const CommandTable>(std::move(table)), events);
    // A constructor cannot use the ASSERT macros, which return from the function they stand in.
    // GoogleTest reports the exception as a failure of the test instead.
    if (!started.ok()) throw std::runtime_error(started.error().message);
    server = std::move(*started);
    // The settings name no port, so the one in use is read back from the server. host() and the
    // requests built from it depend on this value.
    port = server->port();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  // `extra` is spliced in between two header lines, so it must be empty or consist of whole lines
  // that each end in CRLF, as token_header() does. The content length is taken from `body`, so
  // callers that want a false length write their request by hand.
  std::string invoke(std::string_view body, std::string_view extra) const {
    return "POST /__velmora/invoke HTTP/1.1\r\nhost: " + host() + "\r\n" + std::string(extra) +
           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }
  std::string token_header() const { return "x-velmora-token: " + std::string(kToken) + "\r\n"; }
  std::shared_ptr<EventHub> events;
  std::unique_ptr<BridgeServer> server;
  std::uint16_t port = 0;
};

// start_proxy is the call under test because running it leaves traces: the start counter and the
// gateway port. A refusal that came too late, after the command had begun, would show there even
// with the right status.
TEST(Bridge, RefusesRequestsFromElsewhereAndChangesNothing) {
  TestApp t;
  Bridge b(t);
  const std::string json = "content-type: application/json\r\n";
  const std::string start = R"({"cmd":"start_proxy","args":{}})";
  const std::string origin = "origin: http://" + b.host() + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string port = std::to_string(b.port);
  // Most invoke cases carry everything a good call needs except one thing, so the status can be
  // traced to that one thing. The wrong token is 63 zeros and a 1, which makes 64 characters: its
  // length is right and its content alone must refuse it. The text/plain and form cases carry the
  // valid token, so there it is the content type that refuses.
  const std::vector<Case> cases = {
      {"no token", b.invoke(start, json), 403},
      {"wrong token", b.invoke(start, json + "x-velmora-token: " + std::string(63, '0') + "1\r\n"), 403},
      {"short token", b.invoke(start, json + "x-velmora-token: 0123\r\n"), 403},
      {"text/plain", b.invoke(start, "content-type: text/plain\r\n" + b.token_header()), 403},
      {"form", b.invoke(start, "content-type: application/x-www-form-urlencoded\r\n" + b.token_header()), 403},
      {"other origin", b.invoke(start, json + b.token_header() + "origin: http://evil.example\r\n"), 403},
      {"null origin", b.invoke(start, json + b.token_header() + "origin: null\r\n"), 403},
      {"origin of another port",
       b.invoke(start, json + b.token_header() + "origin: http://127.0.0.1:" + std::to_string(b.port + 1) + "\r\n"),
       403},
      {"rebound host",
       "POST /__velmora/invoke HTTP/1.1\r\nhost: evil.example:" + port + "\r\n" + json + b.token_header() +
           "content-length: " + std::to_string(start.size()) + "\r\n\r\n" + start,
       403},
      {"two hosts", "GET / HTTP/1.1\r\nhost: " + b.host() + "\r\nhost: " + b.host() + "\r\n\r\n", 403},
      {"host without port", "GET / HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n", 403},
      {"preflight",
       "OPTIONS /__velmora/invoke HTTP/1.1\r\nhost: " + b.host() + "\r\n" + origin +
           "access-control-request-method: POST\r\n\r\n",
       405},
      {"events without token", get_request(b.port, "/__velmora/events"), 403},
      {"invoke by GET", get_request(b.port, "/__velmora/invoke", b.token_header()), 405},
  };
  for (const Case& c : cases) {
    std::optional<RawReply> reply = round_trip(b.port, c.request);
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.status) << c.name;
    EXPECT_EQ(reply->body, "") << c.name;
    // find() gives null for a header that is absent. A refusal must not carry this header, or a
    // page of another origin would be allowed by its browser to read the reply.
    EXPECT_EQ(reply->find("access-control-allow-origin"), nullptr) << c.name;
  }
  EXPECT_EQ(t.starts, 0) << "no refused call ran";
  EXPECT_EQ(t.gateway_port(), 0);

  // The same call, as the page sends it, goes through.
  std::optional<RawReply> ok = round_trip(b.port, b.invoke(start, json + b.token_header() + origin));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(*ok->find("content-type"), "application/x-ndjson");
  // rfind with position 0 can match at the very start and nowhere else, so this is a "starts with"
  // test; the rest of the answer is left open.
  EXPECT_EQ(ok->body.rfind("{\"ok\":{\"recovery_notice\":", 0), 0u) << ok->body.substr(0, 80);
  EXPECT_EQ(t.starts, 1);
  // localhost is the same page too.
  std::optional<RawReply> local = round_trip(
      b.port, "GET / HTTP/1.1\r\nhost: localhost:" + port + "\r\norigin: http://localhost:" + port + "\r\n\r\n");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->status, 200);
}

// One stored gzip asset is served in two forms. A client that does not announce gzip gets the six
// unpacked bytes, and one that does gets the stored bytes with a content-encoding header. `/` and
// `/index.html` name the same asset.
TEST(Bridge, ServesAssetsCompressedOrPlain) {
  TestApp t;
  Bridge b(t);
  std::optional<RawReply> plain = round_trip(b.port, get_request(b.port, "/"));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "hello\n");
  EXPECT_EQ(*plain->find("content-security-policy"), "default-src 'self'");
  EXPECT_EQ(*plain->find("content-type"), "text/html; charset=utf-8");
  std::optional<RawReply> packed = round_trip(b.port, get_request(b.port, "/index.html", "accept-encoding: gzip\r\n"));
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ(*packed->find("content-encoding"), "gzip");
  EXPECT_EQ(packed->body, test_assets()[0].gzip_bytes);
  EXPECT_EQ(round_trip(b.port, get_request(b.port, "/missing.js"))->status, 404);
}

// Two kinds of failure are kept apart. A well-formed call whose command is unknown, fails or
// rejects its arguments is answered with status 200 and an error line; a body that is no call at
// all gets a bare 400.
TEST(Bridge, AnswersErrorsAsLines) {
  TestApp t;
  Bridge b(t);
  // The charset parameter is there on purpose: the content type check has to accept
  // `application/json` with parameters after it.
  const std::string headers = "content-type: application/json; charset=utf-8\r\n" + b.token_header();
  struct Case {
    std::string body;
    std::string answer;
  };
  // Command names are compared with their case, so `Get_snapshot` is unknown. Null arguments are
  // accepted: pause_proxy gets as far as its own complaint about the stopped proxy. The wrong type
  // of `modelId` is reported with the argument, the command and the value found.
  const std::vector<Case> cases = {
      {R"({"cmd":"Get_snapshot"})", "{\"error\":\"Unknown command: Get_snapshot\"}\n"},
      {R"({"cmd":"pause_proxy","args":null})", "{\"error\":\"Start the local proxy before pausing\"}\n"},
      {R"({"cmd":"reset_gateway_health","args":{"modelId":7}})",
       "{\"error\":\"Invalid argument `modelId` for command reset_gateway_health: invalid type: integer `7`, "
       "expected a string\"}\n"},
  };
  for (const Case& c : cases) {
    std::optional<RawReply> reply = round_trip(b.port, b.invoke(c.body, headers));
    ASSERT_TRUE(reply.has_value()) << c.body;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.answer) << c.body;
  }
  // Not a call at all, or nested past the depth limit.
  for (const std::string& bad : {std::string("not json"), std::string("[1]"), std::string(R"({"cmd":1})"),
                                 std::string(200, '[') + std::string(200, ']')}) {
    // The headers and token are valid here, so the body alone causes the 400. The nested arrays
    // are just 400 bytes long, so it is not their size that refuses them.
    std::optional<RawReply> reply = round_trip(b.port, b.invoke(bad, headers));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400) << bad.substr(0, 20);
  }
  // Larger than 64 MiB by its length: refused before it is read.
  std::optional<RawReply> big =
      round_trip(b.port, "POST /__velmora/invoke HTTP/1.1\r\nhost: " + b.host() + "\r\n" + headers +
                             "content-length: " + std::to_string(kBridgeBodyLimit + 1) + "\r\n\r\n");
  ASSERT_TRUE(big.has_value());
  // The request announces one byte more than the limit and then sends no body. A server that
  // waited for the body before deciding could not give this answer.
  EXPECT_EQ(big->status, 413);
}

// A debug_curl stand-in: two progress messages, a pause, then its answer.
CommandTable progress_table(std::shared_ptr<std::atomic<bool>> finished,
                            std::chrono::milliseconds pause = std::chrono::milliseconds(0)) {
  CommandTable table;
  // Captures of a coroutine lambda live in the closure object, not in the coroutine's frame, so
  // the closure must outlive a call that is suspended at the timer. The flag is shared by pointer,
  // so the test and the handler can both hold it whichever ends first.
  table.add<DebugCurlArgs>("debug_curl", [finished, pause](CommandContext&, const DebugCurlArgs& args) -> CommandTask {
    const ProgressChannel& progress = args.on_progress;
    progress(R"({"status":200})");
    progress(R"({"bytes":[104,105]})");
    // The timer suspends the coroutine and leaves its thread free, where a sleep would block the
    // executor. A pause of zero still passes through this suspension.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::use_awaitable);
    progress(R"({"bytes":[33]})");  // the page may be gone by now
    // Set after the last progress message, so a true flag also proves that sending progress to a
    // page that had left came back and did not end the command.
    finished->store(true);
    co_return JsonText(R"({"started":true})");
  });
  return table;
}

// The `__channel` object takes the place of a callback in `onProgress`. The handler receives it as
// `args.on_progress`, and what it passes there comes back as lines of the form `{"progress":...}`.
const std::string kCurlCall =
    R"({"cmd":"debug_curl","args":{"id":"r1","endpoint":"responses","body":{},"headers":{},"onProgress":{"__channel":true}}})";

TEST(Bridge, ProgressLinesComeBeforeTheAnswer) {
  TestApp t;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Bridge b(t, progress_table(finished));
  std::optional<RawReply> reply =
      round_trip(b.port, b.invoke(kCurlCall, "content-type: application/json\r\n" + b.token_header()));
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->chunked);
  // The body is compared with the chunk framing already removed. The three messages keep the order
  // of their calls, and the `ok` line closes the answer even though the third message is sent
  // right before the handler returns.
  EXPECT_EQ(reply->body,
            "{\"progress\":{\"status\":200}}\n{\"progress\":{\"bytes\":[104,105]}}\n{\"progress\":{\"bytes\":[33]}}\n"
            "{\"ok\":{\"started\":true}}\n");
}

// An answer written as text in many blocks reaches the page whole, sent from
// its blocks.
TEST(Bridge, ATextAnswerIsSentAsItWasWritten) {
  TestApp t;
  CommandTable table;
  // The handler fills this through a reference while it runs in the server, and the test reads it
  // after the complete reply has arrived. It is declared before the Bridge, so it outlives the
  // server that runs the handler.
  std::string expected;
  table.add<RequestLogsArgs>(
      "get_request_logs", [&expected](CommandContext&, const RequestLogsArgs& args) -> CommandTask {
        JsonText text;
        text.append("[");
        // The padding runs from 0 to 96 characters and starts again, so row lengths vary and rows
        // do not line up with block borders. The 30000 rows come to about 2.6 million bytes.
        for (int i = 0; i < 30000; ++i) {
          text.append(i == 0 ? "" : ",");
          text.append(R"({"id":"row-)" + std::to_string(i) + R"(","since":")" + args.since + R"(","pad":")" +
                      std::string(static_cast<std::size_t>(i % 97), 'x') + "\"}");
        }
        text.append("]");
        expected = "{\"ok\":" + text.joined() + "}\n";
        co_return text;
      });
  Bridge b(t, std::move(table));
  // The wait is a hang guard only: under a sanitizer on two busy cores the
  // answer's blocks took longer than the usual five seconds to come.
  ::velmora::test_support::RawConnection c(b.port, std::chrono::seconds(60));
  c.send(b.invoke(R"({"cmd":"get_request_logs","args":{"since":"s"}})",
                  "content-type: application/json\r\n" + b.token_header()));
  std::optional<RawReply> reply = c.read_reply();
  ASSERT_TRUE(reply.has_value());
  ASSERT_TRUE(reply->complete);
  EXPECT_TRUE(reply->chunked);
  // Guards the chunk checks below: an answer that fitted into one or two blocks would say little
  // about sending block by block.
  EXPECT_GT(expected.size(), 2 * JsonText::kBlockBytes);
  EXPECT_EQ(reply->body.size(), expected.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both texts of some megabytes;
  // the size check before it gives a readable first hint.
  EXPECT_TRUE(reply->body == expected);
  // Block by block, never gathered into one chunk (a copy of the whole answer).
  EXPECT_GT(reply->chunk_sizes.size(), 2u);
  for (std::size_t size : reply->chunk_sizes) EXPECT_LE(size, JsonText::kBlockBytes);
}

TEST(Bridge, ACommandRunsOnWhenThePageLeaves) {
  TestApp t;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // With a pause of 300 ms and a close after about 50 ms, the connection ends while the handler
  // waits at its timer. The third progress message is then sent to a page that is gone.
  Bridge b(t, progress_table(finished, std::chrono::milliseconds(300)));
  {
    ::velmora::test_support::RawConnection conn(b.port);
    ASSERT_TRUE(conn.connected());
    conn.send(b.invoke(kCurlCall, "content-type: application/json\r\n" + b.token_header()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }  // closed mid-call
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A bounded wait: it ends as soon as the flag is set, and after five seconds the check below
  // fails instead of the test hanging.
  while (!finished->load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(finished->load()) << "the command ran to its end";
  // The bridge still serves.
  std::optional<RawReply> again = round_trip(b.port, get_request(b.port, "/"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

// Reads from `fd` until `text` arrived or the time ran out; returns what came.
std::string read_until(int fd, std::string_view text, std::chrono::milliseconds limit) {
  // The search runs over everything gathered so far, so a text split between two reads is still
  // found. The result can hold bytes past `text`, and it is shorter than hoped when the peer
  // closes, a read fails or the time runs out; callers must check it.
  std::string seen;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos) {
    // Worked out anew in each pass, so a peer that sends a few bytes at a time cannot stretch the
    // limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    // Covers both a timeout and an interrupted poll. The loop goes round again, and the check of
    // the time left decides whether to stop.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return seen;
}

// The caller owns the returned descriptor and hands it to a platform::Fd. On failure the result is
// -1, which the callers catch through valid().
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(Bridge, EventsBeforeThePageWaitForIt) {
  TestApp t;
  Bridge b(t);
  // 40 events before any stream: the newest 32 wait.
  for (int i = 0; i < 40; ++i) b.events->emit("gateway-lifecycle-error", "error " + std::to_string(i));
  platform::Fd fd(connect_to(b.port));
  ASSERT_TRUE(fd.valid());
  const std::string request = get_request(b.port, "/__velmora/events", b.token_header());
  ASSERT_EQ(::send(fd.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  std::string seen = read_until(fd.get(), "error 39\"", std::chrono::seconds(5));
  EXPECT_NE(seen.find("content-type: text/event-stream"), std::string::npos);
  // The events are numbered 0 to 39 and 32 are kept, so 0 to 7 are dropped and 8 is the oldest
  // left. Checking 7 and 8 pins that border exactly.
  EXPECT_EQ(seen.find("\"error 7\""), std::string::npos) << "the oldest were dropped";
  EXPECT_NE(seen.find("event: gateway-lifecycle-error\ndata: \"error 8\"\n\n"), std::string::npos);
  EXPECT_NE(seen.find("\"error 39\""), std::string::npos);
  // A new event reaches the open stream at once.
  b.events->emit("gateway-lifecycle-error", "later");
  seen = read_until(fd.get(), "later", std::chrono::seconds(5));
  EXPECT_NE(seen.find("data: \"later\"\n\n"), std::string::npos);
}

TEST(Bridge, ConnectionsPastTheBoundAreRefusedWhileTheGatewayAnswers) {
  TestApp t;
  Bridge b(t);
  ASSERT_TRUE(t.call("start_proxy").ok());
  const std::uint16_t gateway_port = t.gateway_port();
  ASSERT_NE(gateway_port, 0);
  // The bound's worth of busy connections: event streams, as a page holds them.
  std::vector<platform::Fd> streams;
  const std::string request = get_request(b.port, "/__velmora/events", b.token_header());
  for (std::size_t i = 0; i < kBridgeConnectionLimit; ++i) {
    streams.emplace_back(connect_to(b.port));
    ASSERT_TRUE(streams.back().valid());
    ASSERT_EQ(::send(streams.back().get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    // Waiting for the response head proves that the server has taken this connection before the
    // next one is opened. Without it the extra connection could be accepted ahead of some streams
    // and would not be the one past the bound.
    ASSERT_NE(read_until(streams.back().get(), "\r\n\r\n", std::chrono::seconds(5)).find(" 200 "), std::string::npos);
  }
  ::velmora::test_support::RawConnection extra(b.port);
  // Nothing has been sent on this connection, so the 503 must come from the act of connecting and
  // not from a request.
  std::optional<RawReply> refused = extra.read_reply();  // before it sends anything
  ASSERT_TRUE(refused.has_value()) << "a connection past the bound was kept";
  EXPECT_EQ(refused->status, 503);
  EXPECT_TRUE(extra.closed_by_peer());
  // The gateway listens on its own port, and a full bridge must not take away its ability to
  // answer.
  std::optional<RawReply> health = round_trip(gateway_port, get_request(gateway_port, "/health"));
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

TEST(Bridge, AConnectionWithoutAHeadIsClosedAfterTenSeconds) {
  TestApp t;
  Bridge b(t);
  ::velmora::test_support::RawConnection silent(b.port, std::chrono::seconds(20));
  ASSERT_TRUE(silent.connected());
  const auto from = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_peer(std::chrono::seconds(15)));
  const auto after = std::chrono::steady_clock::now() - from;
  // The clock starts after the connection is made, and the server's own ten seconds may have begun
  // slightly earlier, so 200 ms less is allowed. The upper bound leaves room for a busy machine.
  EXPECT_GE(after, std::chrono::milliseconds(9800));
  EXPECT_LT(after, std::chrono::milliseconds(12500));
}

// The exact bytes of each kind of reply, heads included: the page and the
// tests see only parsed replies, so a change of framing or header spelling
// would pass unnoticed elsewhere.
TEST(Bridge, RepliesKeepTheirExactBytes) {
  TestApp t;
  Bridge b(t);
  const std::string json = "content-type: application/json\r\n";
  const std::string streamed =
      "HTTP/1.1 200 OK\r\ncontent-type: %s\r\ncache-control: no-store\r\n"
      "x-content-type-options: nosniff\r\ntransfer-encoding: chunked\r\n\r\n";
  // The `%s` is replaced by hand; `streamed` is not used as a printf format. Both streamed kinds
  // of reply share this head and differ in the content type alone.
  auto head_of = [&](std::string_view type) {
    std::string head = streamed;
    head.replace(head.find("%s"), 2, type);
    return head;
  };
  // Builds one HTTP chunk: size in hex, CRLF, data, CRLF. The error line below is 42 bytes long,
  // so its chunk begins with `2a`.
  auto chunk = [](std::string_view text) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", text.size());
    return std::string(size) + std::string(text) + "\r\n";
  };
  const std::string asset_head =
      "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-security-policy: default-src 'self'\r\n"
      "x-content-type-options: nosniff\r\ncache-control: no-cache\r\nvary: accept-encoding\r\n";
  const std::string closing = "Content-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string error_line = "{\"error\":\"Unknown command: Get_snapshot\"}\n";
  // Emitted before any stream is open, so it waits in the hub. The "events" case is the one that
  // opens a stream and receives it; the POST to the same path is refused and must not use it up.
  b.events->emit("gateway-lifecycle-error", "waiting");
  struct Case {
    std::string name;
    std::string request;
    std::string reply;
  };
  // Refusals and malformed requests end with `Connection: close`, while a missing asset leaves the
  // connection open. The HEAD reply states a length of 0, not the asset's 6. The "events" reply
  // has no final `0` chunk because its stream goes on, unlike the finished "invoke" reply.
  const std::vector<Case> cases = {
      {"refused", b.invoke("{}", json), "HTTP/1.1 403 Forbidden\r\n" + closing},
      {"preflight", "OPTIONS / HTTP/1.1\r\nhost: " + b.host() + "\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nallow: GET, POST\r\n" + closing},
      {"invoke by GET", get_request(b.port, "/__velmora/invoke", b.token_header()),
       "HTTP/1.1 405 Method Not Allowed\r\nallow: POST\r\n" + closing},
      {"events by POST", post_request(b.port, "/__velmora/events", "", json + b.token_header()),
       "HTTP/1.1 405 Method Not Allowed\r\nallow: GET\r\n" + closing},
      {"asset by DELETE", "DELETE / HTTP/1.1\r\nhost: " + b.host() + "\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed\r\nallow: GET, POST\r\n" + closing},
      {"not a call", b.invoke("[1]", json + b.token_header()), "HTTP/1.1 400 Bad Request\r\n" + closing},
      {"body on an asset", post_request(b.port, "/", "x", json), "HTTP/1.1 400 Bad Request\r\n" + closing},
      {"too large",
       "POST /__velmora/invoke HTTP/1.1\r\nhost: " + b.host() + "\r\n" + json + b.token_header() +
           "content-length: " + std::to_string(kBridgeBodyLimit + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\n" + closing},
      {"missing asset", get_request(b.port, "/missing.js"), "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"},
      {"asset", get_request(b.port, "/"), asset_head + "Content-Length: 6\r\n\r\nhello\n"},
      {"asset asked to close", get_request(b.port, "/", "connection: close\r\n"),
       asset_head + "Content-Length: 6\r\nConnection: close\r\n\r\nhello\n"},
      {"asset by HEAD", "HEAD / HTTP/1.1\r\nhost: " + b.host() + "\r\n\r\n", asset_head + "Content-Length: 0\r\n\r\n"},
      {"invoke", b.invoke(R"({"cmd":"Get_snapshot"})", json + b.token_header()),
       head_of("application/x-ndjson") + chunk(error_line) + "0\r\n\r\n"},
      {"events", get_request(b.port, "/__velmora/events", b.token_header()),
       head_of("text/event-stream") + chunk("event: gateway-lifecycle-error\ndata: \"waiting\"\n\n")},
  };
  for (const Case& c : cases) {
    platform::Fd fd(connect_to(b.port));
    ASSERT_TRUE(fd.valid()) << c.name;
    // MSG_NOSIGNAL turns a send to a peer that has already closed into an error the assertion can
    // report; a SIGPIPE would end the whole test program.
    ASSERT_EQ(::send(fd.get(), c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()))
        << c.name;
    // read_until() stops once the expected reply is there, and the comparison then fails if other
    // bytes came before it or were read with it. A wrong reply costs up to five seconds and is
    // then printed as received.
    EXPECT_EQ(read_until(fd.get(), c.reply, std::chrono::seconds(5)), c.reply) << c.name;
  }
}

TEST(BridgeToken, NewTokensAreLongRandomHex) {
  const std::string a = new_bridge_token();
  const std::string b = new_bridge_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(token_matches(a, a));
  EXPECT_FALSE(token_matches(a, b));
  // A prefix is not enough: the first 63 of 64 characters are all correct, and the token must
  // still be refused.
  EXPECT_FALSE(token_matches(a, a.substr(0, 63)));
  EXPECT_FALSE(token_matches("", ""));
}

}  // namespace
}  // namespace velmora::shell
