// Speed tests against the scripted loopback upstream: what a batch sends, how it
// counts, refusals, prompt cancellation without late samples, the reply limit,
// replies without measurable content, credentials per provider kind, the time
// limit, a failing save and the scheduler loop. Samples go to a fake sink.

#include "diagnostics/speed_test/speed_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/store/config_changes.h"
#include "config/store/credentials.h"
#include "diagnostics/speed_test/speed_test_records.h"
#include "diagnostics/speed_test/speed_test_request.h"
#include "diagnostics/speed_test/speed_test_scheduler.h"
#include "support/fixture_files_support.h"
#include "support/mock_upstream.h"
#include "support/temp_home_support.h"

namespace velmora::diagnostics {

// Makes a failed comparison of two jobs print their JSON. GoogleTest finds it by
// argument-dependent lookup, which would not look into the unnamed namespace below, so it has to
// stay outside of it.
void PrintTo(const SpeedTestJob& job, std::ostream* out) {
  *out << speed_test_job_to_json(job);
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmora::test_support::head;
using velmora::test_support::MockUpstream;
using velmora::test_support::RecordedRequest;
using velmora::test_support::reply;
using velmora::test_support::Script;
using velmora::test_support::Step;

std::string fixture(const std::string& relative) {
  return velmora::test_support::read_fixture("upstream/" + relative);
}

Script event_stream(const std::string& body) {
  return reply(200, {{"Content-Type", "text/event-stream"}}, body);
}

// The telemetry writer stand-in: applies each change to its own copy of the
// configuration and answers at once, on the submitting thread.
class FakeSink final : public config::TelemetrySink {
 public:
  // Works on a copy, so samples written here never reach the store. The scheduler test relies on
  // this.
  explicit FakeSink(config::AppConfig base) : config_(std::move(base)) {}

  void submit_change(Change change, Done done) override {
    Status outcome = ok_status();
    {
      std::lock_guard lock(mu_);
      // Counted before the outcome is known, so changes() includes submissions that are held back
      // or whose save fails.
      ++changes_;
      if (defer_) {
        // `done` is kept uncalled, so the run that submitted the change goes on waiting for its
        // save.
        deferred_.emplace_back(std::move(change), std::move(done));
        return;
      }
      outcome = change(config_);
      // The change has already been applied to the copy at this point; just the reported outcome
      // becomes a failure. Tests with failing saves should therefore look at the job and at
      // changes(), not at samples().
      if (fail_) outcome = make_error("save Velmora configuration");
    }
    // Called after the lock is released, so a callback that uses the sink again does not block on
    // the same mutex.
    if (done) done(std::move(outcome));
  }

  // Later changes wait until release_deferred, as the writer's queue holds them
  // while an earlier write runs.
  void defer_changes() {
    std::lock_guard lock(mu_);
    defer_ = true;
  }
  std::size_t deferred() {
    std::lock_guard lock(mu_);
    return deferred_.size();
  }
  // Applies the held changes, in order, and reports each outcome.
  std::vector<Status> release_deferred() {
    std::vector<std::pair<Change, Done>> held;
    std::vector<Status> outcomes;
    {
      std::lock_guard lock(mu_);
      // The queue is emptied and deferring is switched off under one lock, so a submission from
      // another thread comes either before the swap and is applied here or after it and is applied
      // at once.
      held.swap(deferred_);
      defer_ = false;
      // The status is whatever the change itself returns now, not at the time of submission. This
      // is where a change belonging to a cancelled batch can refuse. fail_ plays no part here.
      for (auto& [change, done] : held) outcomes.push_back(change(config_));
    }
    for (std::size_t i = 0; i < held.size(); ++i) {
      // As in submit_change, the callbacks run without the lock, after all held changes have been
      // applied.
      if (held[i].second) held[i].second(outcomes[i]);
    }
    return outcomes;
  }
  void submit_log(config::RequestLog, Done done) override {
    std::lock_guard lock(mu_);
    ++logs_;
    if (done) done(ok_status());
  }

  std::vector<config::Sample> samples(const std::string& model_id) {
    std::lock_guard lock(mu_);
    // find() keeps a query from adding an empty entry. The result is a copy, because runs on other
    // threads may append samples while the test reads it.
    const auto it = config_.performance_samples.find(model_id);
    return it == config_.performance_samples.end() ? std::vector<config::Sample>{} : it->second;
  }
  int changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  int logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }
  void fail_saves() {
    std::lock_guard lock(mu_);
    fail_ = true;
  }

 private:
  // Guards all the fields below: changes arrive from the threads that run the batch while the test
  // thread reads and switches modes.
  std::mutex mu_;
  config::AppConfig config_;
  int changes_ = 0;
  int logs_ = 0;
  bool fail_ = false;
  bool defer_ = false;
  std::vector<std::pair<Change, Done>> deferred_;
};

using test_support::enabled_model;

std::string model_of(const RecordedRequest& r) {
  // Parsing with exceptions switched off gives a discarded value for invalid JSON. That is not an
  // object, so such a request yields an empty name.
  const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("model") ? body["model"].get<std::string>() : "";
}

// A scheduler loop spawned on `io`, cancelled and waited for by stop() or, when
// a check returned first, on the way out: its cancellation signal lives in a
// state the loop's completion holds, so no ending can reach a freed signal.
class SpawnedLoop {
 public:
  SpawnedLoop(asio::io_context& io, asio::awaitable<void> loop) : io_(io) {
    asio::co_spawn(io, std::move(loop),
                   asio::bind_cancellation_slot(shared_->signal.slot(), [shared = shared_](const std::exception_ptr&) {
                     // The end is recorded whether the loop returned or threw; the exception
                     // itself is ignored.
                     shared->ended = true;
                   }));
  }
  SpawnedLoop(const SpawnedLoop&) = delete;
  SpawnedLoop& operator=(const SpawnedLoop&) = delete;
  // After an explicit stop() that succeeded, `ended` is already set and this returns without
  // another wait.
  ~SpawnedLoop() { (void)stop(); }

