// The reply bodies over real upstream transfers: the scripted loopback upstream
// through the outbound client.

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "gateway/body/health_reporting_body.h"
#include "gateway/body/translated_body.h"
#include "gateway/body/upstream_body.h"
#include "gateway/usage/usage_tracker.h"
#include "http/http_client.h"
#include "support/body_support.h"
#include "support/mock_upstream.h"
#include "support/process_stats_support.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using config::ApiFormat;
using test_support::drain;
using test_support::Drained;
using test_support::kHello;
using test_support::kStop;
using test_support::kUpstreamError;
using test_support::kWorld;
using test_support::log_of;
using test_support::Probe;
using test_support::state_of;
using test_support::stream_record;
using velmora::test_support::head;
using velmora::test_support::MockUpstream;
using velmora::test_support::Script;
using velmora::test_support::Step;
using Clock = std::chrono::steady_clock;

Step sse_head() {
  return head(200, {{"content-type", "text/event-stream"}});
}

// A client that connects straight to the loopback upstream. A failed create is recorded as a test
// failure and yields null, since EXPECT_TRUE does not leave the function.
std::shared_ptr<http::HttpClient> make_client() {
  http::ClientOptions o;
  o.proxy_mode = http::ProxyMode::direct;
  o.connect_timeout = 2s;
  auto c = http::HttpClient::create(std::move(o));
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// Starts a request and waits for its head, as the attempt does before it
// chooses a body.
asio::awaitable<http::Transfer> open_upstream(http::HttpClient& client, std::string url) {
  // The url comes in by value, so the coroutine frame holds its own copy across the waits below.
  // The client is a reference and must outlive the awaitable.
  http::Request r;
  r.url = std::move(url);
  Result<http::Transfer> t = client.start(std::move(r));
  EXPECT_TRUE(t.ok());
  Result<http::ResponseHead> h = co_await t->head(5s);
  EXPECT_TRUE(h.ok()) << (h.ok() ? "" : h.error().message);
  // The transfer is moved out of the Result: from here the caller owns it, and the body built over
  // it decides how long it lives.
  co_return std::move(*t);
}

// Waits on a timer of the coroutine's own executor. A blocking sleep would hold the thread that
// also drives the transfers, and no chunk could arrive meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The pass-through body, or the translated one for a Messages client.
asio::awaitable<BodyPtr> open_body(http::HttpClient& client, std::string url, RecordHandle record,
                                   std::uint64_t idle_seconds, bool translated) {
  // The idle deadline is the innermost layer, so its error passes through the layer chosen below,
  // which puts the failure on the record. With the order reversed a timeout would reach the
  // consumer unrecorded.
  BodyPtr body = idle_timeout_stream(co_await open_upstream(client, url), idle_seconds);
  if (translated) {
    co_return start_translated_stream(std::move(body), ApiFormat::chat_completions, ApiFormat::messages, "model-x", {},
                                      record);
  }
  co_return tracked_upstream_stream(std::move(body), record);
}

// Reads the error as the record stands now, without finish(), so a test can still end the record
// afterwards.
std::string record_error(const RecordHandle& record) {
  return log_of(*record).error;
}

// One upstream, client and record per test. The record is shared with the body and can be read
// after the body is gone. Members are destroyed in reverse order, so the client goes before the
// upstream it talks to.
struct Fixture {
  MockUpstream up;
  std::shared_ptr<http::HttpClient> client = make_client();
  RecordHandle record = stream_record(ApiFormat::chat_completions);

  Drained run(Script script, bool translated, std::uint64_t idle_seconds = 5) {
    up.set_script(std::move(script));
    // The closure is a temporary that lives until the end of this full expression, and run_async
    // returns within it, so the captured references stay valid. The body is a local of the
    // coroutine: it is destroyed before run() returns, which lets callers check afterwards that
    // the upstream connection was closed.
    return velmora::test_support::run_async([&]() -> asio::awaitable<Drained> {
      BodyPtr body = co_await open_body(*client, up.url(), record, idle_seconds, translated);
      co_return co_await drain(*body);
    }());
  }
};

// ---- Idle deadline -------------------------------------------------------------

TEST(UpstreamBodies, PassThroughIdleStallCutsTheTransfer) {
  // The first chunk comes at once and the next ask fails after the 1 s idle deadline. The upper
  // bound of 2.5 s lies below the 3 s pause, so a body that merely sat the pause out would fail
  // the test.
  Fixture f;
  const auto t0 = Clock::now();
  Drained d =
      f.run({sse_head(), Step::chunk(kHello), Step::pause(3s), Step::chunk(kStop), Step::last_chunk()}, false, 1);
  const auto took = Clock::now() - t0;
  EXPECT_EQ(d.joined(), kHello);
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->message, "Upstream idle timeout");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);
  // The consumer gets the precise timeout message, while the record keeps the general text that
  // any interrupted read leaves.
  EXPECT_EQ(record_error(f.record), "Upstream connection interrupted");
  EXPECT_TRUE(f.up.wait_for_peer_closes(1, 1s)) << "the stalled transfer is released";
}

