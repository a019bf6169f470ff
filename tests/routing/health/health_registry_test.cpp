/*
 * Drives the per-model circuit through its states with a hand-moved clock: healthy, cooldown,
 * ready_to_probe, probing and back. The fixture's helper takes a permit, records a status with it
 * and leaves the outcome to be read from a registry snapshot. Tests that hold permits themselves
 * check what happens when a result arrives late, after a reset or not at all. The last test drops
 * the fixture and lets threads compete for probes while another thread moves the clock.
 */
#include "routing/health/health_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "routing/health/retry_after.h"

namespace velmora::routing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A monotonic clock the test moves by hand.
class FakeClock {
 public:
  // The returned callable captures this, so the clock must stay in place and outlive every
  // registry that reads through it.
  MonotonicNow source() {
    return [this] { return MonotonicInstant{} + std::chrono::nanoseconds(ns_.load()); };
  }
  // The counter is atomic because the concurrency test advances it from one thread while registry
  // calls in other threads may read it.
  void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  // Start well away from the epoch so that "now + cooldown" is an ordinary instant.
  std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

class HealthTest : public ::testing::Test {
 protected:
  // Returns a copy of the entry, because the snapshot it is found in dies with the loop. An id
  // without an entry gives nullopt, so callers that dereference the result rely on an earlier
  // permit for that id.
  std::optional<HealthView> view(std::string_view id) {
    for (HealthView& v : health_snapshot(*registry)) {
      if (v.model_id == id) return v;
    }
    return std::nullopt;
  }

  // Takes a permit and records `status` with it; fails the test without a permit.
  void record(std::string_view id, std::uint16_t status, std::optional<std::uint64_t> delay = std::nullopt) {
    // ASSERT_TRUE returns from this helper only. The calling test is marked as failed but runs on,
    // so its later expectations may fail as a consequence.
    std::optional<AttemptPermit> permit = acquire_attempt_permit(registry, id);
    ASSERT_TRUE(permit.has_value()) << "no permit for " << id;
    record_attempt_result(std::move(*permit), status, delay, settings);
  }

  // Opens the circuit of `id` (one 429) and lets the 30 s cooldown run out.
  void open_and_expire(std::string_view id) {
    // 429 opens the circuit whatever the threshold, so the entry ends up with one failure rather
    // than three.
    record(id, 429);
    clock.advance(seconds(settings.cooldown_seconds));
  }