  // Cancels the loop and waits for its coroutine to end; false after 10 s.
  bool stop() {
    if (!shared_->ended) {
      // The signal is emitted from a thread of `io` instead of the caller's. The posted handler
      // holds the shared state, so the signal still exists if this object is gone by the time the
      // handler runs.
      asio::post(io_, [shared = shared_] { shared->signal.emit(asio::cancellation_type::terminal); });
    }
    // The wait is bounded, so a loop that ignores the cancellation fails the test instead of
    // hanging it.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!shared_->ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    return shared_->ended;
  }

 private:
  struct Shared {
    asio::cancellation_signal signal;
    // Written by the completion on an `io` thread and polled by the test thread, hence atomic.
    std::atomic<bool> ended{false};
  };
  // The context must outlive this object and still be running when stop() is called. The tests
  // keep their loops as locals, so these are gone before TearDown stops `io`.
  asio::io_context& io_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// Batches run on two threads of `io` while the test thread watches them through `state`, `sink`
// and the upstream's records. Nearly all checks on a finished batch therefore come after
// wait_idle().
class SpeedTestBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(home.data_dir() / "velmora.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store = std::move(opened).value();
    const config::Provider p = test_support::enabled_provider("p", upstream.url("/v1/"));
    config::Provider off = p;
    off.id = "off";
    off.enabled = false;
    config::Provider local = p;
    local.id = "local";
    // This kind needs no key: its runs never read a credential, which two tests below use on
    // purpose.
    local.kind = config::ProviderKind::ollama;
    // An ordinary provider for which no key is stored, so its runs must fail before they send a
    // request.
    config::Provider keyless = p;
    keyless.id = "keyless";
    config::Model disabled = enabled_model("disabled", "p");
    disabled.enabled = false;
    ASSERT_TRUE(config::update_config(*store, [&](config::AppConfig& c) {
                  c.gateway.proxy_mode = "direct";
                  // All four share the upstream's address, so the tests tell requests apart by the
                  // model name in the body and not by the URL.
                  c.providers = {p, off, local, keyless};
                  c.models = {enabled_model("a", "p"),
                              enabled_model("b", "p"),
                              enabled_model("fast", "p"),
                              enabled_model("slow", "p"),
                              enabled_model("msg", "p", "messages"),
                              enabled_model("resp", "p", "responses"),
                              enabled_model("l", "local"),
                              enabled_model("k", "keyless"),
                              enabled_model("odd", "p", "gemini"),
                              disabled,
                              enabled_model("on-off", "off")};
                }).ok());
    ASSERT_TRUE(config::set_credential(*store, config::provider_account("p"), "sk-test").ok());
    // Comes after the update above because the sink copies the configuration once and does not see
    // later changes in the store.
    sink = std::make_shared<FakeSink>(config::read_config(*store));
    chat_stream = fixture("chat-completions/stream-text-include-usage.sse");
    answer_chats_with(chat_stream);
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  // Threads that are still joinable when destroyed would end the process, so they are joined here,
  // before the members go. stop() makes run() return even if handlers are left, for example from
  // an abandoned run.
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // The upstream's answers from now on, a chat request's stream being `chat`.
  // The handler runs on the upstream's thread and keeps copies of its own.
  void answer_chats_with(const std::string& chat) {
    upstream.set_handler([chat, messages = fixture("messages/stream-text-ping.sse"),
                          responses = fixture("responses/stream-text.sse")](const RecordedRequest& r) {
      // The path decides first and the model name second; whatever matches none of the conditions
      // gets the chat stream.
      if (r.target == "/v1/messages") return event_stream(messages);
      if (r.target == "/v1/responses") return event_stream(responses);
      // Sends the head and then nothing, so a run of "slow" stays in flight until it is cancelled
      // or meets its time limit.
      if (model_of(r) == "up-slow") return Script{head(200, {{"Content-Type", "text/event-stream"}}), Step::hang()};
      return event_stream(chat);
    });
  }

  // The default limit of 20 s is longer than the 10 s the waits allow, so a test that depends on
  // the time limit has to pass a shorter one.
  SpeedTestEnv env(std::chrono::milliseconds limit = 20s) {
    return SpeedTestEnv{store, sink, io.get_executor(), blocking.get_executor(), limit};
  }

  // Waits until the batch has cleaned up.
  bool wait_idle(std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // Both flags have to be down. The job is what callers see, while `running` belongs to the
      // state that the next start uses.
      if (!state->running.load() && !state->job_copy().running) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // Polls a condition that changes on other threads. After the timeout it returns false, so the
  // ASSERT around it reports the failure at the caller.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::milliseconds timeout = 10s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::size_t requests_for(const std::string& upstream_model) {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise. The name is the upstream one, such as
    // "up-a" for the model "a".
    for (const auto& r : upstream.requests()) n += model_of(r) == upstream_model;
    return n;
  }

  velmora::test_support::TempHome home;
  MockUpstream upstream;
  std::shared_ptr<config::ConfigStore> store;
  std::shared_ptr<FakeSink> sink;
  // Shared, since an abandoned run may still be unwinding after the test has moved on to a newer
  // batch.
  std::shared_ptr<SpeedTestState> state = std::make_shared<SpeedTestState>();
  std::string chat_stream;
  // Exactly one thread, so a single blocked task holds up all further work on this pool.
  // AnAbandonedRunThatWakesLateNeverTouchesTheNewerJob depends on it.
  asio::thread_pool blocking{1};
  asio::io_context io;
  // Keeps io.run() from returning while no batch is active; without it the threads could end
  // before the first start.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
};

TEST_F(SpeedTestBatch, SortedDistinctIdsThreeRunsEachWithProbeSamples) {
  // The repeated id is dropped, which leaves two models with three runs each, a total of 6.
  ASSERT_TRUE(start_speed_tests(env(), state, {"b", "a", "a"}).ok());
  const SpeedTestJob started = state->job_copy();
  EXPECT_TRUE(started.running);
  EXPECT_EQ(started.total_models, 2u);
  EXPECT_EQ(started.total, 6u);
  ASSERT_TRUE(wait_idle());

  const SpeedTestJob done = state->job_copy();
  EXPECT_EQ(done.completed, 6u);
  EXPECT_EQ(done.completed_models, 2u);
  EXPECT_TRUE(done.current_models.empty());
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(requests_for("up-a"), 3u);
  EXPECT_EQ(requests_for("up-b"), 3u);
  // Equal to the sum of both models' runs, so no extra warm-up request was sent.
  EXPECT_EQ(upstream.request_count(), 6u);
  EXPECT_EQ(sink->logs(), 0) << "a speed test writes no request log";

  for (const std::string id : {"a", "b"}) {
    const std::vector<config::Sample> samples = sink->samples(id);
    ASSERT_EQ(samples.size(), 3u) << id;
    for (const config::Sample& s : samples) {
      EXPECT_TRUE(s.success) << id;
      EXPECT_TRUE(s.probe) << id;
      EXPECT_TRUE(s.first_content_ms.has_value()) << id;
      // The token counts are the same in all six samples because each run receives the same
      // replayed stream.
      EXPECT_EQ(s.context_tokens, 32u) << id;
      EXPECT_EQ(s.output_tokens, 9u) << id;
    }
  }

  // Either model may have come first; both belong to provider "p" and use the chat format, so the
  // checks hold for both.
  const RecordedRequest r = upstream.requests().front();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(*http::find_header(r.headers, "authorization"), "Bearer sk-test");
  EXPECT_EQ(*http::find_header(r.headers, "accept"), "text/event-stream");
  EXPECT_EQ(*http::find_header(r.headers, "user-agent"), "Velmora/ModelTest");
  EXPECT_EQ(*http::find_header(r.headers, "x-title"), "Velmora");
  EXPECT_NE(http::find_header(r.headers, "http-referer"), nullptr);
  EXPECT_EQ(*http::find_header(r.headers, "content-type"), "application/json");
  EXPECT_EQ(http::find_header(r.headers, "anthropic-version"), nullptr);
  // Asks the upstream to report token usage in the stream. CredentialsPerProviderKind checks that
  // a messages request does not carry this field.
  EXPECT_EQ(nlohmann::json::parse(r.body)["stream_options"], (nlohmann::json{{"include_usage", true}}));
}

TEST_F(SpeedTestBatch, ModelsThatCannotRunAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* label;
    std::vector<std::string> ids;
  };
  // In the last row one unusable id refuses the whole selection; the good id beside it is not run.
  const Case cases[] = {
      {"no ids", {}},
      {"unknown id", {"nope"}},
      {"disabled model", {"disabled"}},
      {"model of a disabled provider", {"on-off"}},
      {"one bad id among good ones", {"a", "disabled"}},
  };
  for (const Case& c : cases) {
    const Status s = start_speed_tests(env(), state, c.ids);
    ASSERT_FALSE(s.ok()) << c.label;
    EXPECT_EQ(s.error().message, "Select enabled models with enabled providers") << c.label;
    // Still equal to a default job, so a refused start leaves no trace that a caller could mistake
    // for a batch.
    EXPECT_EQ(state->job_copy(), SpeedTestJob{}) << c.label;
    EXPECT_FALSE(state->running.load()) << c.label;
  }
  // Model "a" was valid until now. With its provider gone it is refused as well, so a start goes
  // by the store's current contents.
  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) { c.providers.clear(); }).ok());
  EXPECT_FALSE(start_speed_tests(env(), state, {"a"}).ok());
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_F(SpeedTestBatch, RefusedWhileRunningAndACancelEndsThePromptlyWithoutLateSamples) {
  ASSERT_TRUE(start_speed_tests(env(), state, {"slow", "fast"}).ok());
  // From here on the state is stable: the three runs of "fast" are done and "slow" hangs in its
  // first request, so the snapshots below cannot change by themselves.
  ASSERT_TRUE(wait_until([&] { return state->job_copy().completed_models == 1 && requests_for("up-slow") == 1; }));
  ASSERT_TRUE(wait_until([&] { return upstream.peer_closes() >= 3; }));  // the fast runs' connections are gone
  // Taken after the finished connections have closed, so one more close can be put down to the
  // request of "slow".
  const int closes_before = upstream.peer_closes();

  const SpeedTestJob before = state->job_copy();
  const Status again = start_speed_tests(env(), state, {"a"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "A speed test is already running");
  check_due_speed_tests(env(), state, 0);  // the scheduler's attempt fails silently
  EXPECT_EQ(state->job_copy(), before);
  EXPECT_EQ(before.current_models, std::vector<std::string>{"slow"});

  const auto cancelled_at = std::chrono::steady_clock::now();
  cancel_speed_tests(*state);
  ASSERT_TRUE(wait_idle(2s));
  // Left alone, the hanging request would last until the 20 s limit, so ending within a second has
  // to come from the cancellation.
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 1s);
  const SpeedTestJob after = state->job_copy();
  EXPECT_FALSE(after.running);
  EXPECT_TRUE(after.current_models.empty());
  // Three of six: the runs of "fast" stay counted, and neither the interrupted run of "slow" nor
  // its two outstanding ones are added.
  EXPECT_EQ(after.completed, 3u);
  EXPECT_EQ(after.completed_models, 1u);
  EXPECT_EQ(after.total, 6u);
  EXPECT_TRUE(upstream.wait_for_peer_closes(closes_before + 1, 2s)) << "the request in flight was cancelled";

  // Leaves time for late effects of the cancelled run to show up before the next checks look for
  // them.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sink->samples("slow").empty());
  EXPECT_EQ(sink->samples("fast").size(), 3u);
  EXPECT_EQ(state->job_copy(), after) << "the abandoned run counts nothing";

  // The next batch starts cleanly and the abandoned one never touches it.
  ASSERT_TRUE(start_speed_tests(env(), state, {"fast"}).ok());
  ASSERT_TRUE(wait_idle());
  const SpeedTestJob next = state->job_copy();
  // The counters start anew with each batch, while the sink keeps all samples: 3 from the first
  // batch and 3 from this one make the 6 below.
  EXPECT_EQ(next.completed, 3u);
  EXPECT_EQ(next.completed_models, 1u);
  EXPECT_EQ(next.total, 3u);
  EXPECT_EQ(sink->samples("fast").size(), 6u);
}