// The same stall as in the test above, with the other outcome: the translated body turns the error
// into a last event for the client and then ends normally, so drain() reports no error. The record
// names the conversion, not the connection.
TEST(UpstreamBodies, TranslatedIdleStallSendsTheFailureEventAndEnds) {
  Fixture f;
  Drained d =
      f.run({sse_head(), Step::chunk(kHello), Step::pause(3s), Step::chunk(kStop), Step::last_chunk()}, true, 1);
  EXPECT_FALSE(d.error.has_value());
  EXPECT_NE(d.chunks.back().find("Upstream connection interrupted"), std::string::npos) << d.chunks.back();
  EXPECT_EQ(record_error(f.record), "Response conversion failed");
}

TEST(UpstreamBodies, IdleDeadlineCountsFromTheAsk) {
  // The upstream is silent for 1.5 s, but the consumer asks only 1 s after the
  // first chunk: its 1 s wait is not over when the second chunk comes.
  Fixture f;
  // With times from the first chunk: "b" is sent at 1.5 s, the second ask comes at about 1 s and
  // may wait until about 2 s. A deadline counted from the arrival of "a" would have run out at 1
  // s, before "b".
  f.up.set_script({sse_head(), Step::chunk("a"), Step::pause(1500ms), Step::chunk("b"), Step::last_chunk()});
  Drained d = velmora::test_support::run_async([&]() -> asio::awaitable<Drained> {
    BodyPtr body = idle_timeout_stream(co_await open_upstream(*f.client, f.up.url()), 1);
    Drained out;
    // The first chunk is taken by hand so that the sleep falls between two asks; drain() would ask
    // again at once.
    auto first = co_await body->next();
    out.chunks.push_back(**first);
    co_await sleep_for(1000ms);
    Drained rest = co_await drain(*body);
    out.chunks.insert(out.chunks.end(), rest.chunks.begin(), rest.chunks.end());
    out.error = rest.error;
    co_return out;
  }());
  EXPECT_FALSE(d.error.has_value()) << d.error->message;
  EXPECT_EQ(d.joined(), "ab");
}

TEST(UpstreamBodies, ReadErrorIsYieldedOnceThenTheEnd) {
  Fixture f;
  // The connection closes without the last chunk, so the HTTP body is cut short. The pause lets
  // the first chunk arrive ahead of the close.
  f.up.set_script({sse_head(), Step::chunk(kHello), Step::pause(50ms), Step::close()});
  auto items =
      velmora::test_support::run_async([&]() -> asio::awaitable<std::vector<Result<std::optional<std::string>>>> {
        BodyPtr body = idle_timeout_stream(co_await open_upstream(*f.client, f.up.url()), 5);
        std::vector<Result<std::optional<std::string>>> out;
        // Asks three times whatever comes back, so that the item after the error is seen too: a
        // chunk, then the error, then an empty optional.
        for (int i = 0; i < 3; ++i) out.push_back(co_await body->next());
        co_return out;
      }());
  EXPECT_TRUE(items[0].ok() && items[0]->has_value());
  ASSERT_FALSE(items[1].ok());
  EXPECT_EQ(items[1].error().message, "Upstream read failed");
  // The outer message is fixed, while the cause carries the detail of the transport. That text can
  // differ between systems, so it is checked only for being there.
  ASSERT_TRUE(items[1].error().cause);
  EXPECT_FALSE(items[1].error().cause->message.empty());
  EXPECT_TRUE(items[2].ok() && !items[2]->has_value()) << "after the error, the end";
}

