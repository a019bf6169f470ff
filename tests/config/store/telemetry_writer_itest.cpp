// The group-commit writer against real database files: ordering and loss under
// many submitters, failing batches, the bounded queue, stop, and its
// interleaving with synchronous changes through the same write lock.

#include "config/store/telemetry_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/store/config_changes.h"
#include "config/store/route_events.h"
#include "support/store_support.h"

namespace velmora::config::testing {
namespace {

using namespace std::chrono_literals;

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

// Outcomes gathered from `done` callbacks, which run on the writer thread.
class Outcomes {
 public:
  TelemetrySink::Done track(const std::string& key) {
    return [this, key](Status s) {
      std::lock_guard<std::mutex> lock(mu_);
      order_.push_back(key);
      if (!s.ok()) errors_[key] = s.error().message;
    };
  }
  std::vector<std::string> order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }
  std::map<std::string, std::string> errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, std::string> errors_;
};

// A change that sets agent_selections[key] = value.
TelemetrySink::Change set_selection(std::string key, std::string value) {
  return [key, value](AppConfig& c) {
    c.agent_selections[key] = value;
    return ok_status();
  };
}

class TelemetryWriterTest : public StoreTest {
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

  std::shared_ptr<ConfigStore> store_;
};

TEST_F(TelemetryWriterTest, ManySubmittersLoseNothingAndKeepTheirOrder) {
  constexpr int kThreads = 16;
  constexpr int kEach = 60;
  constexpr int kSyncChanges = 40;
  TelemetryWriter writer(store_);
  Outcomes outcomes;
  std::atomic<int> out_of_order{0};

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
      EXPECT_TRUE(s.ok());
    }
  });
  for (std::thread& t : threads) t.join();
  writer.flush();

  EXPECT_EQ(out_of_order.load(), 0);
  EXPECT_TRUE(outcomes.errors().empty());
  const std::vector<std::string> order = outcomes.order();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kThreads * kEach * 2));
  // Per submitter, outcomes arrive in submission order: c0 l0 c1 l1 ...
  std::map<std::string, std::vector<std::string>> per_thread;
  for (const std::string& key : order) {
    const std::size_t slash = key.find('/');
    per_thread[key.substr(0, slash)].push_back(key.substr(slash + 1));
  }
  for (const auto& [thread, seen] : per_thread) {
    std::vector<std::string> expected;
    for (int i = 0; i < kEach; ++i) {
      expected.push_back("c" + std::to_string(i));
      expected.push_back("l" + std::to_string(i));
    }
    EXPECT_EQ(seen, expected) << thread;
  }

  const AppConfig memory = read_config(*store_);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(memory.agent_selections.at("t" + std::to_string(t)), std::to_string(kEach - 1));
  }
  EXPECT_EQ(memory.agent_selections.at("sync"), std::to_string(kSyncChanges));
  EXPECT_EQ(stored_config(db()), memory);
  EXPECT_EQ(row_count(), std::to_string(kThreads * kEach));
}

TEST_F(TelemetryWriterTest, AFailingBatchReportsToEachWaiterAndInstallsNothing) {
  struct Case {
    const char* label;
    const char* table;
    const char* error;
    bool first_batch_fails;  // the first batch holds the gate, a change that changes nothing
  };
  const Case cases[] = {
      {"document save refused", "app_meta", "save Velmora configuration", true},
      {"log insert refused", "request_logs", "row refused", false},
  };
  for (const Case& c : cases) {
    fail_writes(db(), c.table, "row refused");
    Outcomes outcomes;
    {
      TelemetryWriter writer(store_);
      const AppConfig before = read_config(*store_);
      Gate gate;
      gate.close(writer, outcomes.track("first"));
      writer.submit_change(set_selection("b", "2"), outcomes.track("change"));
      writer.submit_log(log_row("row-1"), outcomes.track("log"));
      submit_route_event(writer, event("ev"));
      writer.submit_change(set_selection("c", "3"), outcomes.track("another change"));
      gate.open();
      writer.flush();

      std::map<std::string, std::string> expected = {
          {"change", c.error}, {"log", c.error}, {"another change", c.error}};
      if (c.first_batch_fails) expected["first"] = c.error;
      EXPECT_EQ(outcomes.errors(), expected) << c.label;
      EXPECT_EQ(read_config(*store_), before) << c.label;
      EXPECT_EQ(stored_config(db()), before) << c.label;
      EXPECT_EQ(row_count(), "0") << c.label;

      // The next batch starts from the installed configuration, on a fresh connection.
      stop_failing_writes(db(), c.table);
      Outcomes later;
      writer.submit_change(set_selection("d", "4"), later.track("after"));
      writer.submit_log(log_row("row-2"), later.track("after log"));
      writer.flush();
      EXPECT_TRUE(later.errors().empty()) << c.label;
    }
    const AppConfig after = read_config(*store_);
    EXPECT_EQ(after.agent_selections.count("b"), 0u) << c.label;
    EXPECT_EQ(after.agent_selections.count("c"), 0u) << c.label;
    EXPECT_EQ(after.agent_selections.at("d"), "4") << c.label;
    EXPECT_TRUE(after.events.empty()) << c.label;
    EXPECT_EQ(stored_config(db()), after) << c.label;
    EXPECT_EQ(raw_value(db(), "SELECT group_concat(id) FROM request_logs"), "row-2") << c.label;
    ASSERT_TRUE(update_config(*store_, [](AppConfig& config) { config.agent_selections.clear(); }).ok());
    raw_exec(db(), "DELETE FROM request_logs");
  }
}

