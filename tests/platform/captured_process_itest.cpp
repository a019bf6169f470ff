// Children run through run_captured: scripts that print, fail, die, hang on to
// their output or flood it, all awaited on one single-threaded io_context.

#include "platform/captured_process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/process_spawn.h"
#include "support/run_async_support.h"
#include "support/temp_home_support.h"

namespace velmora::platform {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture that writes shell scripts into a temporary home and runs them to completion through
// run_captured. A test builds a script, wraps its path and arguments in a request, and passes that
// to run.
class CapturedProcess : public ::testing::Test {
 protected:
  // A /bin/sh script under the temporary home, mode 0755.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = home_.path() / name;
    // The temporary stream is closed at the end of this statement. That matters because executing
    // a file still open for writing can fail with ETXTBSY.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
    return path.string();
  }

  Result<CapturedOutput> run(CaptureRequest request) {
    return velmora::test_support::run_async(run_captured(std::move(request)));
  }

  // The default limit of 20 s only bounds a child that hangs; the test of the limit itself passes
  // a much shorter one.
  CaptureRequest request(std::vector<std::string> argv, std::chrono::milliseconds limit = 20s) {
    CaptureRequest r;
    r.argv = std::move(argv);
    r.time_limit = limit;
    return r;
  }

  velmora::test_support::TempHome home_;
};

// Signal 0 delivers nothing and only asks whether the pid exists. A zombie still exists, so
// success is not enough and the state has to be read from /proc.
bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for a parent that is not ours to be.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The command name stands in parentheses and may itself contain ')' or spaces, so the last ')'
  // marks where the plain fields begin. In "12 (sh) Z 1" it is at index 6 and the state letter at
  // index 8.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST_F(CapturedProcess, OutcomesOfOrdinaryChildren) {
  struct Case {
    const char* label;
    std::string body;
    ExitStatus status;
    std::string out;
    std::string err;
  };
  // In the signal rows $$ is the script's own shell, so the child itself dies. In the stdin row
  // cat meets end of file at once, and "read 0" reports its exit status.
  const std::vector<Case> cases{
      {"answer on stdout", "printf 'OK\\n'\n", {false, 0}, "OK\n", ""},
      {"exit 3 with stderr", "echo partial; echo 'bad key' >&2; exit 3\n", {false, 3}, "partial\n", "bad key\n"},
      {"killed by a signal", "echo dying >&2; kill -9 $$\n", {true, SIGKILL}, "", "dying\n"},
      {"terminated", "kill -TERM $$\n", {true, SIGTERM}, "", ""},
      {"stdin is the null device", "cat; echo \"read $?\"\n", {false, 0}, "read 0\n", ""},
      {"invalid UTF-8 kept as bytes", "printf '\\377\\376'\n", {false, 0}, "\xff\xfe", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row overwrites the same script, which works because the previous run has already
    // finished.
    Result<CapturedOutput> out = run(request({script("child.sh", c.body)}));
    ASSERT_TRUE(out.ok()) << out.error().message;
    EXPECT_EQ(out->status.signalled, c.status.signalled);
    EXPECT_EQ(out->status.code, c.status.code);
    EXPECT_EQ(out->out, c.out);
    EXPECT_EQ(out->err, c.err);
  }
}

TEST_F(CapturedProcess, ExitStatusTexts) {
  // The first field tells how to read the second: {false, 3} is exit code 3, while {true, 9} is
  // signal 9.
  EXPECT_EQ(exit_status_text({false, 0}), "exit status: 0");
  EXPECT_EQ(exit_status_text({false, 3}), "exit status: 3");
  EXPECT_EQ(exit_status_text({true, 9}), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text({true, 11}), "signal: 11 (SIGSEGV)");
  EXPECT_EQ(exit_status_text({true, 15}), "signal: 15 (SIGTERM)");
}