// ---- Translated stream ends ------------------------------------------------------

struct EndCase {
  const char* label;
  Script script;
  // Text to be found inside the last chunk the client receives, not the whole chunk.
  const char* last_chunk_has;
  // The exact error on the record; empty when the stream ended well.
  const char* record_error;
};

class TranslatedEnd : public ::testing::TestWithParam<EndCase> {};

// Good and bad ends look alike to the consumer here, as the body yields no error in either. They
// differ in the text of the last chunk and in the record.
TEST_P(TranslatedEnd, OverTheWire) {
  const EndCase& c = GetParam();
  Fixture f;
  Drained d = f.run(c.script, true);
  EXPECT_FALSE(d.error.has_value()) << c.label;
  // Fatal, because back() on an empty vector below would be undefined.
  ASSERT_FALSE(d.chunks.empty());
  EXPECT_NE(d.chunks.back().find(c.last_chunk_has), std::string::npos) << c.label << ": " << d.chunks.back();
  EXPECT_EQ(record_error(f.record), c.record_error) << c.label;
}

// The first two cases both end with a proper last chunk, so only the SSE content tells them apart:
// a data line without its blank line is a cut frame, while a lone CRLF after the finish frame is
// no frame at all. The last case has whole frames but no last chunk, so the transfer itself fails.
INSTANTIATE_TEST_SUITE_P(
    Wire, TranslatedEnd,
    ::testing::Values(EndCase{"ends inside a data line",
                              {sse_head(), Step::chunk(kHello), Step::chunk("data: {\"choi"), Step::last_chunk()},
                              "Upstream stream ended inside an SSE frame",
                              "Response conversion failed"},
                      EndCase{"ends with only crlf left",
                              {sse_head(), Step::chunk(kHello), Step::chunk(kStop), Step::chunk("\r\n"),
                               Step::last_chunk()},
                              "message_stop",
                              ""},
                      EndCase{"third frame of a chunk fails",
                              {sse_head(), Step::chunk(kHello + kWorld + kUpstreamError), Step::last_chunk()},
                              "Upstream stream error",
                              "Response conversion failed"},
                      EndCase{"connection reset mid-stream",
                              {sse_head(), Step::chunk(kHello), Step::pause(50ms), Step::close()},
                              "Upstream connection interrupted",
                              "Response conversion failed"}),
    test_support::label_name);

TEST(UpstreamBodies, DoneWithTheConnectionHeldOpenEndsTheBody) {
  Fixture f;
  const auto t0 = Clock::now();
  // The upstream neither ends the body nor closes, so the end has to come from the [DONE] frame.
  // The idle deadline is 5 s here, and the 2 s bound below rules out an end that came from it.
  Drained d = f.run({sse_head(), Step::chunk(kHello + kStop + "data: [DONE]\n\n"), Step::hang()}, true);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(d.error.has_value());
  EXPECT_NE(d.chunks.back().find("message_stop"), std::string::npos);
  EXPECT_TRUE(f.up.wait_for_peer_closes(1, 1s)) << "the upstream is let go";
  EXPECT_EQ(f.record->finish(true).status, "success");
}

// ---- Health report and early drops ------------------------------------------------