  // Declared before the registry, so it is constructed first and destroyed last; the registry's
  // time source points into it.
  FakeClock clock;
  HealthRegistryHandle registry = new_health_registry(clock.source());
  CircuitSettings settings;  // threshold 3, cooldown 30 s
};

TEST(FailureStatus, ClassifiesEveryStatusOfInterest) {
  struct Row {
    const char* label;
    std::uint16_t status;
    bool failure;
    bool at_once;
  };
  // The two flags separate three groups: 401, 402, 403 and 429 open at once, 408 and 500 to 599
  // only count towards the threshold, and the rest are no failures. 599 and 600 pin the upper edge
  // of the 5xx range.
  const Row rows[] = {
      {"ok", 200, false, false},          {"redirect", 302, false, false},   {"continue", 100, false, false},
      {"bad request", 400, false, false}, {"unauthorized", 401, true, true}, {"payment", 402, true, true},
      {"forbidden", 403, true, true},     {"not found", 404, false, false},  {"timeout", 408, true, false},
      {"conflict", 409, false, false},    {"too many", 429, true, true},     {"unprocessable", 422, false, false},
      {"server", 500, true, false},       {"bad gateway", 502, true, false}, {"last 5xx", 599, true, false},
      {"past 5xx", 600, false, false},    {"zero", 0, false, false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(is_failure_status(row.status), row.failure) << row.label;
    EXPECT_EQ(opens_circuit_at_once(row.status), row.at_once) << row.label;
  }
}

TEST(FailureStatus, FailureCountSaturates) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(saturating_increment(0), 1u);
  // The last step that still counts: max - 1 becomes max. The next line checks that max stays put,
  // since wrapping to 0 would make a long-failing model look unharmed.
  EXPECT_EQ(saturating_increment(max - 1), max);
  EXPECT_EQ(saturating_increment(max), max);
}

TEST_F(HealthTest, UntriedModelHasNoEntry) {
  EXPECT_TRUE(health_admits(*registry, "m"));
  // Neither the admission check nor a reset may create an entry, so the snapshot stays empty until
  // a permit is taken.
  reset_model_health(*registry, "m");
  EXPECT_TRUE(health_snapshot(*registry).empty());
}

TEST_F(HealthTest, ThresholdOpensAfterThirdFailure) {
  record("m", 500);
  record("m", 500);
  // The view's fields are model id, state, seconds left, failure count and last status. Two
  // failures of three leave the model healthy, but they are already counted.
  EXPECT_EQ(view("m"), (HealthView{"m", "healthy", 0, 2, 500}));
  EXPECT_TRUE(health_admits(*registry, "m"));

  record("m", 500);
  EXPECT_EQ(view("m"), (HealthView{"m", "cooldown", 30, 3, 500}));
  EXPECT_FALSE(health_admits(*registry, "m"));
  // The admission check and the permit call must agree: a model in cooldown is refused by both.
  EXPECT_FALSE(acquire_attempt_permit(registry, "m").has_value());
}

TEST_F(HealthTest, SuccessResetsFailures) {
  record("m", 500);
  record("m", 500);
  // The success clears the count completely instead of lowering it by one, and its own status
  // becomes the last status.
  record("m", 204);
  EXPECT_EQ(view("m"), (HealthView{"m", "healthy", 0, 0, 204}));
}

TEST_F(HealthTest, ImmediateOpeningUsesClampedDelay) {
  const std::int64_t now_unix = 1'700'000'000;
  struct Row {
    const char* label;
    std::uint16_t status;
    std::optional<std::string> retry_after;  // header value, absent: no header
    std::uint64_t cooldown;
  };
  // Cooldowns are kept within 1 to 3600 seconds: a header of 0 becomes 1 and 7200 becomes 3600. An
  // absent or malformed header falls back to the 30 s setting, while a past date is a valid header
  // and gives the minimum of 1.
  const Row rows[] = {
      {"429 without header", 429, std::nullopt, 30},
      {"429 retry-after 120", 429, "120", 120},
      {"429 retry-after 0", 429, "0", 1},
      {"429 retry-after 7200", 429, "7200", 3600},
      {"429 date in the past", 429, "Sun, 06 Nov 1994 08:49:37 GMT", 1},
      {"429 malformed", 429, "soon", 30},
      {"401", 401, std::nullopt, 30},
      {"402", 402, std::nullopt, 30},
      {"403", 403, "45", 45},
  };
  for (const Row& row : rows) {
    // Each row gets its own clock and registry. In a shared registry the second row would find the
    // model still in cooldown and get no permit.
    FakeClock fresh_clock;
    HealthRegistryHandle r = new_health_registry(fresh_clock.source());
    http::Headers headers = {{"Content-Type", "application/json"}};
    if (row.retry_after) headers.push_back({"Retry-After", *row.retry_after});
    std::optional<AttemptPermit> permit = acquire_attempt_permit(r, "m");
    ASSERT_TRUE(permit) << row.label;
    record_attempt_result(std::move(*permit), row.status, parse_retry_after(headers, now_unix), settings);
    const std::vector<HealthView> views = health_snapshot(*r);
    ASSERT_EQ(views.size(), 1u) << row.label;
    EXPECT_EQ(views[0].state, "cooldown") << row.label;
    EXPECT_EQ(views[0].failures, 1u) << row.label;
    EXPECT_EQ(views[0].retry_after_seconds, row.cooldown) << row.label;

    // The cooldown ends exactly after that many seconds.
    fresh_clock.advance(seconds(row.cooldown) - milliseconds(1));
    EXPECT_FALSE(health_admits(*r, "m")) << row.label;
    fresh_clock.advance(milliseconds(1));
    EXPECT_TRUE(health_admits(*r, "m")) << row.label;
  }
}

TEST_F(HealthTest, CooldownSecondsSettingIsClampedToo) {
  settings.cooldown_seconds = 0;
  // The two settings use different models because the first one is in cooldown by the time the
  // second is recorded.
  record("a", 429);
  EXPECT_EQ(view("a")->retry_after_seconds, 1u);
  settings.cooldown_seconds = 100'000;
  record("b", 429);
  EXPECT_EQ(view("b")->retry_after_seconds, 3600u);
}

TEST_F(HealthTest, RetryAfterCountsDownInWholeSeconds) {
  record("m", 429, 10);
  clock.advance(milliseconds(1500));
  // Part seconds are rounded down: 10 s minus 1.5 s leaves 8.5 s, shown as 8.
  EXPECT_EQ(view("m")->retry_after_seconds, 8u);  // 8.5 s left
  clock.advance(milliseconds(8499));
  // At 9.999 s the rounded value is already 0 while the circuit is still closed to attempts. Zero
  // seconds left therefore does not mean ready; the state has to be read.
  EXPECT_EQ(view("m")->retry_after_seconds, 0u);  // 1 ms left
  EXPECT_EQ(view("m")->state, "cooldown");
  clock.advance(milliseconds(1));
  EXPECT_EQ(view("m"), (HealthView{"m", "ready_to_probe", 0, 1, 429}));
  std::optional<AttemptPermit> probe = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(probe);
  // Taking the permit alone moves the state to probing. The failure count and last status stay
  // until the probe reports.
  EXPECT_EQ(view("m"), (HealthView{"m", "probing", 0, 1, 429}));
}

TEST_F(HealthTest, StaleResultIsIgnored) {
  // A healthy model hands out several permits at once, so this one can still be outstanding when
  // the next attempt opens the circuit.
  std::optional<AttemptPermit> early = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(early);
  record("m", 429);  // opens: generation moves on
  const HealthView opened = *view("m");
  record_attempt_result(std::move(*early), 404, std::nullopt, settings);
  // The whole view can be compared because the clock has not moved, so the seconds left are the
  // same. A recorded 404 would show up as the last status.
  EXPECT_EQ(view("m"), opened);

  // A stale success does not close the circuit either.
  clock.advance(seconds(1));
  std::optional<AttemptPermit> early2 = acquire_attempt_permit(registry, "n");
  record("n", 403);
  record_attempt_result(std::move(*early2), 200, std::nullopt, settings);
  EXPECT_EQ(view("n")->state, "cooldown");
  EXPECT_EQ(view("n")->last_status, 403);
}

TEST_F(HealthTest, NonFailureOnHealthyKeepsFailures) {
  record("m", 500);
  // A 404 is neither failure nor success: it leaves the count at 1 and only replaces the last
  // status.
  record("m", 404);
  EXPECT_EQ(view("m"), (HealthView{"m", "healthy", 0, 1, 404}));
}

TEST_F(HealthTest, ProbeExcludesOthersAndSuccessCloses) {
  open_and_expire("m");
  std::optional<AttemptPermit> probe = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(probe);
  EXPECT_TRUE(probe->probe());
  EXPECT_FALSE(acquire_attempt_permit(registry, "m").has_value());
  // While the probe is out, the admission check refuses too, although the cooldown is over.
  EXPECT_FALSE(health_admits(*registry, "m"));
  record_attempt_result(std::move(*probe), 200, std::nullopt, settings);
  EXPECT_EQ(view("m"), (HealthView{"m", "healthy", 0, 0, 200}));
  std::optional<AttemptPermit> next = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(next);
  // After the circuit closes, permits are ordinary again and no longer exclude each other.
  EXPECT_FALSE(next->probe());
}

TEST_F(HealthTest, ProbeNonFailureClosesButKeepsFailures) {
  open_and_expire("m");
  // The cooldown is over, so the permit this helper takes is the probe. The 404 closes the circuit
  // but leaves the one failure from the 429 counted.
  record("m", 404);
  EXPECT_EQ(view("m"), (HealthView{"m", "healthy", 0, 1, 404}));
}

// Every non-failure status closes the circuit; only 200..399 also clears the count.
TEST_F(HealthTest, ProbeNonFailureStatusesCloseTheCircuit) {
  struct Row {
    const char* label;
    std::uint16_t status;
    std::uint32_t failures;
  };
  const Row rows[] = {
      {"informational", 100, 3}, {"just below 2xx", 199, 3}, {"ok", 200, 0},         {"last 3xx", 399, 0},
      {"bad request", 400, 3},   {"not found", 404, 3},      {"beyond 5xx", 600, 3},
  };
  for (const Row& row : rows) {
    // The rows share one registry, so each uses its own model id and starts from an empty count.
    const std::string id = std::string("m") + std::to_string(row.status);
    record(id, 500);
    record(id, 500);
    record(id, 500);  // third failure opens
    clock.advance(seconds(settings.cooldown_seconds));
    ASSERT_EQ(view(id)->state, "ready_to_probe") << row.label;
    std::optional<AttemptPermit> probe = acquire_attempt_permit(registry, id);
    ASSERT_TRUE(probe && probe->probe()) << row.label;
    record_attempt_result(std::move(*probe), row.status, std::nullopt, settings);
    EXPECT_EQ(view(id), (HealthView{id, "healthy", 0, row.failures, row.status})) << row.label;
    std::optional<AttemptPermit> next = acquire_attempt_permit(registry, id);
    ASSERT_TRUE(next) << row.label;
    EXPECT_FALSE(next->probe()) << row.label;
  }
}

TEST_F(HealthTest, ProbeFailureReopensEvenBelowThreshold) {
  // With a threshold of 10, neither the count of 2 nor a 408, which does not open at once, would
  // open a healthy circuit. Only the failed probe explains the new cooldown.
  settings.failure_threshold = 10;
  record("m", 429);  // failures 1, open
  clock.advance(seconds(30));
  record("m", 408);  // the probe: failures 2 of 10, opens anyway
  EXPECT_EQ(view("m"), (HealthView{"m", "cooldown", 30, 2, 408}));
}

TEST_F(HealthTest, ProbeDroppedWithoutResultFreesTheProbe) {
  open_and_expire("m");
  {
    std::optional<AttemptPermit> probe = acquire_attempt_permit(registry, "m");
    ASSERT_TRUE(probe);
    EXPECT_EQ(view("m")->state, "probing");
  }  // client went away
  // Dropping the permit returns the model to ready_to_probe, not to a new cooldown. Without this,
  // a lost client would leave the model blocked in the probing state.
  EXPECT_EQ(view("m")->state, "ready_to_probe");
  std::optional<AttemptPermit> next = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->probe());
}

