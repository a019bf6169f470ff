// The pending telemetry document: when a change counts as settled.

#include "config/store/pending_changes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/records/app_config.h"
#include "config/records/performance_fingerprint.h"
#include "config/store/config_changes.h"
#include "config/store/route_events.h"
#include "support/store_support.h"

namespace velmora::config::test_support {
namespace {

using namespace std::chrono_literals;

TelemetrySink::Change set_selection(std::string key) {
  return [key](AppConfig& c) {
    c.agent_selections[key] = "x";
    return ok_status();
  };
}

TelemetrySink::Change refuse() {
  return [](AppConfig&) -> Status { return make_error("refused"); };
}

// A later change that fails settles at once, while an earlier one still waits
// for its document save: a wait for the earlier one must not end then.
TEST(PendingChanges, AFailedLaterChangeDoesNotSettleAnEarlierPendingOne) {
  ConfigLock installed(fresh_app_config());
  PendingChanges pending;
  std::vector<std::string> outcomes;
  auto track = [&outcomes](std::string key) {
    return [&outcomes, key](Status s) { outcomes.push_back(key + (s.ok() ? ":ok" : ":" + s.error().message)); };
  };
  pending.submit(set_selection("first"), track("first"));
  pending.submit(refuse(), track("second"));
  pending.submit(set_selection("third"), {});  // no waiter: settles all the same

  PendingChanges::Reports failed;
  {
    PendingChanges::Hold hold = pending.hold();
    hold.apply_queued(installed);
    failed = hold.take_reports();
  }
  pending.deliver(std::move(failed));
  EXPECT_EQ(outcomes, std::vector<std::string>{"second:refused"});
  EXPECT_EQ(pending.settled(), 0u) << "the first change is not stored yet";
  EXPECT_TRUE(pending.unsettled());

  auto waiting = std::async(std::launch::async, [&pending] { pending.wait_settled(1); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

  PendingChanges::Reports stored;
  {
    PendingChanges::Hold hold = pending.hold();
    std::optional<AppConfig> document = hold.settle_stored();
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->agent_selections, (std::map<std::string, std::string>{{"first", "x"}, {"third", "x"}}));
    stored = hold.take_reports();
  }
  pending.deliver(std::move(stored));
  EXPECT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"second:refused", "first:ok"}));
  EXPECT_EQ(pending.settled(), 3u);
  EXPECT_FALSE(pending.unsettled());
}

// Two holders settle in turn (the writer's save, then a user command's) but
// the second delivers first: its waiters run only after the first's, so a
// submitter sees its changes settle in the order it submitted them.
TEST(PendingChanges, WaitersRunInTheOrderTheirChangesSettledWhoeverDeliversFirst) {
  ConfigLock installed(fresh_app_config());
  PendingChanges pending;
  std::vector<std::string> outcomes;
  auto track = [&outcomes](std::string key) { return [&outcomes, key](Status) { outcomes.push_back(key); }; };
  auto settle = [&] {
    PendingChanges::Hold hold = pending.hold();
    hold.apply_queued(installed);
    (void)hold.settle_stored();
    return hold.take_reports();
  };
  pending.submit(set_selection("a"), track("c1"));
  PendingChanges::Reports first = settle();
  pending.submit(set_selection("b"), track("c2"));
  pending.submit(refuse(), track("c3"));
  PendingChanges::Reports second = settle();

  pending.deliver(std::move(second));
  EXPECT_TRUE(outcomes.empty()) << "ran ahead of the earlier settlement";
  EXPECT_EQ(pending.settled(), 0u);
  pending.deliver(std::move(first));
  EXPECT_EQ(outcomes, (std::vector<std::string>{"c1", "c3", "c2"}));
  EXPECT_EQ(pending.settled(), 3u);
  pending.deliver(PendingChanges::Reports{});  // nothing to run
  EXPECT_EQ(outcomes.size(), 3u);
}

std::vector<std::string> event_ids(const AppConfig& c) {
  std::vector<std::string> ids;
  for (const RouteEvent& e : c.events) ids.push_back(e.id);
  return ids;
}

// A stored sample with only its time, fingerprint and outcome set.
Sample stored_sample(std::int64_t at, std::string fingerprint, bool success) {
  Sample s;
  s.at = at;
  s.fingerprint = std::move(fingerprint);
  s.success = success;
  return s;
}