TEST(UpstreamBodies, ProbePermitReportsByTheStreamsEnd) {
  struct Row {
    const char* label;
    Script script;
    std::uint16_t status;
    // The state of the probed entry after the body has ended.
    const char* state;
  };
  // Both transfers are whole HTTP replies with status 200. The first lacks the finish frame and is
  // therefore reported as 502: the report follows the content of the stream, not the status of its
  // head.
  const Row rows[] = {
      {"no completion marker", {sse_head(), Step::chunk(kHello), Step::last_chunk()}, 502, "cooldown"},
      {"completed", {sse_head(), Step::chunk(kHello), Step::chunk(kStop), Step::last_chunk()}, 200, "healthy"},
  };
  for (const Row& row : rows) {
    // Each row needs its own record and probe, because a run leaves its error, usage and health
    // state in them.
    Fixture f;
    Probe p;
    f.up.set_script(row.script);
    Drained d = velmora::test_support::run_async([&]() -> asio::awaitable<Drained> {
      // The health layer is the outermost, so it sees the end of the body after the metering below
      // it has updated the shared record.
      BodyPtr body = health_reporting_stream(co_await open_body(*f.client, f.up.url(), f.record, 5, false),
                                             p.probe_permit(), p.settings, f.record);
      co_return co_await drain(*body);
    }());
    // A missing completion marker is no error for a pass-through client; it shows in the health
    // report alone.
    EXPECT_FALSE(d.error.has_value()) << row.label;
    EXPECT_EQ(p.view().last_status, row.status) << row.label;
    EXPECT_EQ(p.view().state, row.state) << row.label;
  }
}

TEST(UpstreamBodies, DroppedBodyCancelsTheUpstreamAndReleasesThePermit) {
  Fixture f;
  Probe p;
  f.up.set_script({sse_head(), Step::chunk(kHello), Step::hang()});
  velmora::test_support::run_async([&]() -> asio::awaitable<int> {
    // The idle deadline is 120 s, so it cannot be what closes the connection within the 1 s
    // allowed below. The close has to come from dropping the body.
    BodyPtr body = health_reporting_stream(co_await open_body(*f.client, f.up.url(), f.record, 120, true),
                                           p.probe_permit(), p.settings, f.record);
    // Two asks: the first yields the opening events, the second the text of the first upstream
    // chunk. The body is then dropped in the middle of its stream.
    auto opening = co_await body->next();
    auto text = co_await body->next();
    EXPECT_TRUE(opening.ok() && text.ok());
    co_return 0;  // the agent left: the body goes
  }());
  EXPECT_TRUE(f.up.wait_for_peer_closes(1, 1s));
  // The permit is given back without a verdict, so the entry may be probed again rather than being
  // healthy or in cooldown.
  EXPECT_EQ(p.view().state, "ready_to_probe");
  EXPECT_EQ(p.view().last_status, 429) << "no result was reported";
  // finish(false) ends the record of a reply that was not delivered whole. With no earlier error
  // on it, the status is "cancelled", not a failure.
  config::RequestLog log = f.record->finish(false);
  EXPECT_EQ(log.status, "cancelled");
  EXPECT_EQ(log.error, "Client disconnected before completion");
}

TEST(UpstreamBodies, ConsumerGivingUpOnASilentUpstreamRecordsNoFailure) {
  // The server races the body's wait against its client going away.
  using namespace asio::experimental::awaitable_operators;
  Fixture f;
  Probe p;
  f.up.set_script({sse_head(), Step::chunk(kHello), Step::hang()});
  const auto t0 = Clock::now();
  velmora::test_support::run_async([&]() -> asio::awaitable<int> {
    BodyPtr body = health_reporting_stream(co_await open_body(*f.client, f.up.url(), f.record, 120, true),
                                           p.probe_permit(), p.settings, f.record);
    // Takes the opening and the first text, so that the third ask has nothing left to yield and
    // waits on the hung upstream.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE((co_await body->next()).ok());
    // The operator cancels the loser and completes once both sides have returned. A wait that
    // ignored its cancellation would keep the race open until the 120 s idle deadline, which the 2
    // s bound below would show. Index 1 means that the sleep won.
    auto raced = co_await (body->next() || sleep_for(200ms));
    EXPECT_EQ(raced.index(), 1u);
    co_return 0;
  }());
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(f.up.wait_for_peer_closes(1, 1s));
  EXPECT_EQ(p.view().state, "ready_to_probe");
  // The cancelled wait comes back as an error too, but it is the consumer's doing and must not be
  // put down to the upstream.
  EXPECT_EQ(record_error(f.record), "");
  EXPECT_EQ(f.record->finish(false).status, "cancelled");
}