TEST_F(HealthTest, ExplicitReleaseIsIdempotent) {
  open_and_expire("m");
  std::optional<AttemptPermit> probe = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(probe);
  // The permit object lives on after its release, which lets the test end it a second and third
  // time while another probe is running.
  health_release(*probe);
  std::optional<AttemptPermit> second = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(second);
  health_release(*probe);  // again: must not clear the new probe
  // Destroying the released permit is another end of the same permit and must leave the second
  // probe's mark alone as well.
  probe.reset();
  EXPECT_EQ(view("m")->state, "probing");
  // An ended permit records nothing.
  std::optional<AttemptPermit> ended = acquire_attempt_permit(registry, "x");
  health_release(*ended);
  record_attempt_result(std::move(*ended), 500, std::nullopt, settings);
  // The entry exists because a permit was taken, but the 500 is not counted since the permit had
  // already ended.
  EXPECT_EQ(view("x")->failures, 0u);
}

TEST_F(HealthTest, MoveAssignmentEndsTheReplacedPermit) {
  open_and_expire("m");
  std::optional<AttemptPermit> slot = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(slot && slot->probe());
  // This permit belongs to another model, so the assignment below has to end the probe of m while
  // leaving the permit of n alive in the slot.
  std::optional<AttemptPermit> other = acquire_attempt_permit(registry, "n");
  ASSERT_TRUE(other);
  *slot = std::move(*other);  // the probe of m ends without a result
  EXPECT_EQ(view("m")->state, "ready_to_probe");
  EXPECT_EQ(slot->model_id(), "n");
}