TEST_F(CapturedProcess, ArgumentsReachTheChildUnchangedWithTheGivenEnvironment) {
  // Brackets around each argument make an empty one visible as [] and would expose one that had
  // been split at its space.
  const std::string child = script("args.sh",
                                   "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n"
                                   "printf '|%s|%s' \"$PATH\" \"$VELMORA_PROBE\"\n");
  CaptureRequest r = request({child, "a b", "it's", "$(touch pwned)", "", "{prompt}"});
  // The script needs only shell built-ins, so it still works with a PATH that leads nowhere.
  r.environment = std::vector<std::string>{"PATH=/nowhere", "VELMORA_PROBE=seen"};
  Result<CapturedOutput> out = run(r);
  ASSERT_TRUE(out.ok()) << out.error().message;
  // The $(...) and {prompt} arguments come back as literal text, so nothing on the way expanded
  // them.
  EXPECT_EQ(out->out, "[a b][it's][$(touch pwned)][][{prompt}]|/nowhere|seen");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

TEST_F(CapturedProcess, ChildLeadsItsOwnGroupAndInheritsNoOtherDescriptor) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  ASSERT_GE(leaked, 0);
  // $$ stays the pid of the script's shell, so both the stat line and the descriptor check
  // describe the child itself.
  const std::string child = script("group.sh",
                                   "read -r stat < /proc/$$/stat; echo \"$stat\"\n"
                                   "if [ -e /proc/$$/fd/" +
                                       std::to_string(leaked) + " ]; then echo leaked; fi\n");
  Result<CapturedOutput> out = run(request({child}));
  ::close(leaked);
  ASSERT_TRUE(out.ok()) << out.error().message;
  EXPECT_EQ(out->out.find("leaked"), std::string::npos) << out->out;
  const std::string pid = out->out.substr(0, out->out.find(' '));
  // As in process_gone, the fields are read from after the last ')'. A line such as "77 (group.sh)
  // S 12 77" yields state S, parent 12 and group 77, and a group equal to the pid means the child
  // leads it.
  const std::size_t close = out->out.rfind(')');
  ASSERT_NE(close, std::string::npos);
  std::istringstream fields(out->out.substr(close + 2));
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, pid);
}