// A document started in recycled storage is the installed configuration and
// its changes, whatever the storage held: samples of other models, longer or
// shorter lists, other events.
TEST(PendingChanges, ADocumentInRecycledStorageStartsFromTheInstalledConfiguration) {
  AppConfig base = fresh_app_config();
  for (const char* id : {"b", "d", "f"}) {
    for (int i = 0; i < 3; ++i) base.performance_samples[id].push_back(stored_sample(i, std::string(40, 'x'), true));
  }
  for (int i = 0; i < 5; ++i) add_route_event(base, event("installed" + std::to_string(i)));
  base.agent_selections["kept"] = "1";

  std::vector<AppConfig> spares(3, fresh_app_config());
  for (const char* id : {"a", "b", "c", "d", "e", "g"}) {
    for (int i = 0; i < 5; ++i) spares[0].performance_samples[id].push_back(stored_sample(100 + i, "other", false));
  }
  for (int i = 0; i < 250; ++i) add_route_event(spares[0], event("spare" + std::to_string(i)));
  spares[1].performance_samples["f"] = {stored_sample(7, "f", true)};
  spares[2] = base;
  spares[2].port = 1;

  for (std::size_t s = 0; s < spares.size(); ++s) {
    SCOPED_TRACE("spare " + std::to_string(s));
    ConfigLock installed(base);
    PendingChanges pending;
    pending.submit(set_selection("added"), {});
    pending.submit_route_event(event("new"));
    PendingChanges::Hold hold = pending.hold();
    hold.recycle(spares[s]);
    hold.apply_queued(installed);
    AppConfig expected = base;
    expected.agent_selections["added"] = "x";
    add_route_event(expected, event("new"));
    ASSERT_TRUE(hold.has_document());
    EXPECT_EQ(hold.document(), expected);
  }
}

// Only a snapshot no one else holds any more gives up its value.
TEST(ConfigLock, OnlyASnapshotWithNoOtherHolderIsReclaimed) {
  AppConfig first = fresh_app_config();
  first.port = 1;
  ConfigLock lock(first);
  std::shared_ptr<const AppConfig> retired = lock.snapshot();
  std::shared_ptr<const AppConfig> reader = lock.snapshot();
  EXPECT_FALSE(ConfigLock::reclaim(lock.snapshot()).has_value()) << "current";
  AppConfig second = fresh_app_config();
  second.port = 2;
  EXPECT_FALSE(lock.begin_write().install(second).dropped) << "nothing was replaced before";
  EXPECT_FALSE(ConfigLock::reclaim(retired).has_value()) << "a reader still holds it";
  retired.reset();
  EXPECT_FALSE(ConfigLock::reclaim(reader).has_value()) << "the lock keeps it until the next install";
  AppConfig third = fresh_app_config();
  third.port = 3;
  ConfigLock::Installed installed = lock.begin_write().install(third);
  EXPECT_EQ(installed.dropped, reader);
  EXPECT_EQ(installed.current, lock.snapshot());
  installed.dropped.reset();
  std::optional<AppConfig> reclaimed = ConfigLock::reclaim(std::move(reader));
  ASSERT_TRUE(reclaimed.has_value());
  EXPECT_EQ(reclaimed->port, 1);
  EXPECT_EQ(lock.snapshot()->port, 3);
}

// Putting several events in at once, copied or moved, gives what one at a
// time gives, whatever the list held and however many come (past the cap too).
TEST(RouteEvents, ABatchEqualsOneEventAtATime) {
  for (std::size_t before : {0u, 1u, 5u, 249u, 250u}) {
    for (std::size_t added : {0u, 1u, 3u, 249u, 250u, 251u, 600u}) {
      AppConfig one_by_one;
      for (std::size_t i = 0; i < before; ++i) add_route_event(one_by_one, event("old" + std::to_string(i)));
      AppConfig batched = one_by_one;
      std::vector<RouteEvent> events;
      for (std::size_t i = 0; i < added; ++i) events.push_back(event("new" + std::to_string(i), i % 2 == 0));
      std::vector<const RouteEvent*> oldest_first;
      for (const RouteEvent& e : events) {
        add_route_event(one_by_one, e);
        oldest_first.push_back(&e);
      }
      AppConfig taken = batched;
      add_route_events(batched, oldest_first);
      EXPECT_EQ(batched.events, one_by_one.events) << before << " held, " << added << " added";
      EXPECT_LE(batched.events.size(), kMaxRouteEvents);
      take_route_events(taken, events);
      EXPECT_EQ(taken.events, one_by_one.events) << before << " held, " << added << " moved in";
    }
  }
}

// Events queued among other changes land newest first in submission order,
// each once, also when a failed change makes the document be rebuilt and
// when the replayed changes are folded (past 1024 of them).
TEST(PendingChanges, QueuedRouteEventsLandOnceInOrderAcrossRebuildsAndFolds) {
  ConfigLock installed(fresh_app_config());
  PendingChanges pending;
  std::vector<std::string> failures;
  int expected_events = 0;
  auto submit_round = [&](int round, int count) {
    for (int i = 0; i < count; ++i) {
      pending.submit_route_event(event("r" + std::to_string(round) + "-" + std::to_string(i)));
      ++expected_events;
      if (i % 7 == 3) pending.submit(set_selection("k" + std::to_string(round) + "-" + std::to_string(i)), {});
      if (i % 50 == 10) {
        pending.submit(refuse(), [&failures](Status s) { failures.push_back(s.ok() ? "ok" : s.error().message); });
      }
    }
  };
  auto apply = [&] {
    PendingChanges::Hold hold = pending.hold();
    hold.apply_queued(installed);
    return hold.take_reports();
  };
  submit_round(0, 1100);  // folds the replayed changes once
  pending.deliver(apply());
  submit_round(1, 100);
  pending.deliver(apply());
  submit_round(2, 40);
  pending.deliver(apply());

  PendingChanges::Reports stored;
  std::optional<AppConfig> document;
  {
    PendingChanges::Hold hold = pending.hold();
    document = hold.settle_stored();
    stored = hold.take_reports();
  }
  pending.deliver(std::move(stored));
  ASSERT_TRUE(document.has_value());
  std::vector<std::string> expected;
  for (int i = 39; i >= 0; --i) expected.push_back("r2-" + std::to_string(i));
  for (int i = 99; i >= 0; --i) expected.push_back("r1-" + std::to_string(i));
  for (int i = 1099; expected.size() < kMaxRouteEvents; --i) expected.push_back("r0-" + std::to_string(i));
  EXPECT_EQ(event_ids(*document), expected);
  EXPECT_EQ(failures.size(), 22u + 2u + 1u);
  EXPECT_EQ(document->agent_selections.size(), 157u + 14u + 6u);
  EXPECT_EQ(pending.settled(), pending.submitted());
  EXPECT_GT(expected_events, 0);
}

