// An agent leaving in the middle of a stream, end to end: a client socket to
// the running gateway, the pipeline, the scripted upstream. The upstream must
// see its connection closed, the model's probe permit must come back without a
// result, and the request's log row must say "cancelled" — also when the
// upstream is silent at the moment the client leaves.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "gateway/pipeline/pipeline_support.h"
#include "routing/health/health_registry.h"
#include "support/fake_sink_support.h"
#include "support/live_gateway_support.h"
#include "support/raw_http_support.h"

namespace velmora::gateway {
namespace {

using namespace pipeline_testing;
using namespace std::chrono_literals;
using velmora::test_support::head;
using velmora::test_support::MockUpstream;
using velmora::test_support::Script;
using velmora::test_support::Step;
using Clock = std::chrono::steady_clock;

// The departure tests send a request from a client socket to a gateway in the same process, wait
// until the scripted upstream is at a known point and then close the socket. They look at the
// result from the other sides: the peer closes counted by the mock, the row in the fake sink and,
// in the first test, the model's health. The script is set before the request goes out, so the
// upstream's behaviour is fixed by then. The last test closes only the sending half and expects a
// normal reply instead.
const std::string kEvent =
    R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})"
    "\n\n";

// A socket that has sent `request` and received reply bytes holding `until`.
int open_stream(std::uint16_t port, const std::string& request, std::string_view until) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The timeout applies to each recv, not to the whole wait. If nothing arrives for 5 s, recv
  // returns -1 and the helper gives up instead of hanging the test run.
  timeval five{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  // MSG_NOSIGNAL turns a send on a closed connection into an error; without it, SIGPIPE would end
  // the test process. A short send counts as a failure because no loop sends the rest.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[4096];
  // The search covers all bytes received so far, so `until` is found even when it is split over
  // two reads.
  while (got.find(until) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is the server's close, -1 an error or the timeout. In either case `until` did not come,
    // and the descriptor must be closed here because the caller gets only -1.
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  // The caller now owns the open descriptor and must close it. Bytes that arrived together with
  // `until` are dropped.
  return fd;
}

struct DepartureCase {
  const char* label;
  std::string path;
  std::string body;
  // A view, not a copy: the rows fill it with string literals, which outlive the table.
  std::string_view first_bytes;  // what the client waits for before it leaves
  Script script;
};

// The model goes from ready_to_probe to probing and must come back to ready_to_probe: the permit
// is given up with neither a success nor a failure recorded.
TEST(ClientDeparture, UpstreamClosedPermitReleasedAndLoggedCancelled) {
  // One event, then 50 more at 100 ms intervals: about 5 s of stream. That is well past the 1500
  // ms allowed for the close, so the script cannot simply have run out.
  Script paced{head(200, sse_type()), Step::chunk(kEvent)};
  for (int i = 0; i < 50; ++i) {
    paced.push_back(Step::pause(100ms));
    paced.push_back(Step::chunk(kEvent));
  }
  paced.push_back(Step::last_chunk());
  // One event, then nothing for 30 s: only the client's socket tells.
  const Script silent{head(200, sse_type()), Step::chunk(kEvent), Step::pause(30s), Step::last_chunk()};
  const std::string chat = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
  // The Messages API requires `max_tokens`; the chat API does not.
  const std::string messages =
      R"({"model":"m","max_tokens":50,"stream":true,"messages":[{"role":"user","content":"Hi"}]})";
  // With an event every 100 ms the gateway could also notice the departure when a write to the
  // client fails. In the silent cases there is nothing to write. The translated case waits for
  // `content_block_delta`, an event name that the chat upstream does not send, so the translation
  // is known to be running when the client leaves.
  const std::vector<DepartureCase> cases = {
      {"pass-through, events every 100 ms", "/v1/chat/completions", chat, "data: ", paced},
      {"pass-through, upstream silent", "/v1/chat/completions", chat, "data: ", silent},
      {"translated, upstream silent", "/v1/messages", messages, "content_block_delta", silent},
  };
  for (const DepartureCase& c : cases) {
    SCOPED_TRACE(c.label);
    MockUpstream mock;
    mock.set_script(c.script);
    config::AppConfig cfg;
    cfg.gateway.proxy_mode = "direct";
    cfg.gateway.stream_idle_seconds = 120;  // the stall must not end the stream by itself
    cfg.providers = {upstream_provider("p", mock)};
    cfg.models = {upstream_model("m", "p")};
    auto store = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", cfg);
    auto sink = std::make_shared<velmora::test_support::FakeSink>(0ms, cfg);
    Result<RunningServer> server = start_pipeline_gateway(store, sink);
    ASSERT_TRUE(server.ok()) << server.error().message;

    // A 429 opens the model's circuit for a second; the request is then its probe.
    auto opening = routing::acquire_attempt_permit(server->health, "m");
    // This has to be an ASSERT: dereferencing an empty optional in the next line would be
    // undefined.
    ASSERT_TRUE(opening);
    // The 429 also becomes the model's `last_status`, which must still be there at the end of the
    // case.
    routing::record_attempt_result(std::move(*opening), 429, 1, {});
    // 100 ms longer than the one-second circuit. With a wait under a second the circuit would
    // still be open and the next check would fail.
    std::this_thread::sleep_for(1100ms);
    ASSERT_EQ(routing::health_snapshot(*server->health).at(0).state, "ready_to_probe");

    const int fd = open_stream(server->bound_port,
                               velmora::test_support::post_request(server->bound_port, c.path, c.body), c.first_bytes);
    ASSERT_GE(fd, 0);
    // Shows that the request really holds the probe permit. Without this check, ready_to_probe at
    // the end could also mean that no permit was ever taken.
    EXPECT_EQ(routing::health_snapshot(*server->health).at(0).state, "probing");
    const auto left = Clock::now();
    ::close(fd);

    EXPECT_TRUE(mock.wait_for_peer_closes(1, 1500ms)) << "the upstream transfer was not cancelled";
    // An ASSERT, because `logs().at(0)` below throws when there is no row.
    ASSERT_TRUE(sink->wait_for_logs(1, 2s)) << "no log row within 2 s of the client leaving";
    // The two waits above could take 3.5 s together; this holds both of them, and the close
    // itself, to 2 s in total.
    EXPECT_LT(Clock::now() - left, 2s);
    const config::RequestLog log = sink->logs().at(0);
    EXPECT_EQ(log.status, "cancelled");
    EXPECT_EQ(log.error, "Client disconnected before completion");
    // Taken after the log row has arrived, so the check relies on the permit being back by then.
    const routing::HealthView health = routing::health_snapshot(*server->health).at(0);
    EXPECT_EQ(health.state, "ready_to_probe") << "the probe permit was not released";
    EXPECT_EQ(health.last_status, 429) << "a departed client is no result of the model's";
    // The server is asked to stop and its task awaited while the mock, store and sink are still in
    // scope.
    server->shutdown->send();
    EXPECT_TRUE(server->task.wait_for(5s));
  }
}

// A connected socket that has sent `request`; -1 on failure.
int send_request(std::uint16_t port, const std::string& request) {
  // Connects and sends as `open_stream` does, but reads nothing: the reply may not have begun when
  // this returns.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // `read_to_end` depends on this timeout; without it, a connection that stays open would block it
  // forever.
  timeval five{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &five, sizeof five);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or 5 s pass).
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A close, an error and a timeout all end here with whatever has arrived, so the caller must
    // judge from the text whether it is complete. The 5 s start again with each piece received.
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// No part of the reply has been sent when the client leaves, so no failed write can reveal it.
TEST(ClientDeparture, LeavingBeforeTheReplyHeadCancelsTheUpstream) {
  struct Case {
    const char* label;
    std::string path;
    std::string body;
    Script script;
  };
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"Hi"}]})";
  const std::string streamed = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
  // No `model` field: Gemini names the model in the path, here `models/m:generateContent`.
  const std::string gemini = R"({"contents":[{"role":"user","parts":[{"text":"Hi"}]}]})";
  // The last script sends the start of a JSON object and then hangs, so the collected body never
  // becomes complete.
  const std::vector<Case> cases = {
      {"non-streamed, upstream silent before its head", "/v1/chat/completions", chat, Script{Step::hang()}},
      {"streamed, upstream silent before its head", "/v1/chat/completions", streamed, Script{Step::hang()}},
      // The Gemini endpoint collects the whole upstream reply inside its handler.
      {"gemini, upstream body stalls", "/v1beta/models/m:generateContent", gemini,
       Script{head(200, json_type()), Step::chunk(R"({"id":"c1",)"), Step::hang()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    velmora::test_support::LiveGateway gw;
    gw.mock.set_script(c.script);
    const int fd = send_request(gw.port(), velmora::test_support::post_request(gw.port(), c.path, c.body));
    ASSERT_GE(fd, 0);
    // Leaving earlier could end the request before an upstream connection exists, and there would
    // be no peer close to wait for.
    ASSERT_TRUE(gw.mock.wait_for_requests(1, 2s));
    std::this_thread::sleep_for(100ms);  // the upstream has the request; nothing has come back
    const auto left = Clock::now();
    ::close(fd);

    // The response timeout is 10 s: only the client's socket can end this sooner.
    EXPECT_TRUE(gw.mock.wait_for_peer_closes(1, 1500ms)) << "the upstream transfer was not cancelled";
    ASSERT_TRUE(gw.sink->wait_for_logs(1, 2s)) << "no log row within 2 s of the client leaving";
    EXPECT_LT(Clock::now() - left, 2s);
    const config::RequestLog log = gw.sink->logs().at(0);
    EXPECT_EQ(log.status, "cancelled");
    EXPECT_EQ(log.error, "Client disconnected before completion");
    // Counted after the log row, so a retry made before the request ended would show up here.
    EXPECT_EQ(gw.mock.request_count(), 1u) << "a departed client's request was retried";
  }
}

// A connection's watches share one state: the watches of a served request
// must neither cancel the next request nor leave it unwatched.
TEST(ClientDeparture, LaterRequestsOnAKeptAliveConnectionAreWatchedToo) {
  // Only the first request differs between the cases; the second is the same non-streamed chat
  // request on the same connection.
  struct Case {
    const char* label;
    std::string first_body;
    Script first_script;
  };
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"Hi"}]})";
  const std::string streamed = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
  // `finish_reason` "stop" and `[DONE]` end the first stream properly, so its row can say
  // "success".
  const std::string finish =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\ndata: [DONE]\n\n";
  const std::vector<Case> cases = {
      {"after a non-streamed reply", chat, velmora::test_support::reply(200, json_type(), chat_reply("Hello"))},
      // Its reply body is watched as well: two watches before the next request.
      {"after a streamed reply", streamed,
       Script{head(200, sse_type()), Step::chunk(kEvent), Step::chunk(finish), Step::last_chunk()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    velmora::test_support::LiveGateway gw;
    const Script first = c.first_script;
    // The first request gets the case's script and any later one hangs. The counter sits behind a
    // shared_ptr because an atomic cannot be copied, and a lambda holding it directly could not be
    // either. The pointer also lets the lambda's const call operator change the count.
    gw.mock.set_handler([first, served = std::make_shared<std::atomic<int>>(0)](const auto&) {
      return served->fetch_add(1) == 0 ? first : Script{Step::hang()};
    });
    std::optional<velmora::test_support::RawConnection> conn(std::in_place, gw.port());
    ASSERT_TRUE(conn->connected());
    const std::string path = "/v1/chat/completions";
    conn->send(velmora::test_support::post_request(gw.port(), path, c.first_body));
    // The first reply must be read to its end before the connection can carry the second request.
    std::optional<velmora::test_support::RawReply> reply = conn->read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->complete);
    // Waiting here puts the first request's row at index 0, so the second request's row is at
    // index 1.
    ASSERT_TRUE(gw.sink->wait_for_logs(1, 2s));
    EXPECT_EQ(gw.sink->logs().at(0).status, "success");

    conn->send(velmora::test_support::post_request(gw.port(), path, chat));
    ASSERT_TRUE(gw.mock.wait_for_requests(2, 2s));
    std::this_thread::sleep_for(100ms);  // the upstream has the request; nothing has come back
    const auto left = Clock::now();
    // Destroying the connection object is the client's departure; the optional makes that possible
    // in mid-test.
    conn.reset();

    EXPECT_TRUE(gw.mock.wait_for_peer_closes(1, 1500ms)) << "the second request's upstream was not cancelled";
    ASSERT_TRUE(gw.sink->wait_for_logs(2, 2s)) << "no log row within 2 s of the client leaving";
    EXPECT_LT(Clock::now() - left, 2s);
    EXPECT_EQ(gw.sink->logs().at(1).status, "cancelled");
  }
}