TEST_F(SpeedTestBatch, AnAbandonedRunThatWakesLateNeverTouchesTheNewerJob) {
  // The blocking pool is held up, so the first run waits on its credential read.
  std::promise<void> release;
  // Occupies the pool's one thread until `release` is set. Should an ASSERT return early,
  // destroying the promise also makes the future ready, so the thread is not blocked for good.
  asio::post(blocking, [held = release.get_future().share()] { held.wait(); });
  ASSERT_TRUE(start_speed_tests(env(), state, {"a"}).ok());
  ASSERT_TRUE(wait_until([&] { return state->job_copy().current_models == std::vector<std::string>{"a"}; }));
  // The model is listed as current slightly before its run reaches the credential read; the pause
  // gives it time to get there.
  std::this_thread::sleep_for(50ms);
  cancel_speed_tests(*state);
  // The batch becomes idle although its run is still stuck behind the pool, so a cancel does not
  // wait for blocking work.
  ASSERT_TRUE(wait_idle(2s));

  // A newer batch (ollama: no credential read) runs to its end meanwhile.
  ASSERT_TRUE(start_speed_tests(env(), state, {"l"}).ok());
  ASSERT_TRUE(wait_idle());
  const SpeedTestJob newer = state->job_copy();
  EXPECT_EQ(newer.completed, 3u);
  EXPECT_EQ(newer.error, std::nullopt);

  release.set_value();  // the abandoned run wakes up now
  // Time for the woken run to do damage, if it could, before the job, the samples and the requests
  // are compared.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state->job_copy(), newer);
  EXPECT_TRUE(sink->samples("a").empty());
  EXPECT_EQ(requests_for("up-a"), 0u);
}