// A queued sample lands as its rule applied in submission order would put
// it, among changes that move a provider (a new fingerprint) or remove a
// model, refused changes that rebuild the document, unwanted samples, events
// waiting aside between folds, and replayed changes folded past 1024.
TEST(PendingChanges, QueuedSamplesLandAsTheRuleAppliedInOrderWouldPutThem) {
  AppConfig initial = fresh_app_config();
  initial.providers = {provider("p1"), provider("p2", "https://other.example.com/v1")};
  initial.models = {model("m1", "p1"), model("m2", "p2", "big"), model("m3", "p1", "wide")};
  ConfigLock installed(initial);
  PendingChanges pending;
  AppConfig expected = initial;
  int unwanted = 0;
  int refused = 0;
  auto fingerprint = [](const AppConfig& c, const std::string& id) {
    const Model& m = *std::find_if(c.models.begin(), c.models.end(), [&](const Model& x) { return x.id == id; });
    const Provider& p =
        *std::find_if(c.providers.begin(), c.providers.end(), [&](const Provider& x) { return x.id == m.provider_id; });
    return performance_fingerprint(m, p);
  };
  auto change_both = [&](TelemetrySink::Change change) {
    ASSERT_TRUE(change(expected).ok());
    pending.submit(std::move(change), {});
  };
  std::string m1 = fingerprint(initial, "m1");
  const std::string m2 = fingerprint(initial, "m2");
  const std::string m3 = fingerprint(initial, "m3");
  auto step = [&](int i) {
    const std::string id = i % 3 == 0 ? "m1" : i % 3 == 1 ? "m2" : "m3";
    Sample s;
    s.at = i;
    s.fingerprint = id == "m1" ? m1 : id == "m2" ? m2 : m3;
    s.duration_ms = static_cast<std::uint64_t>(i);
    if (i % 17 == 5) {
      auto no = std::make_shared<const SampleCondition>(SampleCondition{[] { return false; }, Error("not now")});
      pending.submit_sample(id, s, no, [&unwanted](Status st) { unwanted += st.ok() ? 0 : 1; });
    } else {
      add_performance_sample(expected, id, s);
      pending.submit_sample(id, s, nullptr, {});
    }
    pending.submit_route_event(event("e" + std::to_string(i)));
    add_route_event(expected, event("e" + std::to_string(i)));
    if (i % 97 == 40) pending.submit(refuse(), [&refused](Status st) { refused += st.ok() ? 0 : 1; });
  };
  auto fold = [&] {
    PendingChanges::Hold hold = pending.hold();
    hold.fold_queued(installed);
    pending.deliver(hold.take_reports());
  };
  for (int i = 0; i < 700; ++i) {
    step(i);
    if (i % 50 == 49) fold();
    if (i == 300) {
      change_both([](AppConfig& c) {
        c.providers[0].base_url = "https://moved.example.com/v1";
        return ok_status();
      });
      m1 = fingerprint(expected, "m1");
    }
    if (i == 500) {
      change_both([](AppConfig& c) {
        std::erase_if(c.models, [](const Model& m) { return m.id == "m3"; });
        return ok_status();
      });
    }
  }
  fold();
  std::optional<AppConfig> document;
  {
    PendingChanges::Hold hold = pending.hold();
    hold.apply_queued(installed);
    document = hold.settle_stored();
    pending.deliver(hold.take_reports());
  }
  ASSERT_TRUE(document.has_value());
  EXPECT_FALSE(expected.performance_samples.contains("m3"));
  EXPECT_EQ(expected.performance_samples["m1"].back().at, 699);
  EXPECT_EQ(document->performance_samples, expected.performance_samples);
  EXPECT_EQ(document->events, expected.events);
  EXPECT_EQ(document->providers, expected.providers);
  EXPECT_EQ(unwanted, 41);
  EXPECT_EQ(refused, 7);
  EXPECT_EQ(pending.settled(), pending.submitted());
}

}  // namespace
}  // namespace velmora::config::test_support
