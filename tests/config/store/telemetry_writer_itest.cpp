// The telemetry writer against real database files: ordering and loss under
// many submitters, failing rows and document saves, a database held by
// another connection, rows that never wait for a document save, stop, a kill
// after a row's completion, the log's syncs and its bound, and its
// interleaving with user commands. The log-batching layer's own tests are in
// tests/sqlite.

#include "config/store/telemetry_writer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/uuid.h"
#include "config/store/config_changes.h"
#include "config/store/route_events.h"
#include "sqlite/log_batching.h"
#include "support/log_sync_recorder_support.h"
#include "support/store_support.h"

namespace velmora::config::test_support {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

RequestLog log_row(const std::string& id) {
  RequestLog log;
  log.id = id;
  log.created_at = "2026-12-01T10:00:00.5+00:00";
  log.agent = "Codex";
  log.endpoint = "responses";
  log.status = "success";
  log.status_code = 200;
  return log;
}

std::chrono::steady_clock::duration median(std::vector<std::chrono::steady_clock::duration> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Outcomes gathered from `done` callbacks, which run on the writer's threads.
// The callbacks share the state they write to, so a callback that comes late
// (after a failed assertion ended the test) never writes to a destroyed table.
class Outcomes {
 public:
  TelemetrySink::Done track(const std::string& key) {
    return [state = state_, key](Status s) {
      std::lock_guard<std::mutex> lock(state->mu);
      state->order.push_back(key);
      if (!s.ok()) state->errors[key] = s.error().message;
    };
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->order;
  }
  std::map<std::string, std::string> errors() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->errors;
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> order;
    std::map<std::string, std::string> errors;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

using velmora::test_support::LogSyncRecorder;

// A change that sets agent_selections[key] = value.
TelemetrySink::Change set_selection(std::string key, std::string value) {
  return [key, value](AppConfig& c) {
    c.agent_selections[key] = value;
    return ok_status();
  };
}

class TelemetryWriterTest : public StoreTest {
 public:
  // A row's waiter waits for its commit however slow the machine, so its
  // `done` tells whether the row was stored (the short bound of the defaults
  // would end some waits early on a loaded machine).
  static TelemetryWriterOptions patient(TelemetryWriterOptions options = {}) {
    options.row_commit_bound = std::chrono::hours(1);
    return options;
  }

 protected:
  void SetUp() override { store_ = open(); }

  std::string row_count() { return raw_value(db(), "SELECT count(*) FROM request_logs").value(); }

  // Holds the store's write lock from another thread until release(): a
  // batch with changes then waits, and what is submitted meanwhile queues.
  class LockHolder {
   public:
    explicit LockHolder(ConfigStore& store) {
      std::promise<void> held;
      std::future<void> ready = held.get_future();
      thread_ = std::thread([&store, &held, this] {
        ConfigLock::Writer writer = store.lock.begin_write();
        held.set_value();
        release_.get_future().wait();
      });
      ready.wait();
    }
    ~LockHolder() { release(); }
    void release() {
      if (!thread_.joinable()) return;
      release_.set_value();
      thread_.join();
    }

   private:
    std::promise<void> release_;
    std::thread thread_;
  };

  // A change that holds the writer inside its batch (and so the write lock)
  // until opened: what is submitted meanwhile queues into the next batch.
  class Gate {
   public:
    // Submits the gate and returns once the writer runs it.
    void close(TelemetrySink& sink, TelemetrySink::Done done = {}) {
      // The change keeps its own handle on the state: the writer may still be
      // leaving it when the gate goes.
      sink.submit_change(
          [state = state_](AppConfig&) {
            if (!state->entered_flag.exchange(true)) state->entered.set_value();
            state->opened.wait();
            return ok_status();
          },
          std::move(done));
      state_->entered.get_future().wait();
    }
    void open() {
      if (!state_->open_flag.exchange(true)) state_->open.set_value();
    }
    ~Gate() { open(); }

   private:
    struct State {
      std::promise<void> entered;
      std::atomic<bool> entered_flag{false};
      std::promise<void> open;
      std::shared_future<void> opened = open.get_future().share();
      std::atomic<bool> open_flag{false};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
  };

  // Four threads commit 10,000 rows without pause under `options`; the log
  // must start over and stay within its bound. `while_held`, when given,
  // runs where the writers are held back.
  void expect_log_bounded_under_commits_without_pause(
      TelemetryWriterOptions options, const std::function<void(const TelemetryWriter&)>& while_held = {});

  std::shared_ptr<ConfigStore> store_;
};

TEST_F(TelemetryWriterTest, ManySubmittersLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 16;
  constexpr int kEach = 60;
  constexpr int kSyncChanges = 40;
  std::atomic<int> out_of_order{0};  // before the writer: its changes write to it
  Outcomes outcomes;
  TelemetryWriter writer(store_, patient());

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string key = "t" + std::to_string(t);
      for (int i = 0; i < kEach; ++i) {
        // Each change sees its submitter's previous change in the copy.
        writer.submit_change(
            [&, key, i](AppConfig& c) {
              const std::string expected = i == 0 ? "" : std::to_string(i - 1);
              if (c.agent_selections[key] != expected) ++out_of_order;
              c.agent_selections[key] = std::to_string(i);
              return ok_status();
            },
            outcomes.track(key + "/c" + std::to_string(i)));
        writer.submit_log(log_row(key + "-" + std::to_string(i)), outcomes.track(key + "/l" + std::to_string(i)));
      }
    });
  }
  // Synchronous changes interleave with the batches through the same lock.
  threads.emplace_back([&] {
    for (int i = 0; i < kSyncChanges; ++i) {
      Status s = update_config(*store_, [](AppConfig& c) {
        c.agent_selections["sync"] =
            std::to_string(std::stoi(c.agent_selections["sync"].empty() ? "0" : c.agent_selections["sync"]) + 1);
      });
      EXPECT_TRUE(s.ok()) << s.error().full_message();
    }
  });
  for (std::thread& t : threads) t.join();
  writer.flush();

  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_TRUE(outcomes.errors().empty());
  const std::vector<std::string> order = outcomes.order();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kEach * 2));
  // Per submitter, changes settle in submission order and so do rows (rows
  // commit on their own, ahead of the document that holds the changes).
  std::map<std::string, std::vector<std::string>> changes_seen;
  std::map<std::string, std::vector<std::string>> rows_seen;
  for (const std::string& key : order) {
    const std::size_t slash = key.find('/');
    const std::string item = key.substr(slash + 1);
    (item[0] == 'c' ? changes_seen : rows_seen)[key.substr(0, slash)].push_back(item);
  }
  ASSERT_EQ(changes_seen.size(), static_cast<std::size_t>(kThreads));
  ASSERT_EQ(rows_seen.size(), static_cast<std::size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string thread = "t" + std::to_string(t);
    std::vector<std::string> changes;
    std::vector<std::string> rows;
    for (int i = 0; i < kEach; ++i) {
      changes.push_back("c" + std::to_string(i));
      rows.push_back("l" + std::to_string(i));
    }
    EXPECT_EQ(changes_seen[thread], changes) << thread;
    EXPECT_EQ(rows_seen[thread], rows) << thread;
  }

  const AppConfig memory = read_config(*store_);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(memory.agent_selections.at("t" + std::to_string(t)), std::to_string(kEach - 1));
  }
  EXPECT_EQ(memory.agent_selections.at("sync"), std::to_string(kSyncChanges));
  EXPECT_EQ(stored_config(db()), memory);
  EXPECT_EQ(row_count(), std::to_string(kThreads * kEach));
}