// A half-close can look like a departure to the server, which reads end of input in both cases.
// This client can still receive, so its request must run to the end and be logged as a success.
TEST(ClientDeparture, HalfClosedClientStillGetsItsReply) {
  struct Case {
    const char* label;
    std::string body;
    Script script;
    std::string_view expect_in_body;
  };
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"Hi"}]})";
  const std::string streamed = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
  Script slow = velmora::test_support::reply(200, json_type(), chat_reply("Hello"));
  // The pause goes before the head, so the client's half-close reaches the gateway while the
  // upstream is still silent.
  slow.insert(slow.begin(), Step::pause(300ms));
  const std::string finish =
      R"(data: {"id":"c1","object":"chat.completion.chunk","created":1,"model":"up","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
      "\n\ndata: [DONE]\n\n";
  Script slow_stream{Step::pause(300ms), head(200, sse_type()), Step::chunk(kEvent), Step::chunk(finish),
                     Step::last_chunk()};
  // Without the pause, the reply and the half-close race each other; with 300 ms in between, the
  // half-close comes first.
  const std::vector<Case> cases = {
      {"non-streamed, upstream answers at once", chat,
       velmora::test_support::reply(200, json_type(), chat_reply("Hello")), "Hello"},
      {"non-streamed, upstream answers after 300 ms", chat, slow, "Hello"},
      {"streamed, upstream answers after 300 ms", streamed, slow_stream, "data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    velmora::test_support::LiveGateway gw;
    gw.mock.set_script(c.script);
    const int fd =
        send_request(gw.port(), velmora::test_support::post_request(gw.port(), "/v1/chat/completions", c.body));
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);  // done sending; still reading
    // If the gateway keeps the connection open, this costs the case 5 s but still returns the
    // whole reply.
    std::string got = read_to_end(fd);
    ::close(fd);
    // An interim 100 Continue may come first; the client skips it.
    constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (std::string_view(got).starts_with(kInterim)) got.erase(0, kInterim.size());
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find(c.expect_in_body), std::string::npos) << got;
    ASSERT_TRUE(gw.sink->wait_for_logs(1, 2s));
    EXPECT_EQ(gw.sink->logs().at(0).status, "success");
  }
}

}  // namespace
}  // namespace velmora::gateway
