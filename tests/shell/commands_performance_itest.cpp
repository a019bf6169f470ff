// The speed-test, schedule, measurement and request-log commands through the
// command table: refusals, the running and cancelled batch, the stored
// schedule, the performance view's shape and the `since` bound.

#include <gtest/gtest.h>

#include <thread>

#include "common/json/record.h"
#include "config/records/performance_fingerprint.h"
#include "config/request_logs/request_logs.h"
#include "config/store/config_changes.h"
#include "config/store/credentials.h"
#include "gateway/pipeline/routing_step.h"
#include "shell/shell_support.h"
#include "sqlite/sqlite.h"
#include "support/fake_sink_support.h"
#include "support/mock_upstream.h"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::TestApp;

// Flattens a result into one string, so tables can hold successes and refusals in the same column.
// A handler that answers JSON null gives "null", and a refusal gives "error: " followed by its
// message.
std::string outcome(const CommandResult& r) {
  return r.ok() ? r->dump() : "error: " + r.error().message;
}

config::Provider provider(const std::string& id, const std::string& base_url, bool enabled = true) {
  config::Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.kind = config::ProviderKind::ollama;  // no key to read
  p.base_url = base_url;
  p.enabled = enabled;
  return p;
}

// The upstream name is the id with "up-" in front, so a test that mixed up the two would not match
// by accident.
config::Model model(const std::string& id, const std::string& provider_id, bool enabled = true) {
  config::Model m;
  m.id = id;
  m.provider_id = provider_id;
  m.model_id = "up-" + id;
  m.name = "Model " + id;
  m.enabled = enabled;
  return m;
}

