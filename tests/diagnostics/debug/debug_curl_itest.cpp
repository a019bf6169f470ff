// The debug curl against a scripted server standing in for the gateway.

#include "diagnostics/debug/debug_curl.h"

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "debug_test_support.h"
#include "loopback_support.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"

namespace velmora::diagnostics {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using velmora::test_support::MockUpstream;
using velmora::test_support::run_async;
using velmora::test_support::Script;
using velmora::test_support::Step;
namespace asio = boost::asio;

// The bytes a chunk message carries.
std::string chunk_bytes(const std::string& message) {
  // Both lookups throw when the key is missing or the text is not JSON, so passing a start or head
  // message here ends the test with an exception instead of yielding an empty string.
  const Json m = Json::parse(message);
  std::string out;
  // The bytes travel as numbers because JSON text has to be valid UTF-8 and a chunk can hold any
  // byte or end inside a character. The cast keeps the bit pattern: 195 becomes the byte 0xC3 even
  // where char is signed.
  for (const Json& b : m.at("bytes")) out += static_cast<char>(b.get<int>());
  return out;
}

// Collects every match in the order received, duplicates included, so comparing with a whole
// vector shows whether a header was replaced, added beside another or left out.
std::vector<std::string> values_of(const http::Headers& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (http::header_name_equals(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// Member order matters: gateway is built from the port of gateway_server, so the server has to be
// declared first. GoogleTest builds a new fixture for each test, so the progress log and the set
// of runs start fresh every time.
struct CurlFixture : ::testing::Test {
  MockUpstream gateway_server;
  test_support::FakeGateway gateway{gateway_server.port()};
  test_support::ProgressLog progress;
  DebugCurlRuns runs;
  // True only while the count is exactly one, so it suits tests that send a single request. Once
  // it holds, the run is admitted and its request is out, which makes it the point from which to
  // cancel or try a second run.
  std::function<bool()> request_arrived = [this] { return gateway_server.request_count() == 1; };

  // Blocks until the run has ended, so the progress log is complete on return. The log keeps
  // growing over repeated calls in one test; loops that inspect messages per round use a log of
  // their own.
  Result<Json> run(DebugCurlInput input) {
    return run_async(debug_curl(gateway.env(), std::move(input), progress.sink(), runs));
  }
};

TEST_F(CurlFixture, SendsTheRequestAsWrittenAndReportsHeadAndChunksInOrder) {
  // The body is split in the middle of the JSON to show that chunks are passed on without waiting
  // for a parsable whole. The 20 ms pause is what the lower bound on elapsed_ms below relies on.
  gateway_server.set_script({
      velmora::test_support::head(200, {{"Content-Type", "application/json"}, {"X-Velmora-Request-Id", "req-1"}}),
      Step::chunk("{\"ok\""),
      Step::pause(20ms),
      Step::chunk(":true}"),
      Step::last_chunk(),
  });
  // Stored under the same id the reply carries in its request id header; that match is how the
  // telemetry is found.
  gateway.store_log("req-1", "velmora/auto");
  const Json body =
      Json::parse(R"({"stream":false,"model":"velmora/auto","messages":[{"role":"user","content":"hi"}]})");
  auto got = run({"run-1",
                  "chat/completions",
                  body,
                  {{"x-velmora-binding", "route-a"}, {"User-Agent", "mine/1"}, {"Authorization", "Bearer k"}}});
  ASSERT_TRUE(got.ok()) << got.error().message;

  ASSERT_EQ(gateway_server.request_count(), 1u);
  const auto req = gateway_server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  // The keys come out sorted, not in the order written above, because nlohmann::json keeps object
  // members in a sorted map. Values are unchanged and no whitespace is added.
  EXPECT_EQ(req.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"velmora/auto","stream":false})");
  EXPECT_EQ(values_of(req.headers, "x-velmora-binding"), std::vector<std::string>{"route-a"});
  EXPECT_EQ(values_of(req.headers, "authorization"), std::vector<std::string>{"Bearer k"});
  // The caller's User-Agent does not replace the built-in one: both are sent, the caller's first.
  EXPECT_EQ(values_of(req.headers, "user-agent"), (std::vector<std::string>{"mine/1", "Velmora/Debug"}));
  // The caller gave no content type here, so this is the default.
  EXPECT_EQ(values_of(req.headers, "content-type"), std::vector<std::string>{"application/json"});
  EXPECT_TRUE(values_of(req.headers, "proxy-connection").empty());

  const auto messages = progress.messages();
  // Only a minimum is checked, since how many chunk messages the body becomes depends on how the
  // reads fall. Index 0 is the start, index 1 the head, and everything from index 2 on is body,
  // joined before comparing.
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], R"({"started":true})");
  const Json head = Json::parse(messages[1]);
  EXPECT_EQ(head["status"], 200);
  // Header names are reported in lower case, although the server sent them capitalised.
  EXPECT_EQ(head["headers"]["x-velmora-request-id"], "req-1");
  EXPECT_EQ(head["headers"]["content-type"], "application/json");
  std::string streamed;
  for (std::size_t i = 2; i < messages.size(); ++i) streamed += chunk_bytes(messages[i]);
  EXPECT_EQ(streamed, "{\"ok\":true}");

  // An exact count, so a field added to the result has to be added to this test too: status,
  // headers, body, elapsed_ms and telemetry.
  EXPECT_EQ(got->size(), 5u) << got->dump();
  EXPECT_EQ((*got)["status"], 200);
  EXPECT_EQ((*got)["body"], "{\"ok\":true}");
  EXPECT_EQ((*got)["headers"], head["headers"]);
  EXPECT_TRUE((*got)["elapsed_ms"].is_number_unsigned());
  EXPECT_GE((*got)["elapsed_ms"].get<std::uint64_t>(), 20u);
  EXPECT_EQ((*got)["telemetry"]["id"], "req-1");
  EXPECT_EQ((*got)["telemetry"]["requested_model"], "velmora/auto");
  EXPECT_FALSE(runs.contains("run-1"));
}

TEST_F(CurlFixture, EveryByteValueSurvivesTheChunkMessagesAndTheBodyIsLossyUtf8) {
  std::string bytes;
  // Covers NUL, control characters and bytes that are invalid as UTF-8 on their own. The two-byte
  // character appended afterwards is valid, so the text holds both kinds.
  for (int v = 0; v < 256; ++v) bytes += static_cast<char>(v);
  bytes += "caf\xC3\xA9";
  gateway_server.set_script(velmora::test_support::reply(200, {}, bytes));
  auto got = run({"bin", "messages", Json::object(), {}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  const auto messages = progress.messages();
  std::string streamed;
  for (std::size_t i = 2; i < messages.size(); ++i) streamed += chunk_bytes(messages[i]);
  EXPECT_EQ(streamed, bytes);
  EXPECT_EQ((*got)["body"], utf8_lossy(bytes));
  // Without this, the check above would also pass if the conversion changed nothing.
  EXPECT_NE((*got)["body"].get<std::string>(), bytes);
}

// Unlike User-Agent, which is sent twice, a caller's content type leaves exactly one header on the
// wire.
TEST_F(CurlFixture, CallersContentTypeReplacesTheDefault) {
  gateway_server.set_script(velmora::test_support::reply(200, {}, "{}"));
  auto got = run({"ct", "messages", Json::object(), {{"Content-Type", "application/json; charset=utf-8"}}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  const auto req = gateway_server.requests().at(0);
  EXPECT_EQ(values_of(req.headers, "content-type"), std::vector<std::string>{"application/json; charset=utf-8"});
}

TEST_F(CurlFixture, RefusedHeadersInAnyCaseAfterTheStartMessage) {
  // The same id is used in every round, so each refusal must release it; otherwise the second
  // round would fail with the already-running error. The harmless header placed first shows that
  // the whole list is checked.
  for (const char* name : {"Content-Length", "HOST", "host", "Connection", "TRANSFER-encoding"}) {
    test_support::ProgressLog local;
    auto got = run_async(debug_curl(
        gateway.env(), {"refused", "responses", Json::object(), {{"x-ok", "1"}, {name, "5"}}}, local.sink(), runs));
    ASSERT_FALSE(got.ok()) << name;
    // The name is echoed as the caller spelled it, not in lower case.
    EXPECT_EQ(got.error().message, std::string("Unsupported header: ") + name);
    EXPECT_EQ(local.messages(), std::vector<std::string>{R"({"started":true})"}) << name;
    EXPECT_FALSE(runs.contains("refused")) << name;
  }
  EXPECT_EQ(gateway_server.request_count(), 0u);
}

TEST_F(CurlFixture, HeaderNamesAndValuesThatCouldSplitTheRequestAreRefused) {
  struct Row {
    const char* label;
    http::Header header;
    std::string error;
  };
  // A bad value is reported with its header's name, a bad name without repeating it. The first row
  // would put a second header line on the wire if written out as it is. The NUL row passes a
  // length of 3 because a plain literal would end at the NUL and leave just "a".
  const Row rows[] = {
      {"crlf_injection",
       {"x-note", "a\r\nx-velmora-binding: other"},
       "Header x-note has control characters in its value"},
      {"lone_lf", {"x-note", "a\nb"}, "Header x-note has control characters in its value"},
      {"lone_cr", {"x-note", "a\rb"}, "Header x-note has control characters in its value"},
      {"nul", {"x-note", std::string("a\0b", 3)}, "Header x-note has control characters in its value"},
      {"name_with_space", {"x note", "v"}, "Invalid header name"},
      {"name_with_colon", {"x:note", "v"}, "Invalid header name"},
      {"name_with_crlf", {"x\r\nhost", "v"}, "Invalid header name"},
      {"empty_name", {"", "v"}, "Invalid header name"},
  };
  for (const Row& row : rows) {
    auto got = run({"bad", "messages", Json::object(), {row.header}});
    ASSERT_FALSE(got.ok()) << row.label;
    EXPECT_EQ(got.error().message, row.error) << row.label;
  }
  EXPECT_EQ(gateway_server.request_count(), 0u);
}

TEST_F(CurlFixture, SameIdIsRefusedWhileRunningAndTheFirstRunIsUnaffected) {
  // The 300 ms pause keeps the first run open while the second is attempted with the same id.
  gateway_server.set_script({velmora::test_support::head(200, {}), Step::chunk("one"), Step::pause(300ms),
                             Step::chunk("two"), Step::last_chunk()});
  test_support::ProgressLog second_progress;
  // The closure is held in a named variable because a lambda coroutine reads its captures through
  // the closure object, which must outlive the coroutine.
  auto work = [&]() -> asio::awaitable<std::pair<Result<Json>, Result<Json>>> {
    DebugCurlInput input{"same", "messages", Json::object(), {}};
    test_support::Outcome first =
        co_await test_support::spawn_run(debug_curl(gateway.env(), input, progress.sink(), runs));
    EXPECT_TRUE(co_await test_support::wait_until(request_arrived));
    // Awaited to its end while the first run is still in progress, so the refusal comes from the
    // id being taken.
    Result<Json> second = co_await debug_curl(gateway.env(), input, second_progress.sink(), runs);
    cancel_debug_curl_run("not-running", runs);  // stops nothing
    std::function<bool()> ended = [&] { return first->has_value(); };
    EXPECT_TRUE(co_await test_support::wait_until(ended));
    co_return std::pair<Result<Json>, Result<Json>>{std::move(**first), std::move(second)};
  };
  auto [first, second] = run_async(work());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, kCurlAlreadyRunning);
  // The id is checked before the start message is sent, whereas header checks come after it. A
  // refused duplicate therefore leaves no progress at all.
  EXPECT_TRUE(second_progress.messages().empty());
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ((*first)["body"], "onetwo");
  EXPECT_EQ(gateway_server.request_count(), 1u);
}

TEST_F(CurlFixture, CancelDuringTheBodyStopsTheRunAndDropsTheConnection) {
  gateway_server.set_script({velmora::test_support::head(200, {}), Step::chunk("partial"), Step::hang()});
  auto work = [&]() -> asio::awaitable<Result<Json>> {
    DebugCurlInput input{"stop-me", "responses", Json::object(), {}};
    test_support::Outcome run =
        co_await test_support::spawn_run(debug_curl(gateway.env(), input, progress.sink(), runs));
    // Three messages means start, head and the first chunk, so the cancel lands while the body is
    // being read. The script then hangs, leaving the cancel as what ends the run.
    std::function<bool()> chunk_sent = [&] { return progress.messages().size() >= 3; };
    EXPECT_TRUE(co_await test_support::wait_until(chunk_sent));
    cancel_debug_curl_run("stop-me", runs);
    std::function<bool()> ended = [&] { return run->has_value(); };
    EXPECT_TRUE(co_await test_support::wait_until(ended, 2s));
    co_return std::move(**run);
  };
  const auto start = std::chrono::steady_clock::now();
  auto got = run_async(work());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kCurlStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const auto messages = progress.messages();
  ASSERT_EQ(messages.size(), 3u) << "start, head and the chunk already sent stay sent";
  EXPECT_EQ(chunk_bytes(messages[2]), "partial");
  // The run's result says nothing about the socket, so the closing is observed from the server's
  // side.
  EXPECT_TRUE(gateway_server.wait_for_peer_closes(1, 2s)) << "the connection to the gateway is dropped";
  EXPECT_FALSE(runs.contains("stop-me"));
}

// Here the server has the request but never answers, so the run is stopped while waiting for the
// head. The start message is the only one sent.
TEST_F(CurlFixture, CancelBeforeTheHeadStopsTheRun) {
  gateway_server.set_script({Step::hang()});
  auto work = [&]() -> asio::awaitable<Result<Json>> {
    DebugCurlInput input{"early", "responses", Json::object(), {}};
    test_support::Outcome run =
        co_await test_support::spawn_run(debug_curl(gateway.env(), input, progress.sink(), runs));
    EXPECT_TRUE(co_await test_support::wait_until(request_arrived));
    cancel_debug_curl_run("early", runs);
    std::function<bool()> ended = [&] { return run->has_value(); };
    EXPECT_TRUE(co_await test_support::wait_until(ended, 2s));
    co_return std::move(**run);
  };
  auto got = run_async(work());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kCurlStopped);
  EXPECT_EQ(progress.messages(), std::vector<std::string>{R"({"started":true})"});
}

// A run cancelled while a new run takes its id: the old run's end must leave
// the new run registered (and so still cancellable, its id still reserved).
TEST_F(CurlFixture, CancelledRunEndingAfterANewRunTookItsIdLeavesTheNewRun) {
  gateway_server.set_script({Step::hang()});
  RunToken newer;
  auto work = [&]() -> asio::awaitable<Result<Json>> {
    DebugCurlInput input{"shared-id", "responses", Json::object(), {}};
    test_support::Outcome old_run =
        co_await test_support::spawn_run(debug_curl(gateway.env(), input, progress.sink(), runs));
    EXPECT_TRUE(co_await test_support::wait_until(request_arrived));
    // No suspension between these two: the new run is admitted before the old
    // one can resume and clean up.
    cancel_debug_curl_run("shared-id", runs);
    // Admission succeeds straight after the cancel, so cancelling frees the id at once rather than
    // when the old run finishes.
    newer = runs.admit("shared-id");
    std::function<bool()> ended = [&] { return old_run->has_value(); };
    EXPECT_TRUE(co_await test_support::wait_until(ended, 2s));
    co_return std::move(**old_run);
  };
  auto got = run_async(work());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message, kCurlStopped);
  ASSERT_NE(newer, nullptr);
  // If the old run's cleanup erased whatever is registered under its id, this would be false and
  // the final cancel would not reach the new token. A null result from admit means the id is still
  // taken.
  EXPECT_TRUE(runs.contains("shared-id"));
  EXPECT_EQ(runs.admit("shared-id"), nullptr);
  cancel_debug_curl_run("shared-id", runs);
  EXPECT_TRUE(newer->fired());
}

TEST_F(CurlFixture, ReplyOfExactly4MiBIsWholeAndOneMoreByteFails) {
  struct Row {
    const char* label;
    std::size_t size;
    bool ok;
  };
  // The bound is inclusive: a reply of exactly kMaxCurlReplyBytes passes and one byte more fails
  // the whole run. The filler is ASCII, so the UTF-8 conversion leaves the body's length equal to
  // the bytes received.
  for (const Row& row :
       {Row{"exactly_4_mib", kMaxCurlReplyBytes, true}, Row{"one_byte_more", kMaxCurlReplyBytes + 1, false}}) {
    gateway_server.set_script(velmora::test_support::reply(200, {}, std::string(row.size, 'z')));
    test_support::ProgressLog local;
    auto got = run_async(debug_curl(gateway.env(), {"big", "messages", Json::object(), {}}, local.sink(), runs));
    std::size_t streamed = 0;
    const auto messages = local.messages();
    for (std::size_t i = 2; i < messages.size(); ++i) streamed += chunk_bytes(messages[i]).size();
    if (row.ok) {
      ASSERT_TRUE(got.ok()) << row.label << ": " << got.error().message;
      EXPECT_EQ((*got)["body"].get_ref<const std::string&>().size(), row.size) << row.label;
      EXPECT_EQ(streamed, row.size) << row.label;
    } else {
      ASSERT_FALSE(got.ok()) << row.label;
      EXPECT_EQ(got.error().message, kCurlReplyTooLarge) << row.label;
      // Only an upper limit can be checked, because how much was streamed before the failure
      // depends on how the reads split the reply.
      EXPECT_LE(streamed, kMaxCurlReplyBytes) << row.label << ": the chunk past the bound is not sent";
    }
  }
}

TEST_F(CurlFixture, ReplyWithoutRequestIdLooksUpTheEmptyIdFiveTimes) {
  gateway_server.set_script(
      velmora::test_support::reply(404, {{"X-Note", "caf\xC3\xA9"}}, R"({"error":{"code":"gateway_paused"}})"));
  const auto start = std::chrono::steady_clock::now();
  auto got = run({"paused", "chat/completions", Json::object(), {}});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.ok()) << got.error().message;
  // An HTTP error status is still a successful run; its status and body are returned like any
  // other reply.
  EXPECT_EQ((*got)["status"], 404);
  EXPECT_EQ((*got)["body"], R"({"error":{"code":"gateway_paused"}})");
  EXPECT_EQ((*got)["headers"]["x-note"], "");
  EXPECT_TRUE((*got)["telemetry"].is_null());
  EXPECT_EQ(gateway.lookups(), std::vector<std::string>(5, ""));
  // The lookups are spaced out rather than made back to back, so a reply with no matching log
  // takes at least this long to return.
  EXPECT_GE(took, 100ms);
}

TEST_F(CurlFixture, FailedLookupsGiveNullTelemetry) {
  gateway_server.set_script(velmora::test_support::reply(200, {{"x-velmora-request-id", "r9"}}, "{}"));
  // A matching log exists, so null telemetry can only come from the lookups failing. A failure is
  // retried as often as a miss, and does not fail the run.
  gateway.store_log("r9", "velmora/auto");
  gateway.fail_lookups();
  auto got = run({"lookup", "messages", Json::object(), {}});
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE((*got)["telemetry"].is_null());
  EXPECT_EQ(gateway.lookups().size(), 5u);
}

TEST(CurlTransport, RefusedConnectionEndsWithTheClientsText) {
  test_support::FakeGateway gateway(test_support::closed_loopback_port());
  DebugCurlRuns runs;
  // A null sink is accepted: the run goes ahead without reporting progress.
  auto got = run_async(debug_curl(gateway.env(), {"r", "messages", Json::object(), {}}, nullptr, runs));
  ASSERT_FALSE(got.ok());
  // The wording comes from the client library and can differ by platform, so the test asks only
  // for some text that is not the stopped message.
  EXPECT_FALSE(got.error().message.empty());
  EXPECT_NE(got.error().message, kCurlStopped);
  EXPECT_FALSE(runs.contains("r"));
}

TEST(CurlTransport, RedirectIsReturnedNotFollowed) {
  // A live server is the redirect target, so a followed redirect would show up in its request
  // count.
  MockUpstream elsewhere;
  MockUpstream gateway_server;
  gateway_server.set_script(velmora::test_support::reply(302, {{"Location", elsewhere.url("/v1/messages")}}, ""));
  test_support::FakeGateway gateway(gateway_server.port());
  DebugCurlRuns runs;
  auto got = run_async(debug_curl(gateway.env(), {"r", "messages", Json::object(), {}}, nullptr, runs));
  ASSERT_TRUE(got.ok()) << got.error().message;
  EXPECT_EQ((*got)["status"], 302);
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace velmora::diagnostics