// Regression: the batch's liveness was checked when the sample was submitted,
// so a writer that applied the change later stored a sample of a cancelled batch.
TEST_F(SpeedTestBatch, ASampleTheWriterAppliesAfterTheCancelIsLeftOut) {
  // The run now gets as far as submitting its sample and then waits, which opens the gap between
  // submission and application that this test needs.
  sink->defer_changes();
  ASSERT_TRUE(start_speed_tests(env(), state, {"a"}).ok());
  ASSERT_TRUE(wait_until([&] { return sink->deferred() == 1; })) << "the first run's sample waits in the writer";
  cancel_speed_tests(*state);
  // The writer has not answered yet, so the batch must be able to finish without the outcome of
  // the save.
  ASSERT_TRUE(wait_idle(2s));

  const std::vector<Status> outcomes = sink->release_deferred();
  ASSERT_EQ(outcomes.size(), 1u);
  // The change checks its batch when it is applied and returns a failure, so nothing is added to
  // the copy.
  EXPECT_FALSE(outcomes[0].ok());
  EXPECT_TRUE(sink->samples("a").empty());
  EXPECT_EQ(state->job_copy().completed, 0u) << "the abandoned run counts nothing";

  // A live batch's samples still go in through the same condition.
  ASSERT_TRUE(start_speed_tests(env(), state, {"a"}).ok());
  ASSERT_TRUE(wait_idle());
  // release_deferred() has switched deferring off again, so these three changes are applied as
  // they arrive.
  EXPECT_EQ(sink->samples("a").size(), 3u);
}