// Seeds four models of which only "a" and "b" can be speed-tested: "disabled" fails on its own
// flag and "orphaned" on its provider's flag. The tests rely on this set and on its order, since
// models[0] is "a" and providers[0] is "on".
class PerformanceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    t.app->telemetry = sink;
    // Every speed-test request hangs until it is cancelled.
    upstream.set_script({::velmora::test_support::head(200, {{"Content-Type", "text/event-stream"}}),
                         ::velmora::test_support::Step::hang()});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
    // half-seeded store.
    ASSERT_TRUE(
        config::update_config(*t.app->store, [this](config::AppConfig& c) {
          // Both providers share the mock's address, so a refusal for "orphaned" can only come
          // from the enabled flag and not from an unreachable server.
          c.providers = {provider("on", upstream.url("/v1")), provider("off", upstream.url("/v1"), false)};
          c.models = {model("a", "on"), model("b", "on"), model("disabled", "on", false), model("orphaned", "off")};
        }).ok());
  }

  // Polls up to 500 times with 10 ms between looks, so a batch that never ends gives false after
  // about five seconds instead of hanging the test run.
  bool wait_idle() {
    for (int i = 0; i < 500; ++i) {
      if (!t.app->speed_tests->running.load()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TestApp t;
  ::velmora::test_support::MockUpstream upstream;
  std::shared_ptr<::velmora::test_support::FakeSink> sink = std::make_shared<::velmora::test_support::FakeSink>();
};

TEST_F(PerformanceCommands, StartRefusalsRunningBatchAndCancel) {
  const std::string select = "error: Select enabled models with enabled providers";
  struct Case {
    const char* label;
    json ids;
    std::string expected;
  };
  // The second case pairs a valid id with a disabled one: a single unusable id refuses the whole
  // request and is not dropped to leave a smaller batch.
  const Case refused[] = {
      {"no id", json::array(), select},
      {"disabled model", {"a", "disabled"}, select},
      {"model of a disabled provider", {"orphaned"}, select},
      {"unknown id", {"nope"}, select},
  };
  for (const Case& c : refused)
    EXPECT_EQ(outcome(t.call("start_model_speed_tests", {{"ids", c.ids}})), c.expected) << c.label;
  // A refusal must not leave the running flag set, or the valid start below would be answered with
  // "already running".
  EXPECT_FALSE(t.app->speed_tests->running.load());

  // An idle cancel answers null and does not stop the next batch.
  EXPECT_EQ(outcome(t.call("cancel_model_speed_tests")), "null");
  // The ids are out of order and "a" is repeated on purpose. The view further down must show two
  // models, listed as a then b.
  ASSERT_EQ(outcome(t.call("start_model_speed_tests", {{"ids", {"b", "a", "a"}}})), "null");
  // Both models must have a request in flight before the view is read, otherwise current_models
  // could still be incomplete. The requests hang, so nothing can finish between this wait and the
  // checks.
  ASSERT_TRUE(upstream.wait_for_requests(2, 5s));
  // The id is valid here, so the refusal comes from the running batch alone.
  EXPECT_EQ(outcome(t.call("start_model_speed_tests", {{"ids", {"a"}}})), "error: A speed test is already running");

  CommandResult view = t.call("get_model_performance");
  ASSERT_TRUE(view.ok()) << view.error().message;
  // Comparing the dumped text pins the key order as well as the values. The total is three tests
  // for each distinct model, 2 x 3 = 6; counting the repeated "a" would have given 9.
  EXPECT_EQ((*view)["job"].dump(), R"({"running":true,"completed":0,"completed_models":0,"total_models":2,"total":6,)"
                                   R"("current_models":["a","b"],"error":null})");

  EXPECT_EQ(outcome(t.call("cancel_model_speed_tests")), "null");
  // The cancel answer is not taken as proof that the batch has ended, so the test waits for the
  // flag to drop before it reads the final job state.
  ASSERT_TRUE(wait_idle());
  view = t.call("get_model_performance");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["job"]["running"], false);
  EXPECT_EQ((*view)["job"]["current_models"], json::array());
  // The cancelled requests are not counted as completed tests.
  EXPECT_EQ((*view)["job"]["completed"], 0);
}

TEST_F(PerformanceCommands, SaveSettingsBoundsAndStoredVersion) {
  struct Case {
    const char* label;
    json settings;
    std::string expected;
  };
  // Both limits are inclusive: 5 and 120 pass while 4 and 121 are refused. The array form gives
  // the fields by position, as version, enabled, interval. Case order matters, because the last
  // accepted save is the one checked after the loop.
  const Case cases[] = {
      {"4 minutes",
       {{"version", 1}, {"enabled", true}, {"interval_minutes", 4}},
       "error: Test interval must be between 5 and 120 minutes"},
      {"121 minutes",
       {{"version", 1}, {"enabled", true}, {"interval_minutes", 121}},
       "error: Test interval must be between 5 and 120 minutes"},
      {"5 minutes, any version", {{"version", 7}, {"enabled", false}, {"interval_minutes", 5}}, "null"},
      {"120 minutes, array form", json::array({3, true, 120}), "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(t.call("save_performance_settings", {{"settings", c.settings}})), c.expected) << c.label;
  }
  // The last save sent version 3, yet 1 is stored: the caller's version is accepted but not kept.
  const config::PerformanceSettings stored = config::read_config(*t.app->store).performance_settings;
  EXPECT_EQ(stored, (config::PerformanceSettings{1, true, 120}));

  CommandResult view = t.call("get_model_performance");
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["settings"].dump(), R"({"version":1,"enabled":true,"interval_minutes":120})");
}

TEST_F(PerformanceCommands, PerformanceViewShape) {
  ASSERT_TRUE(config::update_config(*t.app->store, [](config::AppConfig& c) {
                config::Sample s;
                s.at = 1765000000123;
                // The fingerprint is computed from the model and provider as they are configured
                // now, so the sample matches the current setup of "a".
                s.fingerprint = config::performance_fingerprint(c.models[0], c.providers[0]);
                s.success = true;
                s.first_content_ms = 200;
                s.duration_ms = 1000;
                s.output_tokens = 100;
                c.performance_samples["a"] = {s};
              }).ok());
  CommandResult view = t.call("get_model_performance");
  ASSERT_TRUE(view.ok()) << view.error().message;
  std::vector<std::string> keys;
  // Keys are gathered in iteration order, so the comparison fixes their order and not just their
  // presence.
  for (auto it = view->begin(); it != view->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"settings", "models", "job"}));
  const auto& models = (*view)["models"];
  // The count includes "disabled" and "orphaned": being switched off bars a model from speed tests
  // but does not remove it from the view.
  EXPECT_EQ(models.size(), 4u) << "every model whose provider exists";
  EXPECT_EQ(models["a"]["last_test_at"], 1765000000123);
  // The equality above would also hold for a floating-point value, because the JSON library
  // compares numbers across types, so the integer type is checked separately.
  EXPECT_TRUE(models["a"]["last_test_at"].is_number_integer());
  // A model that was never tested reports null, which keeps it apart from a real time of 0.
  EXPECT_TRUE(models["b"]["last_test_at"].is_null());
  EXPECT_TRUE((*view)["job"]["current_models"].is_array());
}

