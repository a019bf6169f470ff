// The pending telemetry document: when a change counts as settled.

#include "config/store/pending_changes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/records/app_config.h"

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

}  // namespace
}  // namespace velmora::config::test_support