TEST_F(TelemetryWriterTest, AFailedDocumentSaveFailsItsChangesAloneAndInstallsNothing) {
  fail_writes(db(), "app_meta", "row refused");
  Outcomes outcomes;
  TelemetryWriter writer(store_, patient());
  const AppConfig before = read_config(*store_);
  {
    Gate gate;
    gate.close(writer, outcomes.track("first"));
    writer.submit_change(set_selection("b", "2"), outcomes.track("change"));
    writer.submit_log(log_row("row-1"), outcomes.track("log"));
    submit_route_event(writer, event("ev"));
    writer.submit_change(set_selection("c", "3"), outcomes.track("another change"));
  }
  writer.flush();
  // The rows never shared the document's transaction: they are stored.
  EXPECT_EQ(outcomes.errors(), (std::map<std::string, std::string>{{"first", "save Velmora configuration"},
                                                                   {"change", "save Velmora configuration"},
                                                                   {"another change", "save Velmora configuration"}}));
  EXPECT_EQ(read_config(*store_), before);
  EXPECT_EQ(stored_config(db()), before);
  EXPECT_EQ(row_count(), "1");

  // The next document starts from the installed configuration, on a fresh connection.
  stop_failing_writes(db(), "app_meta");
  Outcomes later;
  writer.submit_change(set_selection("d", "4"), later.track("after"));
  writer.flush();
  EXPECT_TRUE(later.errors().empty());
  const AppConfig after = read_config(*store_);
  EXPECT_EQ(after.agent_selections, (std::map<std::string, std::string>{{"d", "4"}}));
  EXPECT_TRUE(after.events.empty());
  EXPECT_EQ(stored_config(db()), after);
}

TEST_F(TelemetryWriterTest, ARefusedRowFailsAloneAndTheRestOfItsBatchIsStored) {
  // Refuses only the row whose id is "bad".
  raw_exec(db(),
           "CREATE TRIGGER refuse_bad BEFORE INSERT ON request_logs WHEN NEW.id = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'row refused'); END");
  TelemetryWriter writer(store_, patient());
  Outcomes outcomes;
  {
    // Holding the database makes the three rows queue into one batch.
    sqlite::Connection holder = raw_connection(db());
    ASSERT_TRUE(sqlite::begin(holder, sqlite::TransactionMode::immediate).ok());
    writer.submit_log(log_row("good-1"), outcomes.track("good-1"));
    writer.submit_log(log_row("bad"), outcomes.track("bad"));
    writer.submit_log(log_row("good-2"), outcomes.track("good-2"));
    writer.submit_change(set_selection("kept", "yes"), outcomes.track("change"));
    std::this_thread::sleep_for(50ms);
    sqlite::rollback_quietly(holder);
  }
  writer.flush();
  const std::map<std::string, std::string> errors = outcomes.errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.at("bad"), "store request log");
  EXPECT_EQ(raw_value(db(), "SELECT group_concat(id) FROM (SELECT id FROM request_logs ORDER BY id)"), "good-1,good-2");
  EXPECT_EQ(stored_config(db()).agent_selections.at("kept"), "yes");
}

TEST_F(TelemetryWriterTest, AFailedChangeIsLeftOutAndTheRestOfItsBatchIsStored) {
  std::atomic<int> kept_runs{0};  // before the writer: a change writes to it
  Outcomes outcomes;
  TelemetryWriter writer(store_, patient());
  {
    Gate gate;
    gate.close(writer);
    writer.submit_change(
        [&](AppConfig& c) {
          ++kept_runs;
          c.agent_selections["kept"] = "yes";
          return ok_status();
        },
        outcomes.track("kept"));
    submit_route_event(writer, event("replayed"));  // runs again after each failure, still whole
    writer.submit_change(
        [](AppConfig& c) -> Status {
          c.agent_selections["half"] = "changed before failing";
          c.port = 1;
          return make_error("refused by the change");
        },
        outcomes.track("failing"));
    writer.submit_change(
        [](AppConfig& c) -> Status {
          c.agent_selections["thrown"] = "half";
          throw std::runtime_error("boom");
        },
        outcomes.track("throwing"));
    writer.submit_change(set_selection("after", "yes"), outcomes.track("after"));
    writer.submit_log(log_row("row"), outcomes.track("log"));
  }
  writer.flush();

  const std::map<std::string, std::string> errors = outcomes.errors();
  EXPECT_EQ(errors, (std::map<std::string, std::string>{{"failing", "refused by the change"},
                                                        {"throwing", "configuration change failed: boom"}}));
  const AppConfig c = read_config(*store_);
  EXPECT_EQ(c.agent_selections, (std::map<std::string, std::string>{{"after", "yes"}, {"kept", "yes"}}));
  EXPECT_NE(c.port, 1);
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(c.events[0], event("replayed"));
  EXPECT_EQ(stored_config(db()), c);
  EXPECT_EQ(kept_runs.load(), 3) << "run, then again after each of the two failures";
  EXPECT_EQ(row_count(), "1");
}