TEST_F(SpeedTestBatch, ACancelWhileIdleDoesNotStopTheNextBatch) {
  // No batch is there to receive this cancel. It must not be remembered, or the batch started next
  // would end at once.
  cancel_speed_tests(*state);
  ASSERT_TRUE(start_speed_tests(env(), state, {"a"}).ok());
  ASSERT_TRUE(wait_idle());
  const SpeedTestJob job = state->job_copy();
  EXPECT_EQ(job.completed, 3u);
  EXPECT_EQ(job.completed_models, 1u);
  EXPECT_EQ(sink->samples("a").size(), 3u);
}

TEST_F(SpeedTestBatch, ReplyOfExactlyOneMebibyteIsReadAndOneByteMoreFails) {
  for (const std::size_t size : {kMaxSpeedTestReplyBytes, kMaxSpeedTestReplyBytes + 1}) {
    std::string body = chat_stream;
    // The 3 stands for the characters around the filler: a colon and a blank in front and a
    // newline behind. Stream, filler and these three add up to exactly `size`.
    const std::size_t padding = size - body.size() - 3;
    body += ": " + std::string(padding, 'x') + "\n";  // an SSE comment line
    ASSERT_EQ(body.size(), size);
    answer_chats_with(body);
    // Samples accumulate in the sink: 0 before the first pass and 3 before the second, so just the
    // entries from this index on belong to the current size.
    const std::size_t before = sink->samples("a").size();
    ASSERT_TRUE(start_speed_tests(env(), state, {"a"}).ok());
    ASSERT_TRUE(wait_idle());
    const std::vector<config::Sample> samples = sink->samples("a");
    ASSERT_EQ(samples.size(), before + 3) << size;
    const bool fits = size == kMaxSpeedTestReplyBytes;
    for (std::size_t i = before; i < samples.size(); ++i) EXPECT_EQ(samples[i].success, fits) << size;
    // The job of the reply that fits must have no error, so the second pass fails because of the
    // one additional byte.
    EXPECT_EQ(state->job_copy().error.has_value(), !fits) << size;
  }
}

