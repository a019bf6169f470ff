/*
 * Wraps responses with finish_gateway_response, plays them out and checks what the request record
 * and a FakeSink hold afterwards. A typical test makes a record and an inner body, wraps both
 * together with the sink, then pulls the result through drain on run_async or drops it early. The
 * log row reaches the sink at one of two moments: before the end of the body is reported, or when
 * a body that failed or was left unfinished is destroyed. That is why several tests reset r.body
 * before they look at the logs.
 */
#include "gateway/body/logged_body.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/records/performance_fingerprint.h"
#include "gateway/server/request_intake.h"
#include "support/fake_sink_support.h"
#include "support/router_fixtures_support.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

namespace asio = boost::asio;
using test_support::FakeSink;

// Yields its items in order (an error item ends it), then the end.
class ScriptedBody final : public ResponseBody {
 public:
  explicit ScriptedBody(std::deque<Result<std::string>> items) : items_(std::move(items)) {}
  // next_is_buffered is not overridden, so the streamed half of BufferedOnlyWhileTheInnerBodyIs
  // runs on the base class's answer.
  asio::awaitable<Result<std::optional<std::string>>> next() override {
    // An empty optional marks the end, unlike an empty string, which would be a piece without
    // bytes. Calling again repeats the end.
    if (items_.empty()) co_return std::optional<std::string>();
    // The item is moved out first because pop_front destroys the element.
    Result<std::string> item = std::move(items_.front());
    items_.pop_front();
    // The error has already been popped, so a script puts it last: a further call would go on with
    // whatever follows it.
    if (!item.ok()) co_return std::move(item).error();
    co_return std::optional<std::string>(std::move(*item));
  }

 private:
  std::deque<Result<std::string>> items_;
};

BodyPtr scripted(std::deque<Result<std::string>> items) {
  return std::make_unique<ScriptedBody>(std::move(items));
}

Response with_body(BodyPtr body) {
  Response r;
  r.status = 200;
  r.body = std::move(body);
  return r;
}

RecordHandle json_record() {
  return begin_request_record("chat/completions", {}, nlohmann::json{{"model", "m"}});
}

// Both tests that expect a "cancelled" row start from this record. The flag is set before the
// response is wrapped.
RecordHandle event_stream_record() {
  RecordHandle record = json_record();
  record->update([](RecordState& s) { s.usage.event_stream = true; });
  return record;
}

// Either ended or error is set, not both. The two counts keep their 0 when an error stops the
// pull.
struct Drained {
  std::string bytes;
  bool ended = false;
  std::optional<Error> error;
  std::size_t completions_at_end = 0;
  std::size_t logs_at_end = 0;
};

// Pulls `body` to its end or error; notes what the sink had seen when the end came.
asio::awaitable<Drained> drain(ResponseBody& body, const FakeSink& sink) {
  // The coroutine holds references to the body and the sink, so both must outlive the run_async
  // call that drives it.
  Drained d;
  for (;;) {
    Result<std::optional<std::string>> item = co_await body.next();
    if (!item.ok()) {
      // Bytes received before the error stay in d.bytes.
      d.error = item.error();
      co_return d;
    }
    // There are two layers to open: the Result says whether the pull worked, the optional inside
    // it whether a piece came.
    if (!item->has_value()) break;
    d.bytes += **item;
  }
  d.ended = true;
  // The counts are taken right after the end arrives, while the caller still owns the body, so a
  // row written by its destructor cannot be mistaken for one written before the end.
  d.completions_at_end = sink.completions_run();
  d.logs_at_end = sink.logs().size();
  co_return d;
}

TEST(LoggedBody, RowStoredBeforeTheEndIsReported) {
  // The sink reports the row stored 100 ms later, from its own thread.
  auto sink = std::make_shared<FakeSink>(std::chrono::milliseconds(100));
  RecordHandle record = json_record();
  Response r = finish_gateway_response(with_body(scripted({std::string("{\"a\":"), std::string("1}")})), record, sink);
  Drained d = test_support::run_async(drain(*r.body, *sink));
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(d.bytes, "{\"a\":1}");
  EXPECT_EQ(d.logs_at_end, 1u);
  // This count shows the wait: an end reported without waiting out the sink's 100 ms would find it
  // at 0.
  EXPECT_GE(d.completions_at_end, 1u) << "the end came before the sink reported the row stored";
  r.body.reset();
  ASSERT_EQ(sink->logs().size(), 1u) << "destroying an ended body writes nothing more";
  EXPECT_EQ(sink->logs()[0].status, "success");
  EXPECT_EQ(sink->logs()[0].status_code, 200);
}