TEST_F(TelemetryWriterTest, InvalidUtf8InTheDocumentFailsTheBatch) {
  TelemetryWriter writer(store_, patient());
  const AppConfig before = read_config(*store_);
  Outcomes outcomes;
  writer.submit_change(set_selection("bad", "\xC3("), outcomes.track("bad"));
  writer.flush();
  EXPECT_EQ(outcomes.errors().at("bad"), "the configuration holds text that is not valid UTF-8");
  EXPECT_EQ(read_config(*store_), before);
  EXPECT_EQ(stored_config(db()), before);
}

TEST_F(TelemetryWriterTest, LogRowsAloneNeverWaitForTheWriteLock) {
  TelemetryWriter writer(store_, patient());
  LockHolder hold(*store_);
  Outcomes outcomes;
  writer.submit_log(log_row("while-locked"), outcomes.track("log"));
  writer.flush();
  EXPECT_EQ(outcomes.order(), std::vector<std::string>{"log"});
  EXPECT_EQ(row_count(), "1");
}

// Waiters that take their time: flush and stop return only once they have run.
TEST_F(TelemetryWriterTest, FlushAndStopReturnOnlyOnceEveryWaiterHasRun) {
  for (const bool by_stop : {false, true}) {
    SCOPED_TRACE(by_stop ? "stop" : "flush");
    Outcomes outcomes;
    auto slow_row = [&outcomes](const std::string& key) -> TelemetrySink::Done {
      return [record = outcomes.track(key)](Status s) {
        std::this_thread::sleep_for(100ms);
        record(std::move(s));
      };
    };
    TelemetryWriter writer(store_, patient());
    for (int i = 0; i < 3; ++i) {
      writer.submit_log(log_row((by_stop ? "s" : "f") + std::to_string(i)), slow_row("row" + std::to_string(i)));
      // Changes settle on the other thread, so their waiters must not cover for the rows'.
      writer.submit_change(set_selection("k" + std::to_string(i), "v"), outcomes.track("change" + std::to_string(i)));
    }
    by_stop ? writer.stop() : writer.flush();
    std::vector<std::string> order = outcomes.order();
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"change0", "change1", "change2", "row0", "row1", "row2"}));
    EXPECT_TRUE(outcomes.errors().empty());
  }
  EXPECT_EQ(row_count(), "6");
}

TEST_F(TelemetryWriterTest, BatchesStartFromWhatSynchronousChangesInstalled) {
  TelemetryWriter writer(store_, patient());
  writer.submit_change(set_selection("w1", "1"));
  writer.flush();
  ASSERT_TRUE(commit_port(*store_, 9999).ok());
  submit_route_event(writer, event("e1"));
  writer.flush();
  const AppConfig c = read_config(*store_);
  EXPECT_EQ(c.port, 9999);
  EXPECT_EQ(c.agent_selections.at("w1"), "1");
  ASSERT_EQ(c.events.size(), 1u);
  EXPECT_EQ(stored_config(db()), c);
}

TEST_F(TelemetryWriterTest, RouteEventsKeepThe250NewestFirst) {
  TelemetryWriter writer(store_, patient());
  for (int i = 0; i < 260; ++i) submit_route_event(writer, event("e" + std::to_string(i)));
  writer.flush();
  const AppConfig c = read_config(*store_);
  ASSERT_EQ(c.events.size(), kMaxRouteEvents);
  EXPECT_EQ(c.events.front().id, "e259");
  EXPECT_EQ(c.events.back().id, "e10");
  EXPECT_EQ(stored_config(db()), c);
}

// The writer's saves reuse the text of what they stored before; with user
// commands saving between them (the installed document is then not the one
// the writer stored last) and failed changes left out, every stored text is
// still the whole serialiser's, byte for byte.
TEST_F(TelemetryWriterTest, EveryStoredTextIsTheWholeSerialisersAcrossSavesAndCommands) {
  TelemetryWriter writer(store_, patient());
  for (int i = 0; i < 40; ++i) {
    submit_route_event(writer, event("e" + std::to_string(i)));
    if (i % 3 == 0) submit_route_event(writer, event("retry e" + std::to_string(i)));
    writer.submit_change([i](AppConfig& c) {
      Sample s;
      s.at = i;
      s.fingerprint = "f";
      c.performance_samples[i % 2 == 0 ? "m" : "n"].push_back(s);
      return ok_status();
    });
    if (i % 7 == 3) writer.submit_change([](AppConfig&) { return make_error("refused"); });
    if (i % 5 == 4) {
      ASSERT_TRUE(update_config(*store_, [i](AppConfig& c) {
                    c.performance_samples["n"].clear();
                    c.agent_selections["cmd"] = std::to_string(i);
                  }).ok());
    }
    // A sign only the text shows.
    if (i % 4 == 1) {
      writer.submit_change([i](AppConfig& c) {
        c.events.back().estimated_savings = i % 8 == 1 ? -0.0 : 0.0;
        return ok_status();
      });
    }
    writer.flush();
    const std::optional<std::string> stored = stored_config_text(db());
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(*stored, app_config_to_json(read_config(*store_)).value()) << "round " << i;
  }
}