config::RequestLog log_at(const std::string& id, const std::string& created_at) {
  config::RequestLog log;
  log.id = id;
  log.created_at = created_at;
  log.endpoint = "chat/completions";
  log.status = "success";
  return log;
}

TEST_F(PerformanceCommands, RequestLogsSinceTable) {
  // Two rows share the same time, and "later-b" is expected ahead of "later-a". "early" lies one
  // nanosecond before ten o'clock, to show whether the bound keeps full precision.
  for (const auto& [id, at] : std::vector<std::pair<std::string, std::string>>{
           {"early", "2026-12-01T09:59:59.999999999+00:00"},
           {"exact", "2026-12-01T10:00:00+00:00"},
           {"half", "2026-12-01T10:00:00.500+00:00"},
           {"later-b", "2026-12-01T11:00:00+00:00"},
           {"later-a", "2026-12-01T11:00:00+00:00"},
       }) {
    ASSERT_TRUE(config::save_request_log(*t.app->store, log_at(id, at)).ok());
  }
  // Gives the ids joined by commas in answer order, an empty string when no row matches, or the
  // error text, so the table below needs one expected column.
  auto ids = [&](const std::string& since) {
    CommandResult r = t.call("get_request_logs", {{"since", since}});
    if (!r.ok()) return "error: " + r.error().message;
    std::string out;
    for (const auto& log : *r) out += (out.empty() ? "" : ",") + log["id"].get<std::string>();
    return out;
  };
  const std::string all_from_ten = "later-b,later-a,half,exact";
  struct Case {
    const char* label;
    std::string since;
    std::string expected;
  };
  // The offset cases all name the same instant: 12:00 at +02:00 and 05:00 at -05:00 are both 10:00
  // UTC. The bound is inclusive, so ".5Z" still returns "half", stored as ".500". A signed 64-bit
  // nanosecond count ends during 2262-04-11T23:47:16, so the next second must give no rows and not
  // wrap round to the past. At -01:00 the last second of 9999 falls in year 10000, and at +01:00
  // the start of year 0 falls in the year before it.
  const Case cases[] = {
      {"Z, inclusive", "2026-12-01T10:00:00Z", all_from_ten},
      {"lower-case t and explicit +00:00", "2026-12-01t10:00:00+00:00", all_from_ten},
      {"space separator and a non-zero offset", "2026-12-01 12:00:00+02:00", all_from_ten},
      {"negative offset", "2026-12-01T05:00:00-05:00", all_from_ten},
      {"zero fraction is left out", "2026-12-01T10:00:00.000Z", all_from_ten},
      {"fraction re-rendered with 3 digits", "2026-12-01T10:00:00.5Z", "later-b,later-a,half"},
      {"fraction of 9 digits", "2026-12-01T09:59:59.999999999Z", all_from_ten + ",early"},
      {"a moment later", "2026-12-01T10:00:00.000001Z", "later-b,later-a,half"},
      {"after every record", "2026-12-02T00:00:00Z", ""},
      {"past the nanosecond clock's end", "2262-04-11T23:47:17Z", ""},
      {"a far year", "2999-01-01T00:00:00Z", ""},
      {"the last second", "9999-12-31T23:59:59Z", ""},
      {"past year 9999 after the offset", "9999-12-31T23:59:59-01:00", ""},
      {"before the nanosecond clock's start", "1600-01-01T00:00:00Z", all_from_ten + ",early"},
      {"before year 0 after the offset", "0000-01-01T00:00:00+01:00", all_from_ten + ",early"},
      {"no time part", "2026-12-01", "error: Invalid start date"},
      {"no offset", "2026-12-01T10:00:00", "error: Invalid start date"},
      {"not a date", "yesterday", "error: Invalid start date"},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(c.since), c.expected) << c.label;

  CommandResult r = t.call("get_request_logs", {{"since", "2026-12-01T11:00:00Z"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].begin().key(), "performance_model_id") << "records in their stored form";
}

TEST_F(PerformanceCommands, DirectModelRecordsAreCompletedWhileTheModelExists) {
  // One second separates the two records and answers are newest first, so "chosen" is index 0 and
  // "direct" is index 1 below.
  config::RequestLog direct = log_at("direct", "2026-12-01T10:00:00+00:00");
  direct.requested_model = "velmora/model/a";
  config::RequestLog chosen = log_at("chosen", "2026-12-01T10:00:01+00:00");
  chosen.requested_model = "velmora/model/a";
  chosen.model_name = "Kept";
  ASSERT_TRUE(config::save_request_log(*t.app->store, direct).ok());
  ASSERT_TRUE(config::save_request_log(*t.app->store, chosen).ok());

  CommandResult r = t.call("get_request_logs", {{"since", "2026-12-01T00:00:00Z"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0]["model_name"], "Kept");
  // The provider name stays empty although the configuration could supply it: a record that
  // already has a model name is left alone entirely.
  EXPECT_EQ((*r)[0]["provider_name"], "");
  EXPECT_EQ((*r)[1]["model_name"], "Model a");
  EXPECT_EQ((*r)[1]["provider_name"], "Provider on");
  // Reading the row from the store shows that the names were filled in for the answer only.
  EXPECT_EQ(config::load_request_log(*t.app->store, "direct")->value().model_name, "") << "stored rows unchanged";

  // The same stored row is asked for again after its model is gone. The name is empty this time,
  // so completion follows the current configuration on each call.
  ASSERT_TRUE(t.call("delete_model", {{"id", "a"}}).ok());
  r = t.call("get_request_logs", {{"since", "2026-12-01T00:00:00Z"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[1]["model_name"], "");
}

// Rows stored in forms the writer never produces are read as before: parsed,
// completed and written in the stored form; rows in the writer's form come
// back byte for byte; one row that cannot be read fails the whole answer.
TEST_F(PerformanceCommands, RequestLogsAnswerStoredTextsAsTheReaderReadsThem) {
  config::RequestLog named = log_at("named", "2026-12-01T10:00:05+00:00");
  named.requested_model = "velmora/model/a";
  named.model_name = "Kept";
  // Mixes characters that JSON must escape, one it may leave alone and multi-byte text, so any
  // difference in escaping would break the byte comparison.
  named.reason = "quote \" slash / tab \t \x01 模型";
  named.estimated_cost = 1.5e-7;
  config::RequestLog direct = log_at("direct", "2026-12-01T10:00:04+00:00");
  direct.requested_model = "velmora/model/a";
  // This record has no model name and asks for a model that is not configured, so there is nothing
  // to complete it with.
  config::RequestLog unknown = log_at("unknown-model", "2026-12-01T10:00:03+00:00");
  unknown.requested_model = "velmora/model/nope";
  const std::string short_form = R"({"id":"short","created_at":"2026-12-01T10:00:02+00:00",)"
                                 R"("requested_model":"velmora/model/b","status":"error"})";
  // Carries an unknown key, loose spacing, an integer cost and escapes the writer need not use:
  // the error text reads as "a/bA".
  const std::string spaced_form = R"( {"extra": [1, {"x": null}], "id": "spaced", "error": "a\/b\u0041",)"
                                  R"( "created_at": "2026-12-01T10:00:01+00:00", "estimated_cost": 3 } )";
  // Writes through its own connection, because save_request_log would store the row in the
  // writer's form. The assertions inside return from the lambda only, so a failed insert is
  // reported but the test goes on.
  auto sql = [&](const std::string& statement, const std::string& value) {
    Result<sqlite::Connection> db = config::open_connection(*t.app->store);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(sqlite::execute_bound(*db, statement, value).ok()) << statement;
  };
  // The id and time are pasted into the statement and must not contain a single quote; only the
  // record text is bound.
  auto put = [&](const std::string& id, const std::string& created_at, const std::string& data) {
    sql("INSERT INTO request_logs VALUES ('" + id + "', '" + created_at + "', ?1)", data);
  };
  // Listed from newest to oldest, matching the answer's order, so the loop below can build the
  // expected text by simple appending.
  const std::vector<std::string> stored = {config::serialize_request_log(named), config::serialize_request_log(direct),
                                           config::serialize_request_log(unknown), short_form, spaced_form};
  put("named", named.created_at, stored[0]);
  put("direct", direct.created_at, stored[1]);
  put("unknown-model", unknown.created_at, stored[2]);
  put("short", "2026-12-01T10:00:02+00:00", stored[3]);
  put("spaced", "2026-12-01T10:00:01+00:00", stored[4]);

  // What reading each row whole gives, in the query's order.
  const config::AppConfig config = config::read_config(*t.app->store);
  std::string expected = "[";
  for (const std::string& text : stored) {
    Result<config::RequestLog> log = config::parse_request_log(text);
    ASSERT_TRUE(log.ok()) << text;
    gateway::record_direct_model(*log, config, log->requested_model);
    expected += (expected.size() > 1 ? "," : "") + config::serialize_request_log(*log);
  }
  expected += "]";
  auto answer_text = [&]() -> Result<JsonText> {
    CommandContext context;
    context.app = t.app;
    return t.call_text("get_request_logs", {{"since", "2026-12-01T00:00:00Z"}}, context);
  };
  Result<JsonText> text = answer_text();
  ASSERT_TRUE(text.ok()) << text.error().message;
  EXPECT_EQ(text->joined(), expected);
  // The expected text is built with the program's own reader and writer, so these spot checks make
  // sure it really holds the kept and completed forms.
  EXPECT_NE(expected.find(stored[0]), std::string::npos) << "a named row comes back as it is stored";
  EXPECT_NE(expected.find(R"("model_name":"Model a","model_id":"")"), std::string::npos) << "direct row completed";
  EXPECT_NE(expected.find(R"("requested_model":"velmora/model/b","route_id":"","route_strategy":"",)"
                          R"("route_preference":"","provider_name":"Provider on","model_name":"Model b")"),
            std::string::npos)
      << "a short stored form is completed and written whole";
  CommandResult value = t.call("get_request_logs", {{"since", "2026-12-01T00:00:00Z"}});
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(value->dump(), nlohmann::ordered_json::parse(expected).dump()) << "the value form says the same";

  // One row the reader refuses, or that is not UTF-8, fails the whole answer with the reader's words.
  const std::string bad = R"({"id":"bad","status_code":"200"})";
  // The reader's message is taken from a direct parse, which spares the test from repeating its
  // wording.
  const Result<config::RequestLog> refused = config::parse_request_log(bad);
  ASSERT_FALSE(refused.ok());
  put("bad", "2026-12-01T09:00:00+00:00", bad);
  EXPECT_EQ(outcome(t.call("get_request_logs", {{"since", "2026-12-01T00:00:00Z"}})),
            "error: " + refused.error().message);
  // The bound of 09:30 leaves out the 09:00 row, whose text has no time of its own, so the time
  // column decides and an excluded row cannot spoil the answer.
  EXPECT_EQ(outcome(t.call("get_request_logs", {{"since", "2026-12-01T09:30:00Z"}})).substr(0, 2), "[{")
      << "rows after it still read";
  // The byte 0xFF never occurs in valid UTF-8. At 09:45 this row falls inside the bound that has
  // just succeeded, while "bad" stays outside it, so the new error can only come from here.
  sql("INSERT INTO request_logs VALUES ('raw', '2026-12-01T09:45:00+00:00', CAST(?1 AS TEXT))", "{\"id\":\"\xff\"}");
  EXPECT_EQ(outcome(t.call("get_request_logs", {{"since", "2026-12-01T09:30:00Z"}})),
            "error: the stored request log is not UTF-8 text");
}

}  // namespace
}  // namespace velmora::shell
