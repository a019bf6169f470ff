// The request-log table's writer and readers against real database files.

#include "config/request_logs/request_logs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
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

// Takes the time as text, so a test decides its exact form and precision, which matters because
// rows are selected and ordered by that text.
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

// Keeps the order of the logs, so one comparison checks both which rows came back and how they
// were sorted.
std::vector<std::string> ids_of(const std::vector<RequestLog>& logs) {
  std::vector<std::string> ids;
  for (const RequestLog& log : logs) ids.push_back(log.id);
  return ids;
}

// Gives each test an open store and a way around it: rows can go in through the store and be
// checked with raw SQL, or go in raw and be read through the store.
class RequestLogs : public config::test_support::StoreTest {
 protected:
  void SetUp() override { store_ = open(); }

  void save(const RequestLog& log) {
    // A failed ASSERT returns from save only; the calling test goes on with the failure recorded.
    Status s = save_request_log(*store_, log);
    ASSERT_TRUE(s.ok()) << s.error().full_message();
  }

  // A row written behind the store's back, for data the writer never produces.
  void put_raw(const std::string& id, const std::string& created_at, const std::string& data_sql) {
    // The id and the time are quoted here, but data_sql is pasted as an SQL expression, so a
    // caller can pass a number, a blob or a CAST and must quote plain text itself.
    raw_exec(db(), "INSERT INTO request_logs VALUES ('" + id + "', '" + created_at + "', " + data_sql + ")");
  }

  std::vector<std::string> since(const std::string& bound) {
    Result<std::vector<RequestLog>> logs = list_request_logs_since(*store_, bound);
    // ASSERT macros need a function returning void, so a failed read is thrown instead and fails
    // the test that way.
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
  // The id and the time are stored in columns of their own beside the full log, and all three must
  // match what was saved.
  EXPECT_EQ(rows[0],
            (std::vector<std::string>{"a1", "2026-12-01T10:00:00.123+00:00", config::serialize_request_log(log)}));

  Result<std::optional<RequestLog>> loaded = load_request_log(*store_, "a1");
  ASSERT_TRUE(loaded.ok()) << loaded.error().full_message();
  ASSERT_TRUE(loaded->has_value());
  // The first star opens the Result and the second the optional inside it; both were checked
  // above.
  EXPECT_EQ(**loaded, log);
}

TEST_F(RequestLogs, SavingAnIdAgainReplacesTheWholeRow) {
  save(log_at("a1", "2026-12-01T10:00:00+00:00"));
  RequestLog second = log_at("a1", "2026-12-01T11:00:00+00:00");
  second.status = "error";
  second.error = "Request failed (HTTP 500)";
  // The first save stored 1200 here. If saving merged the rows instead of replacing them, that
  // value would survive and the last comparison would fail.
  second.input_tokens.reset();
  save(second);
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs"), "1");
  EXPECT_EQ(raw_value(db(), "SELECT created_at FROM request_logs"), "2026-12-01T11:00:00+00:00");
  EXPECT_EQ(load_request_log(*store_, "a1")->value(), second);
}

TEST_F(RequestLogs, LoadMissingIsEmptyAndABadRowIsAnError) {
  // A missing id is a success holding an empty optional, which lets callers tell "no such log"
  // from a row that cannot be read.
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
    // Clears the previous case, so that "bad" names just one row, the one under test.
    raw_exec(db(), "DELETE FROM request_logs");
    put_raw("bad", "2026-12-01T10:00:00+00:00", c.data_sql);
    Result<std::optional<RequestLog>> loaded = load_request_log(*store_, "bad");
    EXPECT_FALSE(loaded.ok()) << c.label;
  }
}

TEST_F(RequestLogs, SinceIsInclusiveAndOrdersTiesByIdDescending) {
  // One nanosecond before the first bound used below, so it must stay out of each result.
  save(log_at("old", "2026-12-01T09:59:59.999999999+00:00"));
  save(log_at("b", "2026-12-01T10:00:00+00:00"));
  save(log_at("c", "2026-12-01T10:00:00+00:00"));
  save(log_at("a", "2026-12-01T10:00:00+00:00"));
  save(log_at("later", "2026-12-01T10:00:00.5+00:00"));
  save(log_at("latest", "2026-12-02T00:00:00+00:00"));

  // The bound's own second is included. Its three rows were written as b, c, a and come back as c,
  // b, a, after the two later rows.
  EXPECT_EQ(since("2026-12-01T10:00:00+00:00"), (std::vector<std::string>{"latest", "later", "c", "b", "a"}));
  EXPECT_EQ(since("2026-12-01T10:00:00.5+00:00"), (std::vector<std::string>{"latest", "later"}));
  EXPECT_EQ(since("2026-12-03T00:00:00+00:00"), std::vector<std::string>{}) << "nothing in range";
}