TEST_F(TelemetryWriterTest, AFullQueueNeverBlocksASubmitterAndEndsOnlyTheRowsWithinItsBound) {
  TelemetryWriterOptions options;
  options.max_queued_bytes = 1;  // the first row fills it
  options.row_wait_bound = 100ms;
  TelemetryWriter writer(store_, patient(options));
  Outcomes outcomes;
  sqlite::Connection holder = raw_connection(db());
  ASSERT_TRUE(sqlite::begin(holder, sqlite::TransactionMode::immediate).ok());
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    writer.submit_log(log_row("r" + std::to_string(i)), outcomes.track("r" + std::to_string(i)));
    writer.submit_change(set_selection("k" + std::to_string(i), "v"), outcomes.track("c" + std::to_string(i)));
  }
  // This thread holds the database: a submission that waited for it would never return.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "submitting never waits for room";
  std::this_thread::sleep_for(400ms);
  // The row within the bound ended its wait early; the two past it still wait.
  EXPECT_EQ(outcomes.order(), std::vector<std::string>{"r0"});
  EXPECT_EQ(outcomes.errors().at("r0"), "the database is busy; the row is still queued and will be stored later");
  sqlite::rollback_quietly(holder);
  writer.flush();
  EXPECT_EQ(outcomes.order().size(), 6u);
  EXPECT_EQ(outcomes.errors().size(), 1u);
  EXPECT_EQ(row_count(), "3");
  EXPECT_EQ(stored_config(db()).agent_selections.size(), 3u);
}

TEST_F(TelemetryWriterTest, AnItemLargerThanTheBoundIsTakenAlone) {
  TelemetryWriterOptions options;
  options.max_queued_bytes = 16;
  TelemetryWriter writer(store_, patient(options));
  Outcomes outcomes;
  for (int i = 0; i < 5; ++i) writer.submit_log(log_row("big-" + std::to_string(i)), outcomes.track("l"));
  writer.flush();
  EXPECT_EQ(outcomes.order().size(), 5u);
  EXPECT_EQ(row_count(), "5");
}

TEST_F(TelemetryWriterTest, ARowNeverWaitsForADocumentSave) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  TelemetryWriterOptions options;
  options.before_document_save = [&] {
    if (held.exchange(true)) return;
    entered.set_value();
    released.wait();
  };
  TelemetryWriter writer(store_, patient(options));
  Outcomes outcomes;
  submit_route_event(writer, event("held"));
  entered.get_future().wait();  // the document write is held from here on

  // A row behind the held save would never be stored; one on its own takes a
  // short commit (the first also opens the row thread's connection).
  std::vector<std::chrono::steady_clock::duration> waits;
  for (int i = 0; i < 20; ++i) {
    auto stored = std::make_shared<std::promise<Status>>();
    std::future<Status> outcome = stored->get_future();
    const auto submitted = std::chrono::steady_clock::now();
    writer.submit_log(log_row("row-" + std::to_string(i)), [stored](Status s) { stored->set_value(std::move(s)); });
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "row " << i;
    EXPECT_TRUE(outcome.get().ok());
    waits.push_back(std::chrono::steady_clock::now() - submitted);
  }
  EXPECT_LT(median(waits), 50ms);
  EXPECT_EQ(row_count(), "20");
  submit_route_event(writer, event("behind"));
  release.set_value();
  writer.flush();
  const AppConfig c = read_config(*store_);
  ASSERT_EQ(c.events.size(), 2u);
  EXPECT_EQ(c.events[0].id, "behind");
  EXPECT_EQ(stored_config(db()), c);
}

TEST_F(TelemetryWriterTest, FlushAndStopEndTheWaitOfChangesAlone) {
  TelemetryWriterOptions options;
  options.document_interval = 60s;
  auto writer = std::make_unique<TelemetryWriter>(store_, patient(options));
  const auto began = std::chrono::steady_clock::now();
  writer->submit_change(set_selection("flushed", "x"));
  writer->flush();
  writer->submit_change(set_selection("stopped", "x"));
  writer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_EQ(stored_config(db()).agent_selections.size(), 2u);
}

TEST_F(TelemetryWriterTest, StopWritesEverythingQueuedThenRefuses) {
  Outcomes outcomes;
  auto writer = std::make_unique<TelemetryWriter>(store_, patient());
  std::thread blocked;
  {
    Gate gate;
    gate.close(*writer);
    for (int i = 0; i < 50; ++i) {
      writer->submit_change(set_selection("k" + std::to_string(i), "v"), outcomes.track("c"));
      writer->submit_log(log_row("r" + std::to_string(i)), outcomes.track("l"));
    }
    blocked = std::thread([&] { writer->stop(); });
    std::this_thread::sleep_for(50ms);
  }
  blocked.join();
  EXPECT_EQ(outcomes.order().size(), 100u);
  EXPECT_TRUE(outcomes.errors().empty());
  EXPECT_EQ(read_config(*store_).agent_selections.size(), 50u);
  EXPECT_EQ(row_count(), "50");

  Outcomes refused;
  writer->submit_log(log_row("late"), refused.track("late"));
  EXPECT_EQ(refused.errors().at("late"), "telemetry writer stopped") << "reported at once";
  writer->stop();  // again: nothing happens
  writer.reset();
  EXPECT_EQ(row_count(), "50");
}

TEST_F(TelemetryWriterTest, TheDestructorFlushes) {
  {
    TelemetryWriter writer(store_, patient());
    for (int i = 0; i < 20; ++i) writer.submit_log(log_row("d" + std::to_string(i)));
    submit_route_event(writer, event("last"));
  }
  EXPECT_EQ(row_count(), "20");
  EXPECT_EQ(read_config(*store_).events.at(0).id, "last");
}

