// The reply bodies over a scripted upstream: metering, the translated stream's
// failure rules, and the health report at the body's end.

#include <gtest/gtest.h>

#include "gateway/body/body_metering.h"
#include "gateway/body/health_reporting_body.h"
#include "gateway/body/translated_body.h"
#include "gateway/body/upstream_body.h"
#include "support/body_support.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

using config::ApiFormat;
using test_support::chunk;
using test_support::drain;
using test_support::Drained;
using test_support::kHello;
using test_support::kStop;
using test_support::kUpstreamError;
using test_support::kWorld;
using test_support::log_of;
using test_support::Probe;
using test_support::read_error;
using test_support::ScriptedBody;
using test_support::ScriptLog;
using test_support::state_of;
using test_support::stream_record;
using Items = std::vector<Result<std::optional<std::string>>>;

// A translated stream over scripted upstream items. The log is shared with the scripted body, so
// it can still be read once the stream has let that body go.
struct Translated {
  std::shared_ptr<ScriptLog> upstream_log = std::make_shared<ScriptLog>();
  RecordHandle record = stream_record(ApiFormat::chat_completions);
  BodyPtr body;

  // Takes the items by value and hands them on to the scripted body, so a caller can build several
  // streams from one list. The upstream format is Chat in each case; only the client's side
  // varies.
  Translated(Items items, ApiFormat client = ApiFormat::messages) {
    BodyPtr upstream = std::make_unique<ScriptedBody>(std::move(items), upstream_log);
    body = start_translated_stream(std::move(upstream), ApiFormat::chat_completions, client, "model-x", {}, record);
  }
  // The body is a member and stays alive after the run, so whatever a test finds released by then
  // was released by the stream itself and not by its destruction.
  Drained run() { return velmora::test_support::run_async(drain(*body)); }
  std::string error() { return log_of(*record).error; }
};

// ---- Metering -----------------------------------------------------------------

TEST(BodyMetering, ChunksFeedTheTrackerAndErrorsMarkTheRecord) {
  auto record = stream_record(ApiFormat::chat_completions);
  // One chunk with text sets both times, that of the first byte and that of the first content.
  UpstreamItem item = track_body_chunk(*record, chunk(kHello));
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(**item, kHello) << "the item passes unchanged";
  EXPECT_TRUE(log_of(*record).first_byte_ms.has_value());
  EXPECT_TRUE(log_of(*record).first_content_ms.has_value());

  // The error goes on to the consumer with its own message, while the record gets a fixed text.
  item = track_body_chunk(*record, read_error("reset by peer"));
  ASSERT_FALSE(item.ok());
  EXPECT_EQ(item.error().message, "reset by peer");
  EXPECT_EQ(log_of(*record).error, "Upstream connection interrupted");

  // A fresh record, since the first one already holds an error and could not show that a cancelled
  // read leaves none.
  auto left = stream_record(ApiFormat::chat_completions);
  item = track_body_chunk(*left, read_error("Request cancelled", ErrorKind::cancelled));
  EXPECT_FALSE(item.ok());
  EXPECT_EQ(log_of(*left).error, "") << "a consumer that left is not an upstream failure";
  // An empty optional is the end of the body. It passes through like the other items.
  item = track_body_chunk(*left, std::optional<std::string>());
  EXPECT_TRUE(item.ok() && !item->has_value());
}

TEST(TrackedUpstream, PassesItemsThroughAndStopsAtTheError) {
  auto log = std::make_shared<ScriptLog>();
  auto record = stream_record(ApiFormat::chat_completions);
  // The finish frame comes before the read error, so the record ends up with both facts: the reply
  // was completed and the connection was interrupted.
  BodyPtr body = tracked_upstream_stream(
      std::make_unique<ScriptedBody>(Items{chunk(kHello), chunk(kStop), read_error("boom")}, log), record);
  Drained d = velmora::test_support::run_async(drain(*body));
  EXPECT_EQ(d.chunks, (std::vector<std::string>{kHello, kStop}));
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->message, "boom");
  EXPECT_EQ(log_of(*record).error, "Upstream connection interrupted");
  EXPECT_TRUE(state_of(*record).usage.completed) << "the tracker saw the raw frames";
}

// ---- Translated stream ----------------------------------------------------------

TEST(TranslatedStream, CompleteStreamEndsWithTheClosingEvents) {
  // Two upstream items become three client chunks, because the opening and the closing events are
  // made by the translation itself.
  Translated t(Items{chunk(kHello + kWorld), chunk(kStop)});
  Drained d = t.run();
  EXPECT_FALSE(d.error.has_value());
  // The opening, one chunk for both text frames, nothing for the finish frame
  // (it only ends the reply), then the closing events.
  ASSERT_EQ(d.chunks.size(), 3u);
  EXPECT_NE(d.chunks[0].find("message_start"), std::string::npos);
  EXPECT_NE(d.chunks[1].find("Hello"), std::string::npos);
  EXPECT_NE(d.chunks[1].find(" world"), std::string::npos);
  EXPECT_NE(d.chunks[2].find("message_stop"), std::string::npos);
  EXPECT_EQ(t.error(), "");
}