TEST_F(HealthTest, ResetDuringProbeMakesItsResultAndEndHarmless) {
  open_and_expire("m");
  std::optional<AttemptPermit> old_probe = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(old_probe);
  reset_model_health(*registry, "m");
  // A reset clears the count, the last status and the probe mark but keeps the entry. With the
  // mark gone, the model can open and be probed again while the old probe is still held.
  EXPECT_EQ(view("m"), (HealthView{"m", "healthy", 0, 0, 0}));

  // The circuit opens again and a new probe starts.
  open_and_expire("m");
  std::optional<AttemptPermit> new_probe = acquire_attempt_permit(registry, "m");
  ASSERT_TRUE(new_probe);

  // The old probe's end does not clear the new probe mark ...
  AttemptPermit dropped = std::move(*old_probe);
  // The old probe was taken before the reset, so its release no longer matches the circuit, even
  // through a permit that was moved.
  health_release(dropped);
  EXPECT_EQ(view("m")->state, "probing");
  // ... and a result after the reset records nothing.
  std::optional<AttemptPermit> after_reset = acquire_attempt_permit(registry, "k");
  // The permit of k was issued before this reset, which makes it stale. Its 500 must not count
  // against the cleared entry.
  reset_all_health(*registry);
  record_attempt_result(std::move(*after_reset), 500, std::nullopt, settings);
  EXPECT_EQ(view("k"), (HealthView{"k", "healthy", 0, 0, 0}));
}