TEST_F(CapturedProcess, TenMebibytesOnEachStreamKeepFourAndDrainTheRest) {
  // Two writers send 10 MiB each at the same time. If either pipe were left unread once the kept
  // part was full, its writer would block and the script's wait would not return.
  const std::string child = script("flood.sh",
                                   "head -c 10485760 /dev/zero | tr '\\0' a &\n"
                                   "head -c 10485760 /dev/zero | tr '\\0' b >&2\n"
                                   "wait\n");
  const auto start = Clock::now();
  Result<CapturedOutput> out = run(request({child}));
  ASSERT_TRUE(out.ok()) << out.error().message;
  // A wait without operands returns 0, so success means that the script reached its end and was
  // not killed.
  EXPECT_TRUE(out->status.success());
  // 4 << 20 is 4194304 bytes, the part of each stream that is kept; the rest is read and dropped.
  EXPECT_EQ(out->out.size(), std::size_t{4} << 20);
  EXPECT_EQ(out->err.size(), std::size_t{4} << 20);
  // Finding only the one letter in each result shows that the streams were not mixed.
  EXPECT_EQ(out->out.find_first_not_of('a'), std::string::npos);
  EXPECT_EQ(out->err.find_first_not_of('b'), std::string::npos);
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST_F(CapturedProcess, ChildHoldingStdoutPastTheLimitIsKilledWithItsGroup) {
  // The child leaves a grandchild holding stdout and exits; another case stays
  // alive itself. Either way the limit kills the whole group.
  struct Case {
    const char* label;
    std::string body;
  };
  // The script writes the pid of its background sleep here, because the test has no other way to
  // learn it.
  const fs::path pid_file = home_.path() / "grandchild.pid";
  const std::vector<Case> cases{
      {"grandchild keeps the pipe", "sleep 30 &\necho $! > '" + pid_file.string() + "'\necho started\nexit 0\n"},
      {"child never ends", "sleep 30 &\necho $! > '" + pid_file.string() + "'\nwait\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Without this, the second row could read the pid left by the first.
    fs::remove(pid_file);
    const auto start = Clock::now();
    Result<CapturedOutput> out = run(request({script("hold.sh", c.body)}, 300ms));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().kind, ErrorKind::timeout);
    EXPECT_EQ(out.error().message, "Process timed out");
    // In the first row the child exits at once, so this lower bound shows that the run goes on
    // while the grandchild holds the pipe.
    EXPECT_GE(took, 300ms);
    // Well under the 30 s sleep, so the run cannot have ended by waiting for the grandchild.
    EXPECT_LT(took, 5s);
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    // A pid of 0 must stop the test here, since kill with 0 addresses the caller's own process
    // group.
    ASSERT_GT(grandchild, 0);
    // The death of a killed process may show a little later, so it is polled for up to 2 s.
    const auto end = Clock::now() + 2s;
    while (!process_gone(grandchild) && Clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(process_gone(grandchild));
  }
}

// The strings are taken by value because the coroutine outlives the call that creates it. The
// counter is a reference and must live until io.run() returns.
asio::awaitable<void> run_one(std::string child, std::string marker, int& finished) {
  CaptureRequest r;
  r.argv = {std::move(child), std::move(marker)};
  Result<CapturedOutput> out = co_await run_captured(std::move(r));
  // No lock is needed: both coroutines resume on the one thread inside io.run().
  if (out.ok() && out->out == "done\n") ++finished;
}

asio::awaitable<void> fire_a_timer(fs::path marker) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  co_await timer.async_wait(asio::use_awaitable);
  // Creates an empty file. With parentheses this would declare a variable called marker instead.
  std::ofstream{marker};
}

TEST_F(CapturedProcess, RunsWaitSideBySideWithoutHoldingTheThread) {
  // Two children and a timer on one thread. Each child leaves its mark and
  // finishes only once it sees the other's mark and the timer's, which the
  // timer's coroutine leaves when it fires: a wait that held the thread, or
  // children run one after the other, would leave a child alone until it gives
  // up (after about 30 s) and says so.
  asio::io_context io;
  // Each child creates the mark named by its argument, next to the script, then looks for all
  // three marks up to 600 times with 0.05 s between, about 30 s in all.
  const std::string child = script("meet.sh",
                                   "dir=$(dirname \"$0\")\n"
                                   ": > \"$dir/$1\"\n"
                                   "i=0\n"
                                   "while [ $i -lt 600 ]; do\n"
                                   "  if [ -e \"$dir/a\" ] && [ -e \"$dir/b\" ] && [ -e \"$dir/timer\" ]; then\n"
                                   "    echo done; exit 0\n"
                                   "  fi\n"
                                   "  sleep 0.05; i=$((i + 1))\n"
                                   "done\n"
                                   "echo alone\n");
  int finished = 0;
  asio::co_spawn(io, run_one(child, "a", finished), asio::detached);
  asio::co_spawn(io, run_one(child, "b", finished), asio::detached);
  asio::co_spawn(io, fire_a_timer(home_.path() / "timer"), asio::detached);
  // Returns once both runs and the timer are finished, so the counter is final afterwards.
  io.run();
  EXPECT_EQ(finished, 2);
}

TEST_F(CapturedProcess, MissingProgramIsAnError) {
  Result<CapturedOutput> out = run(request({(home_.path() / "no-such-agent").string()}));
  ASSERT_FALSE(out.ok());
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's reason open.
  EXPECT_EQ(out.error().message.rfind("Cannot start process: ", 0), 0u) << out.error().message;
}

}  // namespace
}  // namespace velmora::platform
