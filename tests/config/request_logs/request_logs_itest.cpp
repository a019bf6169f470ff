// The request-log table's writer and readers against real database files.

#include "config/request_logs/request_logs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/timestamp.h"
#include "support/store_support.h"

namespace velmora::config {
namespace {

using config::RequestLog;
using config::test_support::raw_connection;
using config::test_support::raw_exec;
using config::test_support::raw_rows;
using config::test_support::raw_value;
using config::test_support::Rows;

RequestLog log_at(std::string id, std::string created_at) {
  RequestLog log;
  log.id = std::move(id);
  log.created_at = std::move(created_at);
  log.agent = "Claude Code";
  log.endpoint = "messages";
  log.requested_model = "claude-sonnet";
  log.status = "success";
  log.status_code = 200;
  log.duration_ms = 840;
  log.input_tokens = 1200;
  log.output_tokens = 80;
  log.attempts = {config::Attempt{"Example", "up-model", 200, 800}};
  return log;
}

std::vector<std::string> ids_of(const std::vector<RequestLog>& logs) {
  std::vector<std::string> ids;
  for (const RequestLog& log : logs) ids.push_back(log.id);
  return ids;
}

class RequestLogs : public config::test_support::StoreTest {
 protected:
  void SetUp() override { store_ = open(); }

  void save(const RequestLog& log) {
    Status s = save_request_log(*store_, log);
    ASSERT_TRUE(s.ok()) << s.error().full_message();
  }

  // A row written behind the store's back, for data the writer never produces.
  void put_raw(const std::string& id, const std::string& created_at, const std::string& data_sql) {
    raw_exec(db(), "INSERT INTO request_logs VALUES ('" + id + "', '" + created_at + "', " + data_sql + ")");
  }

  std::vector<std::string> since(const std::string& bound) {
    Result<std::vector<RequestLog>> logs = list_request_logs_since(*store_, bound);
    if (!logs.ok()) throw std::runtime_error(logs.error().full_message());
    return ids_of(*logs);
  }

  std::shared_ptr<config::ConfigStore> store_;
};

TEST_F(RequestLogs, SavedRowHoldsIdTimeAndTheSerializedLog) {
  const RequestLog log = log_at("a1", "2026-12-01T10:00:00.123+00:00");
  save(log);
  const Rows rows = raw_rows(db(), "SELECT id, created_at, data FROM request_logs");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"a1", "2026-12-01T10:00:00.123+00:00", config::serialize_request_log(log)}));

  Result<std::optional<RequestLog>> loaded = load_request_log(*store_, "a1");
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, log);
}

TEST_F(RequestLogs, SavingAnIdAgainReplacesTheWholeRow) {
  save(log_at("a1", "2026-12-01T10:00:00+00:00"));
  RequestLog second = log_at("a1", "2026-12-01T11:00:00+00:00");
  second.status = "error";
  second.error = "Request failed (HTTP 500)";
  second.input_tokens.reset();
  save(second);
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs"), "1");
  EXPECT_EQ(raw_value(db(), "SELECT created_at FROM request_logs"), "2026-12-01T11:00:00+00:00");
  EXPECT_EQ(load_request_log(*store_, "a1")->value(), second);
}

TEST_F(RequestLogs, LoadMissingIsEmptyAndABadRowIsAnError) {
  Result<std::optional<RequestLog>> missing = load_request_log(*store_, "nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  struct Case {
    const char* label;
    const char* data_sql;
  };
  const Case cases[] = {
      {"not JSON", "'{oops'"}, {"wrong type inside", R"('{"status_code":"200"}')"},   {"a number, not text", "42"},
      {"a blob", "x'7b7d'"},   {"text that is not UTF-8", "CAST(x'7bff7d' AS TEXT)"},
  };
  for (const Case& c : cases) {
    raw_exec(db(), "DELETE FROM request_logs");
    put_raw("bad", "2026-12-01T10:00:00+00:00", c.data_sql);
    Result<std::optional<RequestLog>> loaded = load_request_log(*store_, "bad");
    EXPECT_FALSE(loaded.ok()) << c.label;
  }
}

TEST_F(RequestLogs, SinceIsInclusiveAndOrdersTiesByIdDescending) {
  save(log_at("old", "2026-12-01T09:59:59.999999999+00:00"));
  save(log_at("b", "2026-12-01T10:00:00+00:00"));
  save(log_at("c", "2026-12-01T10:00:00+00:00"));
  save(log_at("a", "2026-12-01T10:00:00+00:00"));
  save(log_at("later", "2026-12-01T10:00:00.5+00:00"));
  save(log_at("latest", "2026-12-02T00:00:00+00:00"));

  EXPECT_EQ(since("2026-12-01T10:00:00+00:00"), (std::vector<std::string>{"latest", "later", "c", "b", "a"}));
  EXPECT_EQ(since("2026-12-01T10:00:00.5+00:00"), (std::vector<std::string>{"latest", "later"}));
  EXPECT_EQ(since("2026-12-03T00:00:00+00:00"), std::vector<std::string>{}) << "nothing in range";
}