// ---- Many streams at once ----------------------------------------------------------

TEST(UpstreamBodies, ConcurrentSlowStreamsFinishInAboutTheTimeOfOne) {
  constexpr int kStreams = 200;
  MockUpstream up;
  // After its first chunk no stream goes on until every request is in: a cap on
  // parallel streams would hold the rest back until the held streams' idle
  // deadline failed them. That deadline is far above the time 200 connections
  // take to open even on two busy cores.
  Script script{sse_head()};
  // Four chunks with a pause of 250 ms after each make about 1 s per stream. One after the other,
  // 200 streams would take about 200 s. The barrier stands after the first chunk alone.
  for (int i = 0; i < 4; ++i) {
    script.push_back(Step::chunk(kHello));
    if (i == 0) script.push_back(Step::await_requests(kStreams));
    script.push_back(Step::pause(250ms));
  }
  script.push_back(Step::chunk(kStop));
  script.push_back(Step::last_chunk());
  up.set_script(script);
  auto client = make_client();

  asio::io_context io;
  // Atomic because two threads run the io_context below and either may finish a stream.
  std::atomic<int> completed{0};
  std::vector<RecordHandle> records;
  // All records exist before a coroutine starts, so the vector does not grow while the two threads
  // read from it.
  for (int i = 0; i < kStreams; ++i) records.push_back(stream_record(ApiFormat::chat_completions));
  const std::uint64_t rss_before = velmora::test_support::rss_bytes();
  const auto t0 = Clock::now();
  for (int i = 0; i < kStreams; ++i) {
    // The index is captured by value, since the loop variable has moved on when the coroutine
    // runs. The other captures are references to locals that outlive both run() calls.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          // Even streams are translated and odd ones passed through, so both kinds of body share
          // the load.
          BodyPtr body = co_await open_body(*client, up.url(), records[i], 30, i % 2 == 0);
          Drained d = co_await drain(*body);
          if (!d.error && !d.chunks.empty()) ++completed;
        },
        [](std::exception_ptr e) {
          // An exception is thrown on out of run() instead of being lost, as a stream that merely
          // vanished would be harder to trace.
          if (e) std::rethrow_exception(e);
        });
  }
  // Started after the streams are spawned, so that run() finds work and does not return at once.
  // Both threads leave when the last stream is done.
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  const auto took = Clock::now() - t0;
  EXPECT_EQ(completed.load(), kStreams);
  std::printf("%d streams of about 1 s each took %lld ms\n", kStreams,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The allowance is 64 MiB for all the streams together, about 330 KiB for each of the 200.
  EXPECT_LT(velmora::test_support::rss_bytes() - std::min(velmora::test_support::rss_bytes(), rss_before), 64u << 20);
  for (const RecordHandle& r : records) {
    const RecordState s = state_of(*r);
    EXPECT_TRUE(s.usage.completed);
    EXPECT_EQ(s.log.error, "");
  }
}

// ---- Whole bodies ------------------------------------------------------------------

constexpr std::size_t kCollectLimit = 16'777'216;

// Pads a small usage document of 51 bytes with spaces, which JSON allows after the value, so the
// size changes and the parsed result does not. A size below 51 would make the subtraction wrap.
std::string json_of_size(std::size_t size) {
  std::string body = R"({"usage":{"prompt_tokens":7,"completion_tokens":3}})";
  return body + std::string(size - body.size(), ' ');
}

