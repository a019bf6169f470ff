/*
 * Spawns a program with both output streams on pipes, reads them in one poll loop until both end,
 * then reaps the child, all against a single deadline. Reading both together keeps a child that
 * fills one pipe from stalling while the parent waits on the other. Reaching the deadline in
 * either phase kills the child's process group. A failure up to and including the spawn returns a
 * result with `started` still false.
 */
#include "clients/child_process_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velmora::test_support {
namespace {

using Clock = std::chrono::steady_clock;

// The -1 makes a second close harmless and marks the stream as ended for the poll loop.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Appends what `fd` has; closes it at its end.
void drain(int& fd, std::string& into) {
  char buffer[8192];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    into.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    // An interrupted or empty read keeps the descriptor for the next poll; another error counts as
    // the end, or the loop would spin on it.
    close_fd(fd);
  }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  ChildRun run;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The duplicates lose close-on-exec and survive into the program, while the original pipe ends
  // close there.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, which is what kill(-pid) relies on.
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const bool spawned = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ) == 0;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  if (!spawned) {
    close_fd(out_fd);
    close_fd(err_fd);
    return run;
  }
  run.started = true;

  const Clock::time_point deadline = Clock::now() + limit;
  while (out_fd >= 0 || err_fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as the limit.
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // poll skips a negative descriptor and reports no events for it, so an ended stream can stay
    // in the array.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (out_fd >= 0 && fds[0].revents != 0) drain(out_fd, run.out);
    if (err_fd >= 0 && fds[1].revents != 0) drain(err_fd, run.err);
  }
  close_fd(out_fd);
  close_fd(err_fd);

  int status = 0;
  if (!run.timed_out) {
    // The output has ended; the child exits within the limit or is killed.
    pid_t waited = 0;
    while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0) {
      if (Clock::now() >= deadline) {
        run.timed_out = true;
        ::kill(-pid, SIGKILL);
        break;
      }
      ::usleep(10'000);
    }
    if (!run.timed_out) {
      if (waited == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
      return run;
    }
  }
  ::waitpid(pid, &status, 0);
  return run;
}

}  // namespace velmora::test_support