// The server holds what a body yields "buffered" and writes it with what follows:
// a reply in memory is buffered through the wrapper to its end, a pulled stream
// never is (its pieces must leave as they come).
TEST(LoggedBody, BufferedOnlyWhileTheInnerBodyIs) {
  auto sink = std::make_shared<FakeSink>();
  Response in_memory = finish_gateway_response(with_body(buffer_body("{\"a\":1}")), json_record(), sink);
  EXPECT_TRUE(in_memory.body->next_is_buffered());
  Drained d = test_support::run_async(drain(*in_memory.body, *sink));
  EXPECT_EQ(d.bytes, "{\"a\":1}");
  EXPECT_TRUE(in_memory.body->next_is_buffered()) << "after its end a body has nothing to wait for";

  Response streamed = finish_gateway_response(with_body(scripted({std::string("data: 1\n\n")})), json_record(), sink);
  EXPECT_FALSE(streamed.body->next_is_buffered());
  Result<std::optional<std::string>> first = test_support::run_async(streamed.body->next());
  ASSERT_TRUE(first.ok());
  // The script's queue is empty by now, but the end itself has not been pulled, so the answer must
  // stay false.
  EXPECT_FALSE(streamed.body->next_is_buffered()) << "the rest still comes from the stream";
}

TEST(LoggedBody, RequestIdHeaderReplacesAndStampsStatus) {
  auto sink = std::make_shared<FakeSink>();
  RecordHandle record = json_record();
  Response in = json_response(502, "{}");
  // Two old ids in different letter case: both must go, so the replacement has to match names
  // without regard to case and not stop at the first hit.
  in.headers.push_back({"X-Velmora-Request-Id", "stale"});
  in.headers.push_back({"x-velmora-request-id", "stale2"});
  Response out = finish_gateway_response(std::move(in), record, sink);
  EXPECT_EQ(out.status, 502);
  int ids = 0;
  for (const http::Header& h : out.headers) {
    if (http::header_name_equals(h.name, "x-velmora-request-id")) {
      ++ids;
      EXPECT_EQ(h.value, record->read([](const RecordState& s) { return s.log.id; }));
    }
  }
  EXPECT_EQ(ids, 1);
  // Nothing has pulled the body yet, so the status must have been stamped on the record during
  // wrapping.
  EXPECT_EQ(record->read([](const RecordState& s) { return s.log.status_code; }), 502);
  out.body.reset();
}

TEST(LoggedBody, IdWithControlByteGetsNoHeader) {
  auto sink = std::make_shared<FakeSink>();
  RecordHandle record = json_record();
  // A newline inside a header value would break the header block, so such an id must not be sent.
  // The stale header is removed all the same, leaving the reply with none.
  record->update([](RecordState& s) { s.log.id = "bad\nid"; });
  Response in = json_response(200, "{}");
  in.headers.push_back({"x-velmora-request-id", "stale"});
  Response out = finish_gateway_response(std::move(in), record, sink);
  EXPECT_EQ(http::find_header(out.headers, "x-velmora-request-id"), nullptr);
}

TEST(LoggedBody, TransferErrorIsPassedOnAndRecorded) {
  auto sink = std::make_shared<FakeSink>();
  RecordHandle record = json_record();
  // An error noted earlier does not survive: the row below carries "Response transfer failed"
  // instead.
  record->set_error("Upstream connection interrupted");
  Response r =
      finish_gateway_response(with_body(scripted({std::string("data: 1\n\n"), Error("broken pipe")})), record, sink);
  Drained d = test_support::run_async(drain(*r.body, *sink));
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->message, "broken pipe");
  EXPECT_TRUE(sink->logs().empty()) << "nothing is written until the body is dropped";
  // Destruction hands the row over before it returns, so the sink can be checked on the next line.
  r.body.reset();
  ASSERT_EQ(sink->logs().size(), 1u);
  EXPECT_EQ(sink->logs()[0].error, "Response transfer failed");
  EXPECT_EQ(sink->logs()[0].status, "error");
}

TEST(LoggedBody, CancelledWaitIsPassedOnAndRecordedAsTheClientLeaving) {
  // The server cancels the wait when its client leaves; the drop follows.
  auto sink = std::make_shared<FakeSink>();
  RecordHandle record = event_stream_record();
  // The error's kind decides the row here: the plain "broken pipe" error of the previous test
  // gives "error", while ErrorKind::cancelled gives "cancelled" and the client message.
  Response r = finish_gateway_response(
      with_body(scripted({std::string("data: {}\n\n"), make_error("Request cancelled", ErrorKind::cancelled)})), record,
      sink);
  Drained d = test_support::run_async(drain(*r.body, *sink));
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->kind, ErrorKind::cancelled);
  r.body.reset();
  ASSERT_EQ(sink->logs().size(), 1u);
  EXPECT_EQ(sink->logs()[0].status, "cancelled");
  EXPECT_EQ(sink->logs()[0].error, "Client disconnected before completion");
}

TEST(LoggedBody, DropMidStreamWritesACancelledRow) {
  auto sink = std::make_shared<FakeSink>();
  RecordHandle record = event_stream_record();
  Response r = finish_gateway_response(with_body(scripted({std::string("data: {}\n\n"), std::string("data: {}\n\n")})),
                                       record, sink);
  // One of two pieces is pulled, so the wrapper has seen neither an end nor an error and learns of
  // the departure only by being destroyed.
  auto first = test_support::run_async(r.body->next());
  ASSERT_TRUE(first.ok() && first->has_value());
  r.body.reset();  // the client went away
  ASSERT_EQ(sink->logs().size(), 1u);
  EXPECT_EQ(sink->logs()[0].status, "cancelled");
  EXPECT_EQ(sink->logs()[0].error, "Client disconnected before completion");
}