// Rows are compared as text, so the format must sort as time does. It works across precisions
// because "+" sorts before "." and before the digits: "10:00:00+00:00" comes before
// "10:00:00.5+00:00", and a shorter fraction before a longer one that begins with it.
TEST_F(RequestLogs, StoredTextOrderIsTimeOrder) {
  // Whole seconds, milliseconds, microseconds and nanoseconds around one second.
  using std::chrono::nanoseconds;
  const Timestamp base = parse_timestamp("2026-12-01T10:00:00+00:00").value();
  // Ascending offsets that cross the second on both sides, from 09:59:59.999999999 to
  // 10:00:01.000000001.
  const std::vector<nanoseconds> offsets = {nanoseconds(-1),        nanoseconds(0),          nanoseconds(1),
                                            nanoseconds(1000),      nanoseconds(1000000),    nanoseconds(100000000),
                                            nanoseconds(999999999), nanoseconds(1000000000), nanoseconds(1000000001)};
  std::vector<std::string> newest_first;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const std::string id = "t" + std::to_string(i);
    save(log_at(id, format_timestamp(base + offsets[i])));
    // The offsets ascend, so putting each id in front builds the newest-first order the reader has
    // to return.
    newest_first.insert(newest_first.begin(), id);
  }
  // The bound equals the time of the oldest row, t0, so all nine rows are expected.
  EXPECT_EQ(since(format_timestamp(base - nanoseconds(1))), newest_first);
  // t0 is last in the list and lies one nanosecond before the next bound.
  newest_first.pop_back();
  EXPECT_EQ(since(format_timestamp(base)), newest_first);
}

TEST_F(RequestLogs, OneBadRowFailsTheWholeList) {
  save(log_at("good1", "2026-12-01T10:00:00+00:00"));
  // Placed between two good rows, so a reader that skipped it, or stopped there and returned what
  // it had, would be caught.
  put_raw("bad", "2026-12-01T10:00:01+00:00", "'not json'");
  save(log_at("good2", "2026-12-01T10:00:02+00:00"));

  Result<std::vector<RequestLog>> all = list_request_logs_since(*store_, "2026-12-01T00:00:00+00:00");
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(since("2026-12-01T10:00:02+00:00"), std::vector<std::string>{"good2"}) << "the bad row out of range";

  const Timestamp now = parse_timestamp("2026-12-01T12:00:00+00:00").value();
  // All three rows are within the 24 hours before this time, so the recent list meets the bad row
  // as well.
  EXPECT_FALSE(list_recent_request_logs(*store_, now).ok());
}

TEST_F(RequestLogs, RecentCoversExactlyTheLast24Hours) {
  const Timestamp now = parse_timestamp("2026-12-02T10:00:00.250+00:00").value();
  using namespace std::chrono_literals;
  save(log_at("too-old", format_timestamp(now - 24h - 1s)));
  // One nanosecond beyond the window, while "edge" is exactly 24 hours old and belongs to it;
  // together they fix the bound to the nanosecond.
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
    // Writes the 510 rows in one transaction, which spares a commit for each; the connection
    // closes with the block, before the store reads.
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
  // All 510 rows are at most 509 seconds old, so only the limit can drop r500 to r509, and it must
  // drop the oldest.
  ASSERT_EQ(logs->size(), 500u);
  EXPECT_EQ(logs->front().id, "r0");
  EXPECT_EQ(logs->back().id, "r499");
}

TEST_F(RequestLogs, RecentDefaultsToTheClock) {
  save(log_at("now", now_timestamp_text()));
  // An hour beyond the window, so the time the test itself takes cannot change the result.
  save(log_at("yesterday", format_timestamp(timestamp_now() - std::chrono::hours(25))));
  Result<std::vector<RequestLog>> logs = list_recent_request_logs(*store_);
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(ids_of(*logs), std::vector<std::string>{"now"});
}

// The texts visit_request_log_texts_since hands out, in order, with what it said of their shape.
struct Visited {
  std::vector<std::string> texts;
  std::vector<bool> canonical;
};