TEST_F(TelemetryWriterTest, AFailedChangeIsLeftOutAndTheRestOfItsBatchIsStored) {
  TelemetryWriter writer(store_);
  Outcomes outcomes;
  std::atomic<int> kept_runs{0};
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
  TelemetryWriter writer(store_);
  const AppConfig before = read_config(*store_);
  Outcomes outcomes;
  writer.submit_change(set_selection("bad", "\xC3("), outcomes.track("bad"));
  writer.flush();
  EXPECT_EQ(outcomes.errors().at("bad"), "the configuration holds text that is not valid UTF-8");
  EXPECT_EQ(read_config(*store_), before);
  EXPECT_EQ(stored_config(db()), before);
}

TEST_F(TelemetryWriterTest, LogRowsAloneNeverWaitForTheWriteLock) {
  TelemetryWriter writer(store_);
  LockHolder hold(*store_);
  Outcomes outcomes;
  writer.submit_log(log_row("while-locked"), outcomes.track("log"));
  writer.flush();
  EXPECT_EQ(outcomes.order(), std::vector<std::string>{"log"});
  EXPECT_EQ(row_count(), "1");
}

TEST_F(TelemetryWriterTest, BatchesStartFromWhatSynchronousChangesInstalled) {
  TelemetryWriter writer(store_);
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
  TelemetryWriter writer(store_);
  for (int i = 0; i < 260; ++i) submit_route_event(writer, event("e" + std::to_string(i)));
  writer.flush();
  const AppConfig c = read_config(*store_);
  ASSERT_EQ(c.events.size(), kMaxRouteEvents);
  EXPECT_EQ(c.events.front().id, "e259");
  EXPECT_EQ(c.events.back().id, "e10");
  EXPECT_EQ(stored_config(db()), c);
}

TEST_F(TelemetryWriterTest, AFullQueueMakesSubmittersWaitAndDropsNothing) {
  TelemetryWriterOptions options;
  options.max_queued_bytes = 2 * TelemetryWriter::kChangeBytes;
  TelemetryWriter writer(store_, options);
  Outcomes outcomes;
  std::atomic<bool> third_returned{false};
  std::thread late;
  {
    Gate gate;
    gate.close(writer, outcomes.track("0"));
    writer.submit_change(set_selection("1", "x"), outcomes.track("1"));
    writer.submit_change(set_selection("2", "x"), outcomes.track("2"));  // the queue is now full
    late = std::thread([&] {
      writer.submit_change(set_selection("3", "x"), outcomes.track("3"));
      third_returned = true;
    });
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(third_returned.load()) << "waits while the queue is full";
  }
  late.join();
  writer.flush();
  EXPECT_EQ(outcomes.order(), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_TRUE(outcomes.errors().empty());
  EXPECT_EQ(read_config(*store_).agent_selections.size(), 3u);
}

TEST_F(TelemetryWriterTest, AnItemLargerThanTheBoundIsTakenAlone) {
  TelemetryWriterOptions options;
  options.max_queued_bytes = 16;
  TelemetryWriter writer(store_, options);
  Outcomes outcomes;
  for (int i = 0; i < 5; ++i) writer.submit_log(log_row("big-" + std::to_string(i)), outcomes.track("l"));
  writer.flush();
  EXPECT_EQ(outcomes.order().size(), 5u);
  EXPECT_EQ(row_count(), "5");
}

TEST_F(TelemetryWriterTest, ChangesAloneWaitForALogRowToShareTheirWrite) {
  TelemetryWriterOptions options;
  options.change_linger = 10s;
  TelemetryWriter writer(store_, options);
  fail_writes(db(), "request_logs", "row refused");
  Outcomes outcomes;
  writer.submit_change(set_selection("sample", "x"), outcomes.track("change"));
  std::this_thread::sleep_for(30ms);
  const auto submitted = std::chrono::steady_clock::now();
  writer.submit_log(log_row("row"), outcomes.track("log"));
  writer.flush();
  EXPECT_LT(std::chrono::steady_clock::now() - submitted, 5s) << "the row ends the wait";
  EXPECT_EQ(outcomes.errors(), (std::map<std::string, std::string>{{"change", "row refused"}, {"log", "row refused"}}))
      << "one batch, one outcome";
}

TEST_F(TelemetryWriterTest, FlushAndStopEndTheWaitOfChangesAlone) {
  TelemetryWriterOptions options;
  options.change_linger = 60s;
  auto writer = std::make_unique<TelemetryWriter>(store_, options);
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
  auto writer = std::make_unique<TelemetryWriter>(store_);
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
    TelemetryWriter writer(store_);
    for (int i = 0; i < 20; ++i) writer.submit_log(log_row("d" + std::to_string(i)));
    submit_route_event(writer, event("last"));
  }
  EXPECT_EQ(row_count(), "20");
  EXPECT_EQ(read_config(*store_).events.at(0).id, "last");
}

}  // namespace
}  // namespace velmora::config::testing