TEST_F(HealthTest, ResetAllClearsEveryEntry) {
  record("a", 429);
  record("b", 500);
  reset_all_health(*registry);
  // Entries are zeroed, not erased: each must look untouched, and the size check below proves that
  // the loop did not pass over an empty snapshot.
  for (const HealthView& v : health_snapshot(*registry)) {
    EXPECT_EQ(v, (HealthView{v.model_id, "healthy", 0, 0, 0}));
  }
  EXPECT_EQ(health_snapshot(*registry).size(), 2u);
}

TEST_F(HealthTest, ViewJsonKeepsKeyOrder) {
  record("m", 429, 5);
  // The key order differs from the field order of the view: failures come second in the JSON but
  // fourth in the struct. Comparing the text catches a reordering that a parsed comparison would
  // miss.
  EXPECT_EQ(health_views_to_json(health_snapshot(*registry)),
            R"([{"model_id":"m","failures":1,"state":"cooldown","retry_after_seconds":5,"last_status":429}])");
  EXPECT_EQ(health_views_to_json({}), "[]");
  // Texts are escaped as the JSON writer of the stored records escapes them.
  EXPECT_EQ(health_views_to_json({HealthView{"q\"t\t\x01\xC3\xA4", "healthy", 0, 4294967295u, 65535}}),
            "[{\"model_id\":\"q\\\"t\\t\\u0001\xC3\xA4\",\"failures\":4294967295,\"state\":\"healthy\","
            "\"retry_after_seconds\":0,\"last_status\":65535}]");
}

// Many threads hammer a few models while the clock moves: at most one probe per
// model is ever outstanding, and the registry stays consistent.
TEST(HealthConcurrency, OneProbeAtATimeUnderContention) {
  FakeClock clock;
  HealthRegistryHandle registry = new_health_registry(clock.source());
  // A low threshold and a short cooldown make the circuits open and become ready for a probe
  // often, which is where a race could show.
  const CircuitSettings settings{2, 1};
  constexpr int kModels = 3;
  constexpr int kThreads = 8;
  constexpr int kIterations = 20000;
  const std::string ids[kModels] = {"a", "b", "c"};
  std::atomic<int> probes_out[kModels] = {};
  std::atomic<int> violations{0};
  std::atomic<bool> stop{false};
  std::atomic<long> permits{0};

  std::thread ticker([&] {
    while (!stop.load()) {
      // Twenty ticks of 50 ms make up a one-second cooldown, so circuits keep expiring while the
      // workers run.
      clock.advance(milliseconds(50));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      // The seed is the thread's index, so each worker draws the same sequence in every run; only
      // the interleaving differs.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kIterations; ++i) {
        const int m = static_cast<int>(rng() % kModels);
        std::optional<AttemptPermit> permit = acquire_attempt_permit(registry, ids[m]);
        if (!permit) continue;
        ++permits;
        const bool probe = permit->probe();
        if (probe) {
          // fetch_add returns the previous value, so anything but 0 means that another thread
          // still holds a probe for this model.
          if (probes_out[m].fetch_add(1) != 0) ++violations;
          // Hold the probe a moment so that a second one would overlap it.
          for (int k = 0; k < 20; ++k) std::this_thread::yield();
          // Give up the count before the result frees the model for the next probe.
          probes_out[m].fetch_sub(1);
        }
        // The four ways a permit can end: dropped without a result, a failure that counts towards
        // the threshold, a failure that opens at once, and a success.
        switch (rng() % 4) {
          case 0:
            permit.reset();  // abandoned
            break;
          case 1:
            record_attempt_result(std::move(*permit), 500, std::nullopt, settings);
            break;
          case 2:
            record_attempt_result(std::move(*permit), 429, 1, settings);
            break;
          default:
            record_attempt_result(std::move(*permit), 200, std::nullopt, settings);
            break;
        }
        // Snapshots are taken now and then so that reading all entries also runs against
        // concurrent updates.
        if (i % 256 == 0) (void)health_snapshot(*registry);
      }
    });
  }
  for (std::thread& w : workers) w.join();
  // The ticker stops only after the workers have joined. With a frozen clock, cooldowns would
  // never end and probes would stop being handed out.
  stop = true;
  ticker.join();

  EXPECT_EQ(violations.load(), 0);
  // Guards against an empty pass: without any permits the violation count would be 0 as well.
  EXPECT_GT(permits.load(), 0);
  const std::vector<HealthView> views = health_snapshot(*registry);
  EXPECT_EQ(views.size(), static_cast<std::size_t>(kModels));
  // Every permit was local to one loop pass and has ended by now, so a model still marked as
  // probing would mean a lost release.
  for (const HealthView& v : views) EXPECT_NE(v.state, "probing") << v.model_id;
}

}  // namespace
}  // namespace velmora::routing