// Collects what the visitor is given, in the order it is called, so tests can compare the whole
// sequence at once.
Result<Visited> visit_since(const ConfigStore& store, const std::string& bound) {
  Visited out;
  Status read = visit_request_log_texts_since(store, bound, [&](std::string_view data, StoredLogShape shape) {
    // The view is copied into a string, so the collected text does not depend on how long the
    // row's memory lasts.
    out.texts.emplace_back(data);
    out.canonical.push_back(shape.canonical);
    return ok_status();
  });
  if (!read.ok()) return std::move(read).error();
  return out;
}

// The order the texts must come in, as SQL states it.
std::vector<std::string> sorted_texts(const std::filesystem::path& db, const std::string& bound) {
  // Reads over a separate connection with an explicit ORDER BY, so the expected order does not
  // come from the code under test.
  sqlite::Connection c = raw_connection(db);
  sqlite::Statement s =
      c.prepare("SELECT data FROM request_logs WHERE created_at >= ?1 ORDER BY created_at DESC, id DESC").value();
  EXPECT_TRUE(s.bind_all(bound).ok());
  std::vector<std::string> texts;
  while (s.step().value_or(false)) texts.push_back(s.column_text(0).value_or("?"));
  return texts;
}

// The texts are read in the created_at index's order without a sort; rows
// sharing a created_at still come in id order, whatever order they were
// written in and whatever their ids hold.
TEST_F(RequestLogs, TextsComeInTimeOrderWithTiesInIdOrder) {
  struct Row {
    // Both members hold SQL literals with their own quotes, which lets a row have a NULL id or a
    // blob where text is usual.
    const char* id;          // SQL
    const char* created_at;  // SQL
  };
  struct Case {
    const char* label;
    std::vector<Row> rows;  // in the order they are written
  };
  // The data names the place in the writing order. In the second case the expected texts are row
  // 4, row 0, row 2, row 1, row 3: e is newest, then c, b and a share a time, and d is oldest. For
  // the hand-made rows, SQLite sorts NULL below text and text below blobs, so blob times pass
  // every text bound.
  const Case cases[] = {
      {"no ties", {{"'a'", "'2026-12-01T10:00:01+00:00'"}, {"'b'", "'2026-12-01T10:00:02+00:00'"}}},
      {"a tie written against id order",
       {{"'c'", "'2026-12-01T10:00:01+00:00'"},
        {"'a'", "'2026-12-01T10:00:01+00:00'"},
        {"'b'", "'2026-12-01T10:00:01+00:00'"},
        {"'d'", "'2026-12-01T10:00:00+00:00'"},
        {"'e'", "'2026-12-01T10:00:02+00:00'"}}},
      {"ties first, last, side by side and at the bound",
       {{"'x1'", "'2026-12-01T10:00:09+00:00'"},
        {"'x2'", "'2026-12-01T10:00:09+00:00'"},
        {"'y2'", "'2026-12-01T10:00:08+00:00'"},
        {"'y1'", "'2026-12-01T10:00:08+00:00'"},
        {"'y3'", "'2026-12-01T10:00:08+00:00'"},
        {"'z'", "'2026-12-01T10:00:05+00:00'"},
        {"'w1'", "'2026-12-01T10:00:00+00:00'"},
        {"'w2'", "'2026-12-01T10:00:00+00:00'"}}},
      {"ids as bytes: prefixes, case, non-ASCII",
       {{"'ab'", "'2026-12-01T10:00:01+00:00'"},
        {"'a'", "'2026-12-01T10:00:01+00:00'"},
        {"'\xc3\xa9'", "'2026-12-01T10:00:01+00:00'"},
        {"'Z'", "'2026-12-01T10:00:01+00:00'"},
        {"'b'", "'2026-12-01T10:00:01+00:00'"}}},
      {"hand-made: a NULL id and a blob id in a tie",
       {{"NULL", "'2026-12-01T10:00:01+00:00'"},
        {"'m'", "'2026-12-01T10:00:01+00:00'"},
        {"X'00'", "'2026-12-01T10:00:01+00:00'"}}},
      {"hand-made: created_at as a blob sorts above every text",
       {{"'t1'", "'2026-12-01T10:00:01+00:00'"},
        {"'b2'", "CAST('2026-12-01T10:00:00+00:00' AS BLOB)"},
        {"'b1'", "CAST('2026-12-01T10:00:00+00:00' AS BLOB)"},
        {"'t2'", "'2026-12-01T10:00:01+00:00'"}}},
  };
  // The empty bound sorts below all the times and takes in every row. The others fall exactly on
  // stored times, so a tie at the bound must come back whole.
  const std::string bounds[] = {"", "2026-12-01T10:00:00+00:00", "2026-12-01T10:00:01+00:00",
                                "2026-12-01T10:00:05+00:00", "2026-12-01T10:00:09+00:00"};
  for (const Case& c : cases) {
    raw_exec(db(), "DELETE FROM request_logs");
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      raw_exec(db(), std::string("INSERT INTO request_logs VALUES (") + c.rows[i].id + ", " + c.rows[i].created_at +
                         ", 'row " + std::to_string(i) + "')");
    }
    for (const std::string& bound : bounds) {
      Result<Visited> visited = visit_since(*store_, bound);
      ASSERT_TRUE(visited.ok()) << c.label << ": " << visited.error().full_message();
      EXPECT_EQ(visited->texts, sorted_texts(db(), bound)) << c.label << ", from " << bound;
    }
  }

  // Many ties among many rows, written in a shuffled order.
  raw_exec(db(), "DELETE FROM request_logs");
  std::mt19937 random(44);
  {
    sqlite::Connection c = raw_connection(db());
    ASSERT_TRUE(sqlite::begin(c, sqlite::TransactionMode::immediate).ok());
    for (int i = 0; i < 2000; ++i) {
      // The counter at the end keeps ids unique when the random number repeats, while the random
      // part separates id order from writing order.
      const std::string id = std::to_string(random() % 100000) + "-" + std::to_string(i);
      // Spreads 2000 rows over 300 milliseconds, which makes about seven rows share each time.
      const std::string at = format_timestamp(parse_timestamp("2026-12-01T10:00:00+00:00").value() +
                                              std::chrono::milliseconds(random() % 300));
      ASSERT_TRUE(sqlite::execute_bound(c, "INSERT INTO request_logs VALUES (?1, ?2, ?3)", id, at, "row " + id).ok());
    }
    ASSERT_TRUE(sqlite::commit(c).ok());
  }
  // The first bound reads everything; the second starts halfway through the range of times.
  for (const std::string bound : {"", "2026-12-01T10:00:00.150+00:00"}) {
    Result<Visited> visited = visit_since(*store_, bound);
    ASSERT_TRUE(visited.ok()) << visited.error().full_message();
    EXPECT_EQ(visited->texts, sorted_texts(db(), bound)) << "from " << bound;
  }
}