TEST(TranslatedStream, DoneEndsTheBodyWithoutAskingTheUpstreamAgain) {
  // The finish frame and [DONE] share the only item of the script, so any further ask would come
  // after its end and show in the count.
  Translated t(Items{chunk(kHello + kStop + "data: [DONE]\n\n")});
  t.upstream_log->asks_after_end = 0;
  Drained d = t.run();
  EXPECT_FALSE(d.error.has_value());
  EXPECT_NE(d.joined().find("message_stop"), std::string::npos);
  EXPECT_EQ(t.upstream_log->asks_after_end, 0);
  EXPECT_TRUE(t.upstream_log->destroyed) << "the upstream is released once the reply is complete";
  EXPECT_EQ(t.error(), "");
}

struct FailureCase {
  const char* label;
  Items items;
  const char* client_message;  // inside the failure event
  std::size_t chunks;          // what the client receives, opening included
};

class TranslatedFailure : public ::testing::TestWithParam<FailureCase> {};

// Each case runs once for each client format. The failure event takes the form of that format,
// while the cause in its text and the error on the record stay the same.
TEST_P(TranslatedFailure, FailureEventThenACleanEnd) {
  const FailureCase& c = GetParam();
  for (ApiFormat client : {ApiFormat::messages, ApiFormat::responses}) {
    Translated t(c.items, client);
    Drained d = t.run();
    EXPECT_FALSE(d.error.has_value()) << c.label << ": the translated body never yields an error";
    // Fatal, because back() below needs at least one chunk.
    ASSERT_EQ(d.chunks.size(), c.chunks) << c.label;
    const std::string& last = d.chunks.back();
    EXPECT_NE(last.find(c.client_message), std::string::npos) << c.label << ": " << last;
    EXPECT_NE(last.find(client == ApiFormat::messages ? "event: error" : "response.failed"), std::string::npos)
        << c.label << ": " << last;
    // The record has one text for every cause; the cause itself is found in the event sent to the
    // client.
    EXPECT_EQ(t.error(), "Response conversion failed") << c.label;
  }
}

// The counts follow from where the failure strikes. When the first upstream chunk fails, the
// client gets the opening and the failure event, which makes 2. When a good chunk went before, its
// text comes in between, which makes 3. The oversized frame has no line end in its 2,100,000
// bytes, so it fails while it is still being gathered.
INSTANTIATE_TEST_SUITE_P(
    Translated, TranslatedFailure,
    ::testing::Values(
        FailureCase{"third frame of a chunk fails", Items{chunk(kHello + kWorld + kUpstreamError)},
                    "Upstream stream error", 2},
        FailureCase{"read error", Items{chunk(kHello), read_error("reset")}, "Upstream connection interrupted", 3},
        FailureCase{"idle deadline", Items{chunk(kHello), read_error("Upstream idle timeout", ErrorKind::timeout)},
                    "Upstream connection interrupted", 3},
        FailureCase{"ends inside a frame", Items{chunk(kHello), chunk("data: {\"choices\":[")},
                    "Upstream stream ended inside an SSE frame", 3},
        FailureCase{"ends before completion", Items{chunk(kHello)}, "Upstream stream ended before a completion event",
                    3},
        FailureCase{"frame too large", Items{chunk("data: " + std::string(2'100'000, 'x'))},
                    "Upstream SSE frame is too large", 2}),
    test_support::label_name);

TEST(TranslatedStream, FailedChunkSendsNothingOfItsEarlierFrames) {
  // A chunk is translated as a whole before any of it is sent. The two good frames at its start
  // are dropped along with the third, which fails.
  Translated t(Items{chunk(kHello + kWorld + kUpstreamError)});
  Drained d = t.run();
  EXPECT_EQ(d.joined().find(" world"), std::string::npos);
  EXPECT_EQ(d.joined().find("Hello"), std::string::npos);
}

TEST(TranslatedStream, TrailingCrLfIsANormalEnd) {
  // The CRLF after the finish frame remains in the buffer at the end. It must not be taken for a
  // cut frame, which would turn a complete reply into a failure.
  Translated t(Items{chunk(kHello), chunk(kStop + "\r\n")});
  Drained d = t.run();
  EXPECT_FALSE(d.error.has_value());
  EXPECT_NE(d.chunks.back().find("message_stop"), std::string::npos);
  EXPECT_EQ(t.error(), "");
}