TEST_F(TelemetryWriterTest, ALongLockByAnotherConnectionDelaysRowsLosesNoneAndNeverBlocksASubmitter) {
  constexpr auto kLock = 10s;
  constexpr int kSubmitters = 8;
  struct Waits {
    std::mutex mu;
    std::vector<std::chrono::steady_clock::duration> ends;     // submit to done, per row
    std::vector<std::chrono::steady_clock::duration> submits;  // per submission
    int delayed = 0;                                           // early ends of kind timeout
    int failed = 0;                                            // any other error
  } waits;
  TelemetryWriter writer(store_);  // after `waits`, which its callbacks write to

  sqlite::Connection holder = raw_connection(db());
  ASSERT_TRUE(sqlite::begin(holder, sqlite::TransactionMode::immediate).ok());
  const auto locked_at = std::chrono::steady_clock::now();
  std::atomic<int> submitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSubmitters; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; std::chrono::steady_clock::now() - locked_at < kLock - 1500ms; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        const auto before = std::chrono::steady_clock::now();
        submit_route_event(writer, event(id));
        writer.submit_change([](AppConfig& c) {
          c.agent_selections["n"] =
              std::to_string(std::stoi(c.agent_selections["n"].empty() ? "0" : c.agent_selections["n"]) + 1);
          return ok_status();
        });
        writer.submit_log(log_row(id), [&waits, before](Status s) {
          std::lock_guard<std::mutex> lock(waits.mu);
          waits.ends.push_back(std::chrono::steady_clock::now() - before);
          if (!s.ok() && s.error().kind == ErrorKind::timeout) ++waits.delayed;
          if (!s.ok() && s.error().kind != ErrorKind::timeout) ++waits.failed;
        });
        const auto took = std::chrono::steady_clock::now() - before;
        {
          std::lock_guard<std::mutex> lock(waits.mu);
          waits.submits.push_back(took);
        }
        ++submitted;
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::this_thread::sleep_for(kLock - (std::chrono::steady_clock::now() - locked_at));
  {
    std::lock_guard<std::mutex> lock(waits.mu);
    // A submission or a reply that waited for the database would wait out the
    // lock (8.5 s and more); the typical ones show the bound, the longest ones
    // allow for a loaded machine (sanitizer builds beside the team's builds).
    ASSERT_FALSE(waits.submits.empty());
    EXPECT_LT(median(waits.submits), 10ms) << "a submission never waits";
    EXPECT_LT(*std::max_element(waits.submits.begin(), waits.submits.end()), 1s);
    EXPECT_EQ(waits.failed, 0);
    EXPECT_EQ(waits.delayed, submitted.load()) << "every reply ended while the database was held";
    ASSERT_FALSE(waits.ends.empty());
    EXPECT_GE(median(waits.ends), 1s) << "no row was stored while the database was held";
    EXPECT_LT(median(waits.ends), 1200ms) << "replies end at the row's wait bound";
    EXPECT_LT(*std::max_element(waits.ends.begin(), waits.ends.end()), 3s);
  }
  EXPECT_EQ(row_count(), "0");
  sqlite::rollback_quietly(holder);
  writer.flush();
  EXPECT_EQ(row_count(), std::to_string(submitted.load())) << "no row lost";
  const AppConfig c = read_config(*store_);
  EXPECT_EQ(c.agent_selections.at("n"), std::to_string(submitted.load())) << "each change applied once";
  EXPECT_EQ(c.events.size(), std::min<std::size_t>(kMaxRouteEvents, submitted.load()));
  EXPECT_EQ(stored_config(db()), c);
}

// CPU time of the whole process (every thread).
std::chrono::nanoseconds process_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A change that went quiet while rows are held up by another connection's
// lock waits for the rows to go (or for its interval) without spinning, and
// is saved as soon as they are gone.
TEST_F(TelemetryWriterTest, AQuietChangeBehindHeldRowsWaitsIdleAndIsSavedOnceTheRowsAreGone) {
  TelemetryWriterOptions options;
  options.document_interval = 30s;  // only the rows' going can let the save go early
  auto saved = std::make_shared<std::promise<Status>>();
  std::future<Status> outcome = saved->get_future();
  TelemetryWriter writer(store_, patient(options));
  sqlite::Connection holder = raw_connection(db());
  ASSERT_TRUE(sqlite::begin(holder, sqlite::TransactionMode::immediate).ok());
  writer.submit_log(log_row("held"));
  writer.submit_change(set_selection("quiet", "1"), [saved](Status s) { saved->set_value(std::move(s)); });
  std::this_thread::sleep_for(50ms);  // the change is quiet; the row still queued

  const auto cpu_before = process_cpu();
  const auto wall_before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(400ms);
  const auto cpu = process_cpu() - cpu_before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  // A spinning thread takes most of a core even on a loaded machine; the
  // row thread's retries every few milliseconds take a few percent.
  EXPECT_LT(cpu, wall / 5) << "the writer spun while waiting";

  EXPECT_EQ(outcome.wait_for(0ms), std::future_status::timeout) << "saved before the rows were gone";
  sqlite::rollback_quietly(holder);
  ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << "the save waited for its interval";
  EXPECT_TRUE(outcome.get().ok());
  EXPECT_EQ(row_count(), "1");
  EXPECT_EQ(stored_config(db()).agent_selections.at("quiet"), "1");
}

// A lone change on an idle writer is saved at once; changes that follow it
// within the interval wait for the interval (each request's change would
// otherwise cost a save of the whole document at a low request rate).
TEST_F(TelemetryWriterTest, AnIdleWriterSavesAtOnceOnlyAnIntervalAfterItsLastSave) {
  TelemetryWriterOptions options;
  options.document_interval = 2s;
  TelemetryWriter writer(store_, patient(options));
  auto track = [](std::promise<Status>& p) { return [&p](Status s) { p.set_value(std::move(s)); }; };
  std::promise<Status> first;
  std::promise<Status> second;
  std::future<Status> first_saved = first.get_future();
  std::future<Status> second_saved = second.get_future();
  const auto began = std::chrono::steady_clock::now();
  writer.submit_change(set_selection("first", "1"), track(first));
  ASSERT_EQ(first_saved.wait_for(1s), std::future_status::ready) << "a lone change waited for its interval";
  EXPECT_TRUE(first_saved.get().ok());
  EXPECT_EQ(stored_config(db()).agent_selections.count("first"), 1u);

  writer.submit_change(set_selection("second", "1"), track(second));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(second_saved.wait_for(0ms), std::future_status::timeout) << "saved again within the interval";
  ASSERT_EQ(second_saved.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(second_saved.get().ok());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(stored_config(db()).agent_selections.count("second"), 1u);
}

TEST_F(TelemetryWriterTest, ACommandSavedAfterQueuedTelemetryKeepsBoth) {
  TelemetryWriter writer(store_, patient());
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    submit_route_event(writer, event("e" + std::to_string(i)));
    writer.submit_change([](AppConfig& c) {
      c.agent_selections["n"] =
          std::to_string(std::stoi(c.agent_selections["n"].empty() ? "0" : c.agent_selections["n"]) + 1);
      return ok_status();
    });
    ASSERT_TRUE(commit_port(*store_, static_cast<std::uint16_t>(10000 + i)).ok());
    // The command's save holds (or follows) the changes submitted before it.
    const AppConfig c = read_config(*store_);
    ASSERT_EQ(c.port, 10000 + i);
    ASSERT_FALSE(c.events.empty());
    ASSERT_EQ(c.events.front().id, "e" + std::to_string(i));
    ASSERT_EQ(c.agent_selections.at("n"), std::to_string(i + 1));
    ASSERT_EQ(stored_config(db()).events.front().id, "e" + std::to_string(i)) << "stored, not only installed";
  }
  // A command that fails leaves the queued changes pending, not lost.
  submit_route_event(writer, event("after a failed command"));
  EXPECT_FALSE(update_config_with_credential(
                   *store_, [](AppConfig&) { return make_error("refused"); }, std::nullopt)
                   .ok());
  writer.flush();
  const AppConfig c = read_config(*store_);
  EXPECT_EQ(c.events.front().id, "after a failed command");
  EXPECT_EQ(c.agent_selections.at("n"), std::to_string(kRounds)) << "nothing applied twice";
  EXPECT_EQ(stored_config(db()), c);
}