TEST_F(RequestLogs, VisitedTextsComeWithTheirShapeAndMustBeUtf8) {
  const RequestLog written = log_at("w", "2026-12-01T10:00:02+00:00");
  save(written);
  // Valid JSON with a single member, which the writer never produces, so it is handed out but not
  // called canonical.
  put_raw("other", "2026-12-01T10:00:01+00:00", "'{\"id\":\"other\"}'");
  Result<Visited> visited = visit_since(*store_, "");
  ASSERT_TRUE(visited.ok()) << visited.error().full_message();
  EXPECT_EQ(visited->texts, (std::vector<std::string>{serialize_request_log(written), "{\"id\":\"other\"}"}));
  EXPECT_EQ(visited->canonical, (std::vector<bool>{true, false}));

  // Not UTF-8, in a form the writer never writes, and not text at all: each fails the read.
  for (const std::string data_sql : {"CAST(X'7B226964223A22FF227D' AS TEXT)", "X'7B7D'"}) {
    // This is the oldest row, so a bound one second later leaves it out and the same read
    // succeeds.
    put_raw("bad", "2026-12-01T10:00:00+00:00", data_sql);
    Result<Visited> bad = visit_since(*store_, "");
    ASSERT_FALSE(bad.ok()) << data_sql;
    EXPECT_EQ(bad.error().message, "the stored request log is not UTF-8 text") << data_sql;
    EXPECT_TRUE(visit_since(*store_, "2026-12-01T10:00:01+00:00").ok()) << "the row out of range";
    // Removes the row so that the next round tests its own bad data alone.
    raw_exec(db(), "DELETE FROM request_logs WHERE id = 'bad'");
  }
}