TEST(TranslatedStream, CancelledWaitPassesOnAndRecordsNothing) {
  // Unlike the read errors above, a cancelled wait makes no failure event: the error is passed on
  // as it is, as there is no client left to read an event.
  Translated t(Items{chunk(kHello), read_error("Request cancelled", ErrorKind::cancelled)});
  Drained d = t.run();
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->kind, ErrorKind::cancelled);
  EXPECT_EQ(t.error(), "");
}

// ---- Health report ----------------------------------------------------------------

struct HealthCase {
  const char* label;
  Items items;
  // The status the probe is expected to hold after the body's end.
  std::uint16_t reported;
  const char* state;
};

class HealthReport : public ::testing::TestWithParam<HealthCase> {};

TEST_P(HealthReport, ProbeResultFollowsTheBodysEnd) {
  const HealthCase& c = GetParam();
  Probe p;
  auto record = stream_record(ApiFormat::chat_completions);
  // Both layers share one record: the inner one writes what it sees of the stream, and the outer
  // one settles the probe when the stream ends.
  BodyPtr body = health_reporting_stream(
      tracked_upstream_stream(std::make_unique<ScriptedBody>(c.items, std::make_shared<ScriptLog>()), record),
      p.probe_permit(), p.settings, record);
  // The permit is held from the moment the body is built, before the first ask.
  EXPECT_EQ(p.view().state, "probing");
  // The body is still alive when the view is read below, so the report has to be made on reaching
  // the end and not by the destructor.
  velmora::test_support::run_async(drain(*body));
  EXPECT_EQ(p.view().last_status, c.reported) << c.label;
  EXPECT_EQ(p.view().state, c.state) << c.label;
}

// An error event outweighs a finish frame that follows it in the same chunk: the third case is
// reported as 502 although the stream also carries its marker.
INSTANTIATE_TEST_SUITE_P(
    Health, HealthReport,
    ::testing::Values(HealthCase{"completed stream", Items{chunk(kHello), chunk(kStop)}, 200, "healthy"},
                      HealthCase{"stream without its marker", Items{chunk(kHello)}, 502, "cooldown"},
                      HealthCase{"upstream error event", Items{chunk(kUpstreamError + kStop)}, 502, "cooldown"},
                      HealthCase{"read error", Items{chunk(kHello), read_error("reset")}, 502, "cooldown"}),
    test_support::label_name);

TEST(HealthReport, TranslatedFailureReportsAFailure) {
  Probe p;
  Translated t(Items{chunk(kHello)});  // ends before a completion event
  // The body is moved out, but the record stays with the struct and is shared by both layers. The
  // translated stream hides its failure behind a normal end, so the health layer cannot judge by
  // the items alone.
  BodyPtr body = health_reporting_stream(std::move(t.body), p.probe_permit(), p.settings, t.record);
  Drained d = velmora::test_support::run_async(drain(*body));
  EXPECT_FALSE(d.error.has_value());
  EXPECT_EQ(p.view().last_status, 502);
}

TEST(HealthReport, DroppedBodyReleasesTheProbeWithoutAResult) {
  Probe p;
  auto record = stream_record(ApiFormat::chat_completions);
  BodyPtr body = health_reporting_stream(
      tracked_upstream_stream(std::make_unique<ScriptedBody>(Items{chunk(kHello)}, std::make_shared<ScriptLog>()),
                              record),
      p.probe_permit(), p.settings, record);
  // One chunk is read and the end is not, so when the body is reset the outcome of the stream is
  // still open.
  ASSERT_TRUE(velmora::test_support::run_async(body->next()).ok());
  body.reset();
  EXPECT_EQ(p.view().state, "ready_to_probe");
  EXPECT_EQ(p.view().last_status, 429) << "nothing recorded";
  // The permit has to be free again, not merely shown as such: if the dropped body kept it, this
  // entry could not be probed again.
  EXPECT_TRUE(routing::acquire_attempt_permit(p.registry, "m1").has_value()) << "the next request may probe";
}

TEST(HealthReport, CancelledWaitReleasesWithoutAResult) {
  Probe p;
  auto record = stream_record(ApiFormat::chat_completions);
  // There is no metering layer here, so nothing is written to the record and the cancelled kind of
  // the error alone has to keep a failure from being reported.
  BodyPtr body = health_reporting_stream(
      std::make_unique<ScriptedBody>(Items{read_error("Request cancelled", ErrorKind::cancelled)},
                                     std::make_shared<ScriptLog>()),
      p.probe_permit(), p.settings, record);
  Drained d = velmora::test_support::run_async(drain(*body));
  ASSERT_TRUE(d.error.has_value());
  // The body still exists at this point, so the permit was given back when the cancelled wait
  // returned, without waiting for the destructor.
  EXPECT_EQ(p.view().state, "ready_to_probe");
  EXPECT_EQ(p.view().last_status, 429);
}

}  // namespace
}  // namespace velmora::gateway