TEST_F(TelemetryWriterTest, StopWithBothKindsQueuedBehindABusyDatabaseWritesEverything) {
  auto writer = std::make_unique<TelemetryWriter>(store_, patient());
  sqlite::Connection holder = raw_connection(db());
  ASSERT_TRUE(sqlite::begin(holder, sqlite::TransactionMode::immediate).ok());
  Outcomes outcomes;
  for (int i = 0; i < 30; ++i) {
    writer->submit_log(log_row("r" + std::to_string(i)), outcomes.track("l" + std::to_string(i)));
    writer->submit_change(set_selection("k" + std::to_string(i), "v"), outcomes.track("c" + std::to_string(i)));
  }
  std::thread stopper([&] { writer->stop(); });
  std::this_thread::sleep_for(300ms);
  sqlite::rollback_quietly(holder);
  stopper.join();
  EXPECT_EQ(outcomes.order().size(), 60u);
  for (const auto& [key, error] : outcomes.errors()) EXPECT_EQ(key[0], 'l') << key << ": " << error;
  EXPECT_EQ(row_count(), "30");
  EXPECT_EQ(stored_config(db()).agent_selections.size(), 30u);
}

// Rows committed without a pause: the passive checkpoints beside them never
// copy the whole log, so unless the writer lets the log start over now and
// then, it grows by every commit (hundreds of megabytes within seconds).
TEST_F(TelemetryWriterTest, TheLogStartsOverUnderCommitsWithoutPause) {
  TelemetryWriterOptions options;
  options.checkpoint_interval = 20ms;
  expect_log_bounded_under_commits_without_pause(options);
}

// The same with checkpoints due only once an hour: the log's length alone
// must bring them on, at the syncs' cadence.
TEST_F(TelemetryWriterTest, ALongLogIsCheckpointedAndStartsOverBeforeItsCheckpointIsDue) {
  TelemetryWriterOptions options;
  options.log_sync_interval = 20ms;
  options.checkpoint_interval = std::chrono::hours(1);
  expect_log_bounded_under_commits_without_pause(options);
}

// A disk whose every sync takes 150 ms: the passes beside the commits take
// far longer than the commits need to fill the log, so only rows that wait
// for the full log to start over keep it within its bound.
TEST_F(TelemetryWriterTest, OnASlowDiskRowsWaitForAFullLogToStartOverRatherThanLetItGrow) {
  LogSyncRecorder recorder;
  recorder.slow_syncs(150ms);
  TelemetryWriterOptions options;
  options.checkpoint_interval = 20ms;
  expect_log_bounded_under_commits_without_pause(options);
}

// A commit stuck in the disk (a write that does not return; a truncation or
// a held-back checkpoint looks the same to the row's waiter) keeps no waiter
// past the short bound: the wait ends with the row still queued, and the
// row is stored once the disk answers.
TEST_F(TelemetryWriterTest, ARowsWaitEndsAtItsBoundWhileItsCommitIsStuck) {
  LogSyncRecorder recorder;
  TelemetryWriter writer(store_);
  {
    // The first commit opens the connection and may start the log over.
    std::promise<Status> first;
    writer.submit_log(log_row("first"), [&first](Status s) { first.set_value(std::move(s)); });
    first.get_future().wait();
  }
  recorder.stall_log_writes(true);
  struct Stuck {
    ~Stuck() { recorder.stall_log_writes(false); }  // on every way out, before the writer goes
    LogSyncRecorder& recorder;
  } unstick{recorder};
  // A row nobody waits for gets the row thread stuck in its commit...
  writer.submit_log(log_row("stuck"));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (recorder.writes_stalled() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(recorder.writes_stalled(), 1) << "the commit never reached the disk";
  // ...and the wait for the next one ends while it is stuck.
  auto ended = std::make_shared<std::promise<Status>>();
  std::future<Status> outcome = ended->get_future();
  writer.submit_log(log_row("behind"), [ended](Status s) { ended->set_value(std::move(s)); });
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready) << "the reply waited for the stuck commit";
  const Status status = outcome.get();
  EXPECT_TRUE(row_still_queued(status)) << (status.ok() ? "stored" : status.error().message);
  EXPECT_EQ(recorder.writes_stalled(), 1) << "the commit was not stuck when the wait ended";
  recorder.stall_log_writes(false);
  writer.flush();
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs WHERE id IN ('stuck', 'behind')"), "2")
      << "a row was lost";
}