TEST_F(RequestLogs, StoredTextOrderIsTimeOrder) {
  // Whole seconds, milliseconds, microseconds and nanoseconds around one second.
  using std::chrono::nanoseconds;
  const Timestamp base = parse_timestamp("2026-12-01T10:00:00+00:00").value();
  const std::vector<nanoseconds> offsets = {nanoseconds(-1),        nanoseconds(0),          nanoseconds(1),
                                            nanoseconds(1000),      nanoseconds(1000000),    nanoseconds(100000000),
                                            nanoseconds(999999999), nanoseconds(1000000000), nanoseconds(1000000001)};
  std::vector<std::string> newest_first;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    save(log_at(id, format_timestamp(base + offsets[i])));
    newest_first.insert(newest_first.begin(), id);
  }
  EXPECT_EQ(since(format_timestamp(base - nanoseconds(1))), newest_first);
  newest_first.pop_back();
  EXPECT_EQ(since(format_timestamp(base)), newest_first);
}

TEST_F(RequestLogs, OneBadRowFailsTheWholeList) {
  save(log_at("good1", "2026-12-01T10:00:00+00:00"));
  put_raw("bad", "2026-12-01T10:00:01+00:00", "'not json'");
  save(log_at("good2", "2026-12-01T10:00:02+00:00"));

  Result<std::vector<RequestLog>> all = list_request_logs_since(*store_, "2026-12-01T00:00:00+00:00");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(since("2026-12-01T10:00:02+00:00"), std::vector<std::string>{"good2"}) << "the bad row out of range";

  const Timestamp now = parse_timestamp("2026-12-01T12:00:00+00:00").value();
  EXPECT_FALSE(list_recent_request_logs(*store_, now).ok());
}

TEST_F(RequestLogs, RecentCoversExactlyTheLast24Hours) {
  const Timestamp now = parse_timestamp("2026-12-02T10:00:00.250+00:00").value();
  using namespace std::chrono_literals;
  save(log_at("too-old", format_timestamp(now - 24h - 1s)));
  save(log_at("just-too-old", format_timestamp(now - 24h - 1ns)));
  save(log_at("edge", format_timestamp(now - 24h)));
  save(log_at("inside", format_timestamp(now - 24h + 1ms)));
  save(log_at("recent", format_timestamp(now - 1s)));
  Result<std::vector<RequestLog>> logs = list_recent_request_logs(*store_, now);
  ASSERT_TRUE(logs.ok()) << logs.error().full_message();
  EXPECT_EQ(ids_of(*logs), (std::vector<std::string>{"recent", "inside", "edge"}));
}

TEST_F(RequestLogs, RecentReturnsThe500Newest) {
  const Timestamp now = parse_timestamp("2026-12-02T10:00:00+00:00").value();
  {
    sqlite::Connection c = raw_connection(db());
    ASSERT_TRUE(sqlite::begin(c, sqlite::TransactionMode::immediate).ok());
    for (int i = 0; i < 510; ++i) {
      // Row i is i seconds old.
      const RequestLog log = log_at("r" + std::to_string(i), format_timestamp(now - std::chrono::seconds(i)));
      ASSERT_TRUE(sqlite::execute_bound(c, "INSERT INTO request_logs VALUES (?1, ?2, ?3)", log.id, log.created_at,
                                        config::serialize_request_log(log))
                      .ok());
    }
    ASSERT_TRUE(sqlite::commit(c).ok());
  }
  Result<std::vector<RequestLog>> logs = list_recent_request_logs(*store_, now);
  ASSERT_TRUE(logs.ok()) << logs.error().full_message();
  ASSERT_EQ(logs->size(), 500u);
  EXPECT_EQ(logs->front().id, "r0");
  EXPECT_EQ(logs->back().id, "r499");
}

TEST_F(RequestLogs, RecentDefaultsToTheClock) {
  save(log_at("now", now_timestamp_text()));
  save(log_at("yesterday", format_timestamp(timestamp_now() - std::chrono::hours(25))));
  Result<std::vector<RequestLog>> logs = list_recent_request_logs(*store_);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(ids_of(*logs), std::vector<std::string>{"now"});
}

TEST_F(RequestLogs, AnUnreachableDatabaseIsAnError) {
  store_.reset();
  std::filesystem::remove(db());
  std::filesystem::create_directories(db());  // a directory where the file should be
  config::ConfigStore broken(db(), config::fresh_app_config());
  EXPECT_EQ(save_request_log(broken, log_at("x", "2026-12-01T10:00:00+00:00")).error().message,
            "open Velmora database");
  EXPECT_EQ(load_request_log(broken, "x").error().message, "open Velmora database");
  EXPECT_EQ(list_request_logs_since(broken, "").error().message, "open Velmora database");
  EXPECT_EQ(list_recent_request_logs(broken).error().message, "open Velmora database");
}

}  // namespace
}  // namespace velmora::config
