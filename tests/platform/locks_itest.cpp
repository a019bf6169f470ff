/*
 * Checks the gateway's lock for each port, the lock around the agent configs and the recovery
 * notice files, using real files, threads and processes. A lock is held through a FileLock handle:
 * a test takes one, tries for it again from the same process or a forked child, and destroys the
 * handle to release it. Where the moment of release matters, the handle sits in an optional that
 * is reset.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/instance_lock.h"
#include "support/temp_home_support.h"

extern char** environ;

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::test_support::mode_of;
using velmora::test_support::TempHome;

const InstanceLockRetry kQuick{3, 5ms};

// Runs `body` in a forked child and returns its exit status.
template <class F>
int in_child_process(F body) {
  pid_t pid = ::fork();
  // _exit skips atexit handlers and static destructors and keeps the child from returning into
  // gtest, where it would go on with the remaining tests.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, FileNames) {
  EXPECT_EQ(instance_lock_file_name(9527), "gateway-9527.lock");
  EXPECT_EQ(instance_lock_file_name(0), "gateway-0.lock");
  EXPECT_EQ(recovery_notice_file_name(65535), "recovery-65535.txt");
}

TEST(InstanceLock, CreatesThePrivateDirectoryAndAnEmptyLockFile) {
  TempHome home;
  Result<FileLock> lock = acquire_instance_lock(9527, kQuick);
  ASSERT_TRUE(lock.ok()) << lock.error().full_message();
  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  const fs::path file = home.data_dir() / "gateway-9527.lock";
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(InstanceLock, SecondLockInTheSameProcessFails) {
  TempHome home;
  Result<FileLock> first = try_create_instance_lock(9527, home.data_dir());
  ASSERT_TRUE(first.ok());
  // A lock owned by the process, such as fcntl's F_SETLK takes, would be granted again here; this
  // one has to conflict between two opens in one process.
  Result<FileLock> second = try_create_instance_lock(9527, home.data_dir());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "This Velmora gateway is already running or recovering");
  ASSERT_NE(second.error().cause, nullptr) << "the lock failure is the cause";
  EXPECT_EQ(second.error().cause->message, std::strerror(EWOULDBLOCK));
  EXPECT_TRUE(try_create_instance_lock(9526, home.data_dir()).ok()) << "another port is another lock";
  { FileLock dropped = std::move(first).value(); }
  EXPECT_TRUE(try_create_instance_lock(9527, home.data_dir()).ok()) << "dropping the handle releases it";
}

TEST(InstanceLock, ExcludesAnotherProcessUntilReleased) {
  TempHome home;
  std::optional<FileLock> held = try_create_instance_lock(9527, home.data_dir()).value();
  // The child gets a copy of the held descriptor from fork, yet its own open of the file has to be
  // refused, giving status 1; once the parent lets go the same call gives 0.
  auto child_try = [&] { return try_create_instance_lock(9527, home.data_dir()).ok() ? 0 : 1; };
  EXPECT_EQ(in_child_process(child_try), 1);
  held.reset();
  EXPECT_EQ(in_child_process(child_try), 0);
}

TEST(InstanceLock, GivesUpAfterTwentyTriesAndOneMore) {
  TempHome home;
  Result<FileLock> held = try_create_instance_lock(9527, home.data_dir());
  ASSERT_TRUE(held.ok());
  // Every try opens the lock file and closes it again when the lock is busy:
  // the opens count the tries. An open and a close always differ, so the queue
  // never merges two opens into one event.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  const fs::path file = home.data_dir() / instance_lock_file_name(9527);
  // Added after `held` has opened the file, so that open is not counted.
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN | IN_CLOSE), 0);
  const auto start = std::chrono::steady_clock::now();
  Result<FileLock> second = acquire_instance_lock(9527);
  const auto waited = std::chrono::steady_clock::now() - start;
  int opens = 0;
  alignas(inotify_event) char events[4096];
  // The descriptor is non-blocking: once the queue is empty read returns -1 and the loop ends.
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      if (e->mask & IN_OPEN) ++opens;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "This Velmora gateway is already running or recovering");
  EXPECT_EQ(opens, 21) << "twenty failed tries and the last one";
  // Twenty pauses of 100 ms were slept. The upper bound only catches pauses far
  // longer than asked (the count above decides the tries), so it leaves a busy
  // machine several seconds of room.
  EXPECT_GE(waited, 2000ms);
  EXPECT_LT(waited, 10s);
}

TEST(InstanceLock, TakenOnARetryWhenTheHolderEndsInTime) {
  TempHome home;
  std::optional<FileLock> held = try_create_instance_lock(9527, home.data_dir()).value();
  std::thread releaser([&] {
    // The holder lets go after 300 ms, well inside the 2 s that twenty pauses of 100 ms allow, so
    // a later try succeeds.
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  Result<FileLock> mine = acquire_instance_lock(9527);
  releaser.join();
  EXPECT_TRUE(mine.ok());
}

TEST(InstanceLock, DirectoryThatCannotBeCreatedIsTheIoError) {
  TempHome home;
  std::ofstream(home.data_dir()) << "a file where the directory should be";
  Result<FileLock> lock = acquire_instance_lock(9527, kQuick);
  ASSERT_FALSE(lock.ok());
  // A failure to create the directory must not be reported as a running gateway.
  EXPECT_NE(lock.error().message, "This Velmora gateway is already running or recovering");
}

TEST(InstanceLock, AChildProcessDoesNotHoldTheLock) {
  TempHome home;
  std::optional<FileLock> held = try_create_instance_lock(9527, home.data_dir()).value();
  // A long-lived child started while the lock is held.
  pid_t child = 0;
  const char* argv[] = {"sleep", "30", nullptr};
  // No file actions are passed, so only close-on-exec keeps the lock's descriptor out of the
  // child. Were it inherited, the lock would outlast reset() until sleep ended, as the two
  // processes would share one open file.
  ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  held.reset();
  Result<FileLock> again = try_create_instance_lock(9527, home.data_dir());
  EXPECT_TRUE(again.ok()) << "the child kept the lock: " << again.error().full_message();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(AgentConfigLock, WaitsForTheHolder) {
  TempHome home;
  std::optional<FileLock> first = lock_agent_configs(home.path()).value();
  EXPECT_EQ(mode_of(home.data_dir() / "agent-config.lock"), 0600u);
  std::atomic<bool> taken{false};
  std::thread second([&] {
    Result<FileLock> lock = lock_agent_configs(home.path());
    EXPECT_TRUE(lock.ok());
    taken = true;
  });
  // Gives the second thread time to reach the lock. Had it got through, `taken` would be set;
  // after reset() the join waits until it has been.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(taken) << "a second operation in the same process waits";
  first.reset();
  second.join();
  EXPECT_TRUE(taken);
}

TEST(AgentConfigLock, TryGivesNoneWhileHeldHereOrInAnotherProcess) {
  TempHome home;
  {
    std::optional<FileLock> first = lock_agent_configs(home.path()).value();
    Result<std::optional<FileLock>> second = try_lock_agent_configs(home.path());
    ASSERT_TRUE(second.ok()) << second.error().full_message();
    EXPECT_FALSE(second->has_value()) << "held in this process";
  }
  Result<std::optional<FileLock>> free_now = try_lock_agent_configs(home.path());
  ASSERT_TRUE(free_now.ok());
  EXPECT_TRUE(free_now->has_value());
  // `free_now` still holds the lock. The child returns 0 only if the call succeeded and gave no
  // lock, so an error is not mistaken for a busy lock.
  const int status = in_child_process([&] {
    Result<std::optional<FileLock>> other = try_lock_agent_configs(home.path());
    return other.ok() && !other->has_value() ? 0 : 1;
  });
  EXPECT_EQ(status, 0) << "held by another process";
}

TEST(AgentConfigLock, EmptyHomeMeansTheCurrentDirectory) {
  TempHome home;
  const fs::path old_cwd = fs::current_path();
  // The working directory belongs to the whole process: it is moved into the temporary home so the
  // lock file lands there, and put back before TempHome is destroyed.
  fs::current_path(home.path());
  {
    Result<FileLock> lock = lock_agent_configs(fs::path());
    EXPECT_TRUE(lock.ok());
  }
  fs::current_path(old_cwd);
  EXPECT_TRUE(fs::exists(home.path() / ".velmora" / "agent-config.lock"));
}

TEST(RecoveryNotice, WholeValidUtf8TextOrNothing) {
  struct Case {
    const char* label;
    std::optional<std::string> bytes;  // nullopt: no file
    std::optional<std::string> expected;
  };
  // An empty file gives an empty string, distinct from no notice. The UTF-16 row states its length
  // of 6, since its text contains NUL bytes and would otherwise end after three.
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt},
      {"empty file", std::string(), std::string()},
      {"kept unchanged", std::string("  Restore failed.\r\nSee ~/.codex\n\n"),
       std::string("  Restore failed.\r\nSee ~/.codex\n\n")},
      {"Chinese", std::string("恢复失败"), std::string("恢复失败")},
      {"invalid UTF-8", std::string("bad \xff byte"), std::nullopt},
      {"UTF-16", std::string("\xff\xfeh\0i\0", 6), std::nullopt},
  };
  for (const Case& c : cases) {
    // A new home for each row, so no notice is left over from the row before.
    TempHome home;
    if (c.bytes) {
      fs::create_directories(home.data_dir());
      std::ofstream(home.data_dir() / "recovery-9527.txt", std::ios::binary) << *c.bytes;
    }
    EXPECT_EQ(read_recovery_notice(9527), c.expected) << c.label;
    EXPECT_EQ(read_recovery_notice(9526), std::nullopt) << c.label << ": another port's notice";
  }
}

}  // namespace
}  // namespace velmora::platform