TEST_F(SpeedTestBatch, PlainJsonReplyLeavesFailedSamples) {
  // Status 200 with well-formed JSON, but not an event stream with text to time, so the status
  // alone must not make a run successful.
  upstream.set_handler([](const RecordedRequest&) {
    return reply(200, {{"Content-Type", "application/json"}}, fixture("chat-completions/reply-tool-calls.json"));
  });
  ASSERT_TRUE(start_speed_tests(env(), state, {"a"}).ok());
  ASSERT_TRUE(wait_idle());
  const SpeedTestJob job = state->job_copy();
  // Failed runs count as completed too; `completed` shows progress, and the failure appears in
  // `error`.
  EXPECT_EQ(job.completed, 3u);
  EXPECT_EQ(job.completed_models, 1u);
  EXPECT_EQ(job.error, std::string(kSpeedTestsFailed));
  const std::vector<config::Sample> samples = sink->samples("a");
  ASSERT_EQ(samples.size(), 3u);
  for (const config::Sample& s : samples) {
    EXPECT_FALSE(s.success);
    EXPECT_EQ(s.first_content_ms, std::nullopt);
  }
}

TEST_F(SpeedTestBatch, CredentialsPerProviderKind) {
  ASSERT_TRUE(start_speed_tests(env(), state, {"l", "k", "msg", "resp"}).ok());
  ASSERT_TRUE(wait_idle());
  const SpeedTestJob job = state->job_copy();
  // Four models with three runs each, including the three of "k" that fail without sending a
  // request.
  EXPECT_EQ(job.completed, 12u);
  EXPECT_EQ(job.completed_models, 4u);
  EXPECT_EQ(job.error, std::string(kSpeedTestsFailed)) << "the keyless provider's runs failed";

  EXPECT_EQ(requests_for("up-k"), 0u) << "no request without a key";
  const std::vector<config::Sample> keyless = sink->samples("k");
  // A missing key still leaves failed samples, unlike the unknown API format in
  // RunsWithoutASampleAndFailingSavesFailTheJob, which records nothing.
  ASSERT_EQ(keyless.size(), 3u);
  for (const config::Sample& s : keyless) EXPECT_FALSE(s.success);

  for (const RecordedRequest& r : upstream.requests()) {
    const std::string model = model_of(r);
    if (model == "up-l") {
      EXPECT_EQ(http::find_header(r.headers, "authorization"), nullptr);
      EXPECT_EQ(http::find_header(r.headers, "x-api-key"), nullptr);
    } else if (model == "up-msg") {
      EXPECT_EQ(r.target, "/v1/messages");
      EXPECT_EQ(*http::find_header(r.headers, "x-api-key"), "sk-test");
      EXPECT_EQ(*http::find_header(r.headers, "anthropic-version"), "2023-06-01");
      EXPECT_EQ(http::find_header(r.headers, "authorization"), nullptr);
      EXPECT_FALSE(nlohmann::json::parse(r.body).contains("stream_options"));
    } else if (model == "up-resp") {
      EXPECT_EQ(r.target, "/v1/responses");
      EXPECT_EQ(*http::find_header(r.headers, "authorization"), "Bearer sk-test");
      EXPECT_EQ(nlohmann::json::parse(r.body)["input"], std::string(kSpeedTestPrompt));
    } else {
      // Catches requests from models that should not have sent one, "up-k" among them.
      ADD_FAILURE() << "unexpected request for " << model;
    }
  }
  for (const std::string id : {"l", "msg", "resp"}) {
    const std::vector<config::Sample> samples = sink->samples(id);
    ASSERT_EQ(samples.size(), 3u) << id;
    for (const config::Sample& s : samples) EXPECT_TRUE(s.success) << id;
  }
}