// The reading connection maps the file; a read beside a writer that commits
// and checkpoints (the file growing under the map) still sees exactly the
// rows committed before it began, none torn.
TEST_F(RequestLogs, ReadsBesideACommittingWriterSeeWholeCommits) {
  // Forty rows of more than 900 bytes make roughly 36 KB of text a commit, and 150 commits give
  // 6000 rows, so the file grows steadily while it is being read.
  constexpr int kPerCommit = 40;
  constexpr int kCommits = 150;
  const std::string filler(900, 'f');
  // The text follows from n alone, so the reader can rebuild each expected row and notice one that
  // is torn or misplaced.
  auto text_of = [&](int n) { return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + filler + "\"}"; };
  // One millisecond per row makes time order the same as the order of n, with no ties.
  auto at_of = [](int n) {
    return format_timestamp(parse_timestamp("2026-12-01T10:00:00+00:00").value() + std::chrono::milliseconds(n));
  };
  // These two are the only results the threads exchange: the writer reports its progress and
  // failures here, and the main thread does the asserting.
  std::atomic<int> committed{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    Result<sqlite::Connection> c = open_telemetry_connection(*store_, std::chrono::milliseconds(5000));
    if (!c.ok()) return failed.store(true);
    Result<sqlite::Statement> insert = c->prepare("INSERT INTO request_logs VALUES (?1, ?2, ?3)");
    if (!insert.ok()) return failed.store(true);
    for (int commit = 0; commit < kCommits && !failed; ++commit) {
      bool ok = sqlite::begin(*c, sqlite::TransactionMode::immediate).ok();
      for (int i = 0; i < kPerCommit && ok; ++i) {
        const int n = commit * kPerCommit + i;
        // A statement has to be reset before it can be bound again, so the three steps belong
        // together for each row.
        ok = insert->bind_all("id" + std::to_string(n), at_of(n), text_of(n)).ok() && insert->run().ok() &&
             insert->reset().ok();
      }
      ok = ok && sqlite::commit(*c).ok();
      // Runs after commits 10, 20 and so on up to 150, moving committed pages into the main file
      // while reads go on.
      if (commit % 10 == 9) ok = ok && sqlite::checkpoint_passive(*c).ok();
      if (!ok) return failed.store(true);
      // Set only after the commit has succeeded; the reader relies on this when it demands at
      // least that many rows.
      committed = (commit + 1) * kPerCommit;
    }
  });
  int reads = 0;
  int last_count = 0;
  while (committed < kCommits * kPerCommit && !failed) {
    // Taken before the read begins. Commits made during the read may or may not be seen, so this
    // is a lower bound and not the exact count.
    const int before = committed;
    Result<Visited> visited = visit_since(*store_, "");
    ASSERT_TRUE(visited.ok()) << visited.error().full_message();
    const int count = static_cast<int>(visited->texts.size());
    // A remainder would mean that part of a 40-row transaction was visible.
    ASSERT_EQ(count % kPerCommit, 0) << "whole commits only";
    ASSERT_GE(count, before) << "every commit made before the read";
    ASSERT_GE(count, last_count);
    // The newest row comes first: with 80 rows, place 0 holds n = 79 and place 79 holds n = 0.
    for (int k = 0; k < count; ++k) ASSERT_EQ(visited->texts[k], text_of(count - 1 - k)) << "row " << k;
    last_count = count;
    ++reads;
  }
  // Waits for the writer to end, so that the failure flag and the final count are settled before
  // they are checked.
  writer.join();
  ASSERT_FALSE(failed);
  Result<Visited> all = visit_since(*store_, "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->texts.size(), static_cast<std::size_t>(kCommits * kPerCommit));
  // A single read could have happened before or after most of the writing; more than one is needed
  // for reads to have run beside the writer.
  EXPECT_GT(reads, 1);
}

TEST_F(RequestLogs, AnUnreachableDatabaseIsAnError) {
  // Lets go of the fixture's store before its file is removed and replaced.
  store_.reset();
  std::filesystem::remove(db());
  std::filesystem::create_directories(db());  // a directory where the file should be
  // Building the store on this path reports nothing; the failure shows up in each operation, and
  // all five must give the same message.
  config::ConfigStore broken(db(), config::fresh_app_config());
  EXPECT_EQ(save_request_log(broken, log_at("x", "2026-12-01T10:00:00+00:00")).error().message,
            "open Velmora database");
  EXPECT_EQ(load_request_log(broken, "x").error().message, "open Velmora database");
  EXPECT_EQ(list_request_logs_since(broken, "").error().message, "open Velmora database");
  EXPECT_EQ(list_recent_request_logs(broken).error().message, "open Velmora database");
  EXPECT_EQ(visit_since(broken, "").error().message, "open Velmora database");
}

}  // namespace
}  // namespace velmora::config