// A log sync that fails (EIO from the disk) is reported once per run of
// failures, naming the database; rows are committed meanwhile, and the
// commits it covered are not counted as synced until a sync succeeds.
TEST_F(TelemetryWriterTest, AFailedLogSyncIsReportedOncePerRunAndRowsAreStillStored) {
  LogSyncRecorder recorder;
  auto reports = std::make_shared<Outcomes>();
  auto report_count = [&reports] { return reports->order().size(); };
  TelemetryWriterOptions options = patient();
  options.log_sync_interval = 20ms;
  options.checkpoint_interval = std::chrono::hours(1);
  options.log_sync_failed = [reports](const std::string& line) { reports->track(line)(ok_status()); };
  TelemetryWriter writer(store_, options);
  auto store_rows = [&](const std::string& prefix, int count) {
    for (int i = 0; i < count; ++i) {
      std::promise<Status> stored;
      writer.submit_log(log_row(prefix + std::to_string(i)), [&stored](Status s) { stored.set_value(std::move(s)); });
      const Status s = stored.get_future().get();
      ASSERT_TRUE(s.ok()) << s.error().full_message();
    }
  };
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return done();
  };
  // The log's header is written (and synced) by the first commit.
  store_rows("before-", 1);
  ASSERT_TRUE(wait_for([&] { return writer.log_counters().commits_synced == writer.log_counters().commits; }));

  ::testing::internal::CaptureStderr();
  recorder.fail_log_syncs(SQLITE_IOERR_FSYNC);
  const std::uint64_t failed_before = writer.log_counters().failed_syncs;
  store_rows("failing-", 10);
  const bool failed_often = wait_for([&] { return writer.log_counters().failed_syncs >= failed_before + 3; });
  store_rows("later-", 10);
  const TelemetryWriter::LogCounters failing = writer.log_counters();
  recorder.fail_log_syncs(SQLITE_OK);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failed_often) << "the failing sync was not retried";
  EXPECT_LT(failing.commits_synced, failing.commits) << "commits of a failed sync counted as synced";
  ASSERT_EQ(report_count(), 1u) << "one report for the run of failures";
  const std::string line = reports->order().front();
  EXPECT_NE(line.find(db().string()), std::string::npos) << line;
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(err.find(line), err.rfind(line)) << "reported more than once:\n" << err;
  EXPECT_EQ(raw_value(db(), "SELECT count(*) FROM request_logs WHERE id LIKE 'later-%'"), "10");

  // The disk answers again: the commits are synced, and a new run of
  // failures is reported anew.
  EXPECT_TRUE(wait_for([&] { return writer.log_counters().commits_synced == writer.log_counters().commits; }));
  ::testing::internal::CaptureStderr();
  recorder.fail_log_syncs(SQLITE_IOERR_FSYNC);
  store_rows("again-", 1);
  EXPECT_TRUE(wait_for([&] { return report_count() == 2; }));
  recorder.fail_log_syncs(SQLITE_OK);
  (void)::testing::internal::GetCapturedStderr();
  writer.flush();
  EXPECT_EQ(row_count(), "22");
}

// What a power cut must not take: each committed row is synced to the log
// within a few sync intervals, with no checkpoint due (and none run: the rows
// are synced where they are, not copied into the database).
TEST_F(TelemetryWriterTest, CommittedRowsAreSyncedToTheLogWithoutACheckpoint) {
  LogSyncRecorder recorder;
  TelemetryWriterOptions options;
  options.log_sync_interval = 50ms;
  options.checkpoint_interval = std::chrono::hours(1);
  {
    TelemetryWriter writer(store_, patient(options));
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < 20; ++i) {
        std::promise<Status> stored;
        writer.submit_log(log_row("r" + std::to_string(round) + "-" + std::to_string(i)),
                          [&stored](Status s) { stored.set_value(std::move(s)); });
        ASSERT_TRUE(stored.get_future().get().ok());
      }
      const std::uint64_t committed = recorder.log_writes();
      ASSERT_GT(committed, 0u);
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      while (recorder.log_writes_synced() < committed && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_GE(recorder.log_writes_synced(), committed) << "round " << round << ": committed rows left unsynced";
    }
    EXPECT_EQ(recorder.database_writes(), 0u) << "a checkpoint ran before it was due";
    writer.flush();
  }
  EXPECT_EQ(row_count(), "60");
}