TEST_F(SpeedTestBatch, SendsTheUrlAsTheParserReadIt) {
  // The dot segment removes "/a" and the blank becomes %20, so the requests must go to
  // "/my%20api/v1/chat/completions" and not to the text as configured.
  config::Provider odd = test_support::enabled_provider("odd-url", upstream.url("/a/../my api/v1/"));
  odd.kind = config::ProviderKind::ollama;  // no key to read
  ASSERT_TRUE(config::update_config(*store, [&](config::AppConfig& c) {
                c.providers.push_back(odd);
                c.models.push_back(enabled_model("u", "odd-url"));
              }).ok());
  ASSERT_TRUE(start_speed_tests(env(), state, {"u"}).ok());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state->job_copy().error, std::nullopt);
  // Checked first, since the loop below would pass without comparing anything if no request had
  // arrived.
  ASSERT_EQ(requests_for("up-u"), 3u);
  for (const RecordedRequest& r : upstream.requests()) EXPECT_EQ(r.target, "/my%20api/v1/chat/completions");
}

TEST_F(SpeedTestBatch, FailedRunsStillLeaveSamplesAndNeverStopTheOthers) {
  struct Case {
    const char* label;
    Script script;
    // Differs per case so that the hanging body runs into 150 ms, while the other two fail long
    // before their 20 s.
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"status 500", reply(500, {}, "{}"), 20s},
      {"time limit passes inside the body", {head(200, {{"Content-Type", "text/event-stream"}}), Step::hang()}, 150ms},
      {"connection cut inside the body",
       {head(200, {{"Content-Type", "text/event-stream"}}), Step::chunk("data: {}\n\n"), Step::close()},
       20s},
  };
  for (const Case& c : cases) {
    upstream.set_handler([script = c.script](const RecordedRequest&) { return script; });
    const std::size_t before = sink->samples("a").size();
    ASSERT_TRUE(start_speed_tests(env(c.limit), state, {"a"}).ok()) << c.label;
    ASSERT_TRUE(wait_idle()) << c.label;
    const SpeedTestJob job = state->job_copy();
    // All three runs are made although the first has already failed, and the model still counts as
    // completed.
    EXPECT_EQ(job.completed, 3u) << c.label;
    EXPECT_EQ(job.completed_models, 1u) << c.label;
    EXPECT_EQ(job.error, std::string(kSpeedTestsFailed)) << c.label;
    const std::vector<config::Sample> samples = sink->samples("a");
    ASSERT_EQ(samples.size(), before + 3) << c.label;
    for (std::size_t i = before; i < samples.size(); ++i) EXPECT_FALSE(samples[i].success) << c.label;
  }
}