TEST(LoggedBody, AbandonedHandlerWritesNoRow) {
  auto sink = std::make_shared<FakeSink>();
  {
    // The only handle dies with this block and finish_gateway_response is never called: a record
    // alone, even with an error set, writes nothing.
    RecordHandle record = json_record();
    record->set_error("half done");
  }
  EXPECT_TRUE(sink->logs().empty());
  EXPECT_EQ(sink->changes(), 0u);
}

TEST(LoggedBody, PerformanceSampleGoesToTheSinkAndFailuresDoNotStopTheEnd) {
  config::AppConfig config;
  config.providers = {routing::test_support::provider("p")};
  config.models = {routing::test_support::model("m1", "p", "up")};
  auto sink = std::make_shared<FakeSink>(std::chrono::milliseconds(0), config);
  // Only log rows fail. The performance sample travels as a separate config change, which must
  // still be applied.
  sink->fail_logs(Error("disk full"));
  RecordHandle record = json_record();
  record->update([&](RecordState& s) {
    s.log.performance_model_id = "m1";
    // The fingerprint is computed from the same model and provider entries that the sink's config
    // holds, so the sample fits the model it is filed under.
    s.log.performance_fingerprint = config::performance_fingerprint(config.models[0], config.providers[0]);
  });
  Response r = finish_gateway_response(json_response(200, "{}"), record, sink);
  ::testing::internal::CaptureStderr();
  // The failed row is reported while the end is being pulled, so the drain has to run inside the
  // stderr capture.
  Drained d = test_support::run_async(drain(*r.body, *sink));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(d.ended);
  EXPECT_EQ(sink->changes(), 1u);
  ASSERT_EQ(sink->config().performance_samples["m1"].size(), 1u) << "the change adds the sample";
  EXPECT_TRUE(sink->config().performance_samples["m1"][0].success);
  EXPECT_NE(err.find("Could not persist request log: disk full"), std::string::npos) << err;
}

TEST(LoggedBody, OnlyARowRefusedOrLostIsReportedAsNotPersisted) {
  struct Case {
    const char* label;
    Status outcome;
    std::string line;  // "" = nothing on standard error
  };
  // Two outcomes stay silent: a stored row, and row_still_queued_error, since that row may yet be
  // stored. A timeout is no excuse by itself: the busy database case is built from one and is
  // still reported. Its context and message are joined with ": ", giving "store request log:
  // database is locked" after the fixed prefix.
  const std::vector<Case> cases = {
      {"stored", ok_status(), ""},
      {"wait ended early, row still queued", config::row_still_queued_error(), ""},
      {"refused", Error("disk full"), "Could not persist request log: disk full\n"},
      {"busy database given up at stop",
       Error::with_context("store request log", Error("database is locked", ErrorKind::timeout)),
       "Could not persist request log: store request log: database is locked\n"},
      {"writer stopped", Error("telemetry writer stopped"),
       "Could not persist request log: telemetry writer stopped\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new sink for each case keeps logs_at_end at 1 instead of growing with the table.
    auto sink = std::make_shared<FakeSink>();
    sink->fail_logs(c.outcome);
    Response r = finish_gateway_response(json_response(200, "{}"), json_record(), sink);
    ::testing::internal::CaptureStderr();
    Drained d = test_support::run_async(drain(*r.body, *sink));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(d.ended) << "the reply ends whatever the row's outcome";
    EXPECT_EQ(d.logs_at_end, 1u);
    // The whole captured text is compared, so an extra line fails the case as surely as a missing
    // one.
    EXPECT_EQ(err, c.line);
  }
}

TEST(LoggedBody, InvalidBodyReplyIsRecorded) {
  auto sink = std::make_shared<FakeSink>();
  GatewayState state;
  state.telemetry = sink;
  // This helper makes the record and wraps the reply by itself. The test has no handle to the
  // record, so it ties reply and row together through the id in the response header.
  Response r = reply_invalid_json_body(state, {{"user-agent", "codex"}}, "responses", missing_json_content_type());
  EXPECT_EQ(r.status, 415);
  const std::string* id = http::find_header(r.headers, "x-velmora-request-id");
  ASSERT_NE(id, nullptr);
  Drained d = test_support::run_async(drain(*r.body, *sink));
  EXPECT_EQ(d.bytes, "Expected request with `Content-Type: application/json`");
  ASSERT_EQ(sink->logs().size(), 1u);
  const config::RequestLog log = sink->logs()[0];
  EXPECT_EQ(log.id, *id);
  EXPECT_EQ(log.status, "error");
  EXPECT_EQ(log.status_code, 415);
  EXPECT_EQ(log.error, "Invalid JSON request body or content type");
  // The request was refused before a model was read from it, so the row names none.
  EXPECT_EQ(log.requested_model, "");
  // The agent name is derived from the user-agent header: "codex" becomes "Codex".
  EXPECT_EQ(log.agent, "Codex");
}

}  // namespace
}  // namespace velmora::gateway
