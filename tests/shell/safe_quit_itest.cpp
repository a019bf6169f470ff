// The safe quit (one at a time; a failure shows the window and tells the page)
// and the automatic start.

#include <gtest/gtest.h>

#include "config/store/config_changes.h"
#include "shell/autostart.h"
#include "shell/safe_quit.h"
#include "shell/shell_support.h"

namespace velmora::shell {
namespace {

using test_support::FakeHost;
using test_support::TestApp;

// Waits until `done` holds or ten seconds passed.
template <class F>
bool eventually(F done) {
  // The steady clock keeps the limit right even if the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the time in every round, so one that becomes true during the
  // last sleep still counts.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(SafeQuit, TwoQuitRequestsStartOneQuit) {
  TestApp t;
  ASSERT_TRUE(t.call("start_proxy").ok());
  // Keeps the first quit busy restoring for 300 ms, so the second request and the direct spawn
  // both arrive while it is in progress.
  t.restore_delay = std::chrono::milliseconds(300);
  FakeHost host;
  QuitControl quit(t.app, host);
  EXPECT_FALSE(quit.on_exit_request(0)) << "the first request waits for the quit";
  EXPECT_FALSE(quit.on_exit_request(0));
  quit.spawn_safe_quit();
  ASSERT_TRUE(host.wait_for_exit());
  // Three triggers, one restore: the later two joined no new quit to the one already running.
  EXPECT_EQ(t.restores, 1);
  EXPECT_EQ(host.exits, std::vector<int>{0});
  EXPECT_TRUE(quit.exit_allowed());
  EXPECT_EQ(t.gateway_port(), 0) << "the gateway was stopped";
  // Once the quit has finished, exit_allowed() is set and the same call that returned false before
  // lets the exit through.
  EXPECT_TRUE(quit.on_exit_request(0)) << "the quit's own exit request passes";
  EXPECT_EQ(host.shown, 0);
}

// A failed quit must clear its in-progress state, or the retry at the end would be swallowed as a
// duplicate.
TEST(SafeQuit, FailedQuitShowsTheWindowAndALaterOneIsAccepted) {
  TestApp t;
  ASSERT_TRUE(t.call("start_proxy").ok());
  t.restore_error = "Cannot restore claude; gateway remains running";
  FakeHost host;
  QuitControl quit(t.app, host);
  EXPECT_FALSE(quit.on_exit_request(0));
  // A failed quit never asks the host to exit, so the end of the quit itself is what the test
  // waits for.
  ASSERT_TRUE(eventually([&] { return !quit.quit_in_progress(); }));
  EXPECT_EQ(host.shown, 1);
  {
    std::lock_guard lock(host.mu);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].first, "gateway-lifecycle-error");
    EXPECT_EQ(host.events[0].second, "Cannot restore claude; gateway remains running");
    EXPECT_TRUE(host.exits.empty());
  }
  EXPECT_FALSE(quit.exit_allowed());
  EXPECT_NE(t.gateway_port(), 0) << "the gateway keeps running";

  t.restore_error.reset();
  EXPECT_FALSE(quit.on_exit_request(0));
  ASSERT_TRUE(host.wait_for_exit());
  // The failed attempt counted as one restore and the accepted retry as the second.
  EXPECT_EQ(t.restores, 2);
  EXPECT_EQ(t.gateway_port(), 0);
}

// A restart code passes at once and starts no quit, so the agents are not restored.
TEST(SafeQuit, RestartPassesWithoutRestoring) {
  TestApp t;
  FakeHost host;
  QuitControl quit(t.app, host);
  EXPECT_TRUE(quit.on_exit_request(kRestartExitCode));
  // The literal value pins the constant: shell.restart asks the host to exit with this same
  // number.
  EXPECT_TRUE(quit.on_exit_request(2147483647));
  EXPECT_FALSE(quit.quit_in_progress());
  EXPECT_EQ(t.restores, 0);
}

TEST(Autostart, PortTakenWritesOneLineAndTouchesNoAgent) {
  TestApp t;
  // The first start holds the configured port...
  ASSERT_TRUE(t.call("start_proxy").ok());
  const std::uint16_t taken = t.gateway_port();
  // Stores the port actually bound, so the second application tries to listen on exactly the one
  // in use.
  ASSERT_TRUE(config::commit_port(*t.app->store, taken).ok());
  // ...for a second application on the same store.
  auto second = std::make_shared<AppState>(*t.app);
  // The copied state would otherwise share the first runtime, find its gateway already there and
  // never try the port.
  second->runtime = std::make_shared<gateway::RuntimeState>();
  // The start above already reconnected once, so the check compares against this count instead of
  // zero.
  const int reconnects = t.reconnects;
  ::testing::internal::CaptureStderr();
  t.run(autostart_gateway_task(second));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Velmora proxy did not start automatically: Address already in use\n");
  EXPECT_EQ(t.reconnects, reconnects);
  // A failed start leaves the runtime empty, not holding a dead server.
  EXPECT_FALSE(second->runtime->server.has_value());
}

// The same failure goes out twice, as a line on stderr and as an event for the page, while the
// gateway itself stays up.
TEST(Autostart, StartsReconnectsAndReportsAFailedReconnection) {
  TestApp t;
  t.reconnect_error = "Could not reconnect agents:\ncodex: broken";
  ::testing::internal::CaptureStderr();
  t.run(autostart_gateway_task(t.app));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Velmora agent reconnection: Could not reconnect agents:\ncodex: broken\n");
  EXPECT_NE(t.gateway_port(), 0) << "the gateway stays up";
  {
    // The events are read under the lock that guards them, and the size is asserted before the
    // first one is indexed.
    std::lock_guard lock(t.mu);
    ASSERT_EQ(t.events.size(), 1u);
    EXPECT_EQ(t.events[0].first, "gateway-lifecycle-error");
    EXPECT_EQ(t.events[0].second, "Could not reconnect agents:\ncodex: broken");
  }
  // A gateway already there (started by a command first) is left alone.
  t.run(autostart_gateway_task(t.app));
  EXPECT_EQ(t.starts, 1);
  // The earlier reconnection failed, but finding a gateway in place does not cause another try.
  EXPECT_EQ(t.reconnects, 1);
}

}  // namespace
}  // namespace velmora::shell