TEST_F(SpeedTestBatch, RunsWithoutASampleAndFailingSavesFailTheJob) {
  // An unknown API format fails before any request and records nothing.
  ASSERT_TRUE(start_speed_tests(env(), state, {"odd"}).ok());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state->job_copy().error, std::string(kSpeedTestsFailed));
  EXPECT_EQ(state->job_copy().completed, 3u);
  // The sink saw no change at all, so the absence of a sample is not the result of a failed save.
  EXPECT_EQ(sink->changes(), 0);
  EXPECT_EQ(upstream.request_count(), 0u);

  // A good reply whose sample cannot be saved is a failed run.
  sink->fail_saves();
  ASSERT_TRUE(start_speed_tests(env(), state, {"a"}).ok());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(state->job_copy().error, std::string(kSpeedTestsFailed));
  // One submission per run: a failed save does not keep the remaining runs from trying.
  EXPECT_EQ(sink->changes(), 3);
}

TEST_F(SpeedTestBatch, SchedulerStartsDueModelsOnItsWakeAndSkipsWhenDisabled) {
  // Only model a may run: every other model is disabled.
  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) {
                // Leaves a single candidate, so the samples and requests below can be assigned to
                // it without doubt.
                for (config::Model& m : c.models) m.enabled = m.id == "a";
              }).ok());
  SchedulerOptions options;
  options.wake_interval = 300ms;
  // A constant clock for the due check. The wake interval still passes in real time.
  options.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
  const auto spawned = std::chrono::steady_clock::now();
  SpawnedLoop loop(io, speed_test_scheduler_loop(env(), state, options));
  // The first check comes one wake interval after the start.
  ASSERT_TRUE(upstream.wait_for_requests(1, 5s));
  // `spawned` was taken before the loop started, so a first check made right at the start would
  // show up as less than 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - spawned, 300ms);
  // The store never sees the fake sink's samples, so the model stays due and
  // each check after a batch starts another.
  ASSERT_TRUE(wait_until([&] { return sink->samples("a").size() >= 6; }));
  // The loop is stopped before waiting for idle; otherwise its next check could start a further
  // batch during the wait.
  ASSERT_TRUE(loop.stop());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(requests_for("up-b"), 0u);

  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) { c.performance_settings.enabled = false; }).ok());
  options.wake_interval = 20ms;
  // Read once the loop has ended and the last batch is idle, so a later increase could come just
  // from the second loop.
  const std::size_t requests = upstream.request_count();
  SpawnedLoop disabled(io, speed_test_scheduler_loop(env(), state, options));
  // Long enough for several wakes of 20 ms, so the unchanged count shows checks that started
  // nothing and not a loop that had yet to wake.
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(disabled.stop());
  EXPECT_EQ(upstream.request_count(), requests);
  EXPECT_FALSE(state->running.load());
}

}  // namespace
}  // namespace velmora::diagnostics