// A reader that began when the log was all copied (the Logs page's 90-day
// query can take seconds) keeps every checkpoint from copying, and with it
// from syncing the log; the rows committed meanwhile must be synced anyway.
TEST_F(TelemetryWriterTest, CommittedRowsAreSyncedWhileAReaderKeepsCheckpointsFromCopying) {
  LogSyncRecorder recorder;
  {
    TelemetryWriter writer(store_, patient());
    sqlite::Connection reader = raw_connection(db());
    ASSERT_TRUE(reader.execute("BEGIN; SELECT count(*) FROM request_logs").ok());
    for (int i = 0; i < 20; ++i) {
      std::promise<Status> stored;
      writer.submit_log(log_row("r" + std::to_string(i)), [&stored](Status s) { stored.set_value(std::move(s)); });
      ASSERT_TRUE(stored.get_future().get().ok());
    }
    const std::uint64_t committed = recorder.log_writes();
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (recorder.log_writes_synced() < committed && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(recorder.log_writes_synced(), committed) << "committed rows left unsynced behind the reader";
    ASSERT_TRUE(reader.execute("COMMIT").ok());
    writer.flush();
  }
  EXPECT_EQ(row_count(), "20");
}

// The rows held back so that the log can start over wait for that last
// pass's syncs: of its own few pages, not of the megabytes the passes before
// it copied into the database beside the commits (tens of milliseconds on a
// disk busy with other writes).
TEST_F(TelemetryWriterTest, RowsHeldBackForTheLogToStartOverWaitForNoEarlierPassesPages) {
  LogSyncRecorder recorder;
  std::atomic<int> holds{0};
  std::atomic<std::uint64_t> unsynced_at_hold{0};
  TelemetryWriterOptions options;
  options.checkpoint_interval = 20ms;
  options.while_writers_held_back = [&] {
    ++holds;
    const std::uint64_t unsynced = recorder.database_writes() - recorder.database_writes_synced();
    std::uint64_t seen = unsynced_at_hold.load();
    while (seen < unsynced && !unsynced_at_hold.compare_exchange_weak(seen, unsynced)) {}
  };
  expect_log_bounded_under_commits_without_pause(options);
  ASSERT_GT(holds.load(), 0) << "the log never needed the writers held back";
  EXPECT_EQ(unsynced_at_hold.load(), 0u) << "database pages copied before the hold were left for its sync";
}

// The sync just before the hold writes back what the last pass beside the
// commits copied, not what every pass copied: a pass beside commits never
// syncs its pages itself (the log has grown past it by its end), and on a
// large log each of them copies thousands of scattered pages. Whatever is
// committed during that sync the held-back pass copies with the rows waiting.
// Four passes copy about 4 × 150 pages here before the hold; one about 150.
// The pages a pass writes are at most the frames it copied (a page is written
// once however many frames hold it); the writer counts those of the last pass.
TEST_F(TelemetryWriterTest, TheSyncBeforeTheHoldWritesBackOnlyTheLastPassesPages) {
  LogSyncRecorder recorder;
  std::atomic<int> holds{0};
  TelemetryWriterOptions options;
  options.checkpoint_interval = 20ms;
  expect_log_bounded_under_commits_without_pause(options, [&](const TelemetryWriter& writer) {
    ++holds;
    recorder.mark_hold(static_cast<std::uint64_t>(writer.log_counters().last_pass_frames));
  });
  ASSERT_GT(holds.load(), 0) << "the log never needed the writers held back";
  EXPECT_EQ(recorder.holds_after_more_than_the_last_pass(), 0u)
      << "the sync before the hold wrote back the pages of more passes than the last";
}

void TelemetryWriterTest::expect_log_bounded_under_commits_without_pause(
    TelemetryWriterOptions options, const std::function<void(const TelemetryWriter&)>& while_held) {
  // Each submitter waits for its row's commit, however slow the disk: a batch
  // then holds at most one row of each.
  options.row_wait_bound = std::chrono::hours(1);
  const TelemetryWriter* self = nullptr;  // set before the first row, so before any hold
  if (while_held) {
    options.while_writers_held_back = [&self, while_held, earlier = options.while_writers_held_back] {
      if (earlier) earlier();
      while_held(*self);
    };
  }
  TelemetryWriter writer(store_, patient(options));
  self = &writer;
  constexpr int kSubmitters = 4;
  constexpr int kRowsEach = 2500;  // each commit writes at least three pages: over 100 MB of log in all
  std::vector<std::thread> submitters;
  std::atomic<int> failed{0};
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kRowsEach; ++i) {
        std::promise<Status> stored;
        std::future<Status> outcome = stored.get_future();
        writer.submit_log(log_row("r" + std::to_string(t) + "-" + std::to_string(i)),
                          [&stored](Status s) { stored.set_value(std::move(s)); });
        if (!outcome.get().ok()) ++failed;
      }
    });
  }
  for (std::thread& submitter : submitters) submitter.join();
  writer.flush();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(row_count(), std::to_string(kSubmitters * kRowsEach));
  const TelemetryWriter::LogCounters counters = writer.log_counters();
  EXPECT_GT(counters.restarts, 0u) << "the log never started over";
  // However slow the disk, a batch that finds the log at its bound waits for
  // it to start over; past the bound come that batch's frames (four rows, a
  // few pages each) and, if a restart found a reader in the way, a few
  // hundred frames more before the next wait.
  EXPECT_LE(counters.most_frames, TelemetryWriter::kMaxLogFrames + 1024) << "the log outgrew its bound";
  const auto wal_size = std::filesystem::file_size(std::filesystem::path(db().string() + "-wal"));
  constexpr std::uintmax_t kFrameBytes = 4096 + 24;
  EXPECT_LE(wal_size, 32 + static_cast<std::uintmax_t>(counters.most_frames) * kFrameBytes)
      << "the file holds more than the longest log";
}

TEST_F(TelemetryWriterTest, AKillAfterARowsCompletionLeavesTheRow) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The child's own writer; nothing of the parent's threads comes along.
    Result<std::shared_ptr<ConfigStore>> store = open_store(db());
    if (!store.ok()) ::_exit(2);
    TelemetryWriter writer(*store, TelemetryWriterTest::patient());
    submit_route_event(writer, event("maybe"));
    std::promise<Status> stored;
    writer.submit_log(log_row("survivor"), [&stored](Status s) { stored.set_value(std::move(s)); });
    if (!stored.get_future().get().ok()) ::_exit(3);
    const char byte = 'k';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    ::pause();  // killed here, with the writer still running
    ::_exit(5);
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_EQ(got, 1) << "child exit status " << status;
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(raw_value(db(), "SELECT group_concat(id) FROM request_logs"), "survivor");
}

// Each row's commit dirties a leaf of the table, one of the id index and
// more: its frames reach the log in one write instead of two per frame.
TEST_F(TelemetryWriterTest, EachRowsCommitReachesTheLogInOneWrite) {
  LogSyncRecorder recorder;
  TelemetryWriterOptions options;
  options.checkpoint_interval = std::chrono::hours(1);
  {
    TelemetryWriter writer(store_, patient(options));
    // The first commit may start the log over, whose header SQLite syncs on its own.
    std::promise<Status> first;
    writer.submit_log(log_row(new_uuid_v4()), [&first](Status s) { first.set_value(std::move(s)); });
    ASSERT_TRUE(first.get_future().get().ok());
    std::vector<std::uint64_t> writes;
    std::uint64_t fewest_bytes = UINT64_MAX;
    for (int i = 0; i < 40; ++i) {
      const std::uint64_t writes_before = recorder.log_writes();
      const std::uint64_t bytes_before = recorder.log_bytes();
      std::promise<Status> stored;
      writer.submit_log(log_row(new_uuid_v4()), [&stored](Status s) { stored.set_value(std::move(s)); });
      ASSERT_TRUE(stored.get_future().get().ok());
      writes.push_back(recorder.log_writes() - writes_before);
      fewest_bytes = std::min(fewest_bytes, recorder.log_bytes() - bytes_before);
    }
    EXPECT_EQ(writes, std::vector<std::uint64_t>(40, 1));
    EXPECT_GE(fewest_bytes, 2u * (4096 + 24)) << "a commit of one frame shows nothing gathered";
    writer.flush();
  }
  EXPECT_EQ(row_count(), "41");
}

}  // namespace
}  // namespace velmora::config::test_support