struct CollectCase {
  const char* label;
  Script script;
  std::uint64_t idle_seconds;
  // A "*" stands for any message that is not empty, used where the text comes from the transport.
  const char* error;  // empty: parsed
  const char* record_error;
  // Whether finish() finds token counts in the bytes that arrived, which can be so even when the
  // body failed.
  bool tokens;
};

class Collect : public ::testing::TestWithParam<CollectCase> {};

TEST_P(Collect, WholeBody) {
  const CollectCase& c = GetParam();
  MockUpstream up;
  up.set_script(c.script);
  auto client = make_client();
  auto record = stream_record(ApiFormat::chat_completions);
  // The record is set up for a stream. This reply is one JSON document, so the flag is cleared
  // before the first byte reaches the tracker.
  record->update([](RecordState& s) { s.usage.event_stream = false; });
  Result<nlohmann::json> value = velmora::test_support::run_async([&]() -> asio::awaitable<Result<nlohmann::json>> {
    co_return co_await collect_upstream_body(co_await open_upstream(*client, up.url()), record, c.idle_seconds);
  }());
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(value.ok()) << c.label << ": " << value.error().message;
    EXPECT_EQ((*value)["usage"]["prompt_tokens"], 7) << c.label;
    EXPECT_TRUE(state_of(*record).usage.line_buffer.empty()) << c.label << ": the tracker read its copy";
  } else {
    ASSERT_FALSE(value.ok()) << c.label;
    if (std::string(c.error) == "*") {
      EXPECT_FALSE(value.error().message.empty()) << c.label;
    } else {
      EXPECT_EQ(value.error().message, c.error) << c.label;
    }
  }
  // Read before finish(), so that it shows what collecting the body left on the record.
  EXPECT_EQ(log_of(*record).error, c.record_error) << c.label;
  config::RequestLog log = record->finish(true);
  EXPECT_EQ(log.input_tokens.has_value(), c.tokens) << c.label;
}

// The limit is inclusive: 16,777,216 bytes parse and 16,777,217 do not, though the longer document
// is valid JSON as well. A read error marks the record as interrupted, while an idle deadline or a
// rejected body leaves its error empty. The 60-byte documents are the 51 bytes of JSON and nine
// spaces, complete before the transfer fails.
INSTANTIATE_TEST_SUITE_P(
    Body, Collect,
    ::testing::Values(
        CollectCase{"exactly 16 MiB", velmora::test_support::reply(200, {}, json_of_size(kCollectLimit)), 5, "", "",
                    true},
        CollectCase{"one byte more", velmora::test_support::reply(200, {}, json_of_size(kCollectLimit + 1)), 5,
                    "Upstream response exceeds the 16 MiB conversion limit", "", false},
        CollectCase{"not json", velmora::test_support::reply(200, {}, "{\"usage\":"), 5,
                    "Upstream returned invalid JSON", "", false},
        CollectCase{"idle deadline",
                    {head(200), Step::chunk("{"), Step::pause(2500ms), Step::chunk("}"), Step::last_chunk()},
                    1,
                    "deadline has elapsed",
                    "",
                    false},
        CollectCase{"read error",
                    {head(200), Step::chunk("{"), Step::pause(50ms), Step::close()},
                    5,
                    "*",
                    "Upstream connection interrupted",
                    false},
        // What arrived before a failure is still read when the record ends.
        CollectCase{"read error after a whole document",
                    {head(200), Step::chunk(json_of_size(60)), Step::pause(50ms), Step::close()},
                    5,
                    "*",
                    "Upstream connection interrupted",
                    true},
        CollectCase{"idle deadline after a whole document",
                    {head(200), Step::chunk(json_of_size(60)), Step::pause(2500ms), Step::last_chunk()},
                    1,
                    "deadline has elapsed",
                    "",
                    true}),
    test_support::label_name);

}  // namespace
}  // namespace velmora::gateway
