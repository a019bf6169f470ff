// The login-shell PATH probe: one short-lived child in its own session, read
// through a non-blocking pipe under a deadline.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.h"
#include "platform/executable_search.h"
#include "platform/fd.h"
#include "platform/process_spawn.h"

namespace velmora::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPathCommand = "printf '\\n__VELMORA_PATH__%s\\n' \"$PATH\"";
constexpr std::chrono::milliseconds kPollInterval{20};
constexpr std::size_t kMaxOutput = 1 << 20;

// Reads what the pipe holds now. False once the writers have all closed it (or
// on a read error).
bool drain(int fd, std::string& out, bool& overflow) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      if (out.size() + static_cast<std::size_t>(n) > kMaxOutput) {
        overflow = true;
      } else {
        out.append(buffer, static_cast<std::size_t>(n));
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// True once `pid` has exited; the child stays a zombie (not reaped), so its
// pid, and with it the process group id, cannot be reused before the group is
// killed.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

std::optional<std::string> path_from_output(std::string_view output) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kLoginPathMarker)) continue;
    if (line.size() == kLoginPathMarker.size()) return std::nullopt;
    return std::string(line.substr(kLoginPathMarker.size()));
  }
  return std::nullopt;
}

// Starts `shell flag command` with stdout on `out_fd` and stdin, stderr on
// /dev/null, in a new session. Returns the pid, or -1.
pid_t spawn_probe(const std::string& shell, const std::string& flag, int out_fd, int null_fd) {
  SpawnRequest request;
  request.argv = {shell, flag, std::string(kPathCommand)};
  request.stdin_fd = null_fd;
  request.stdout_fd = out_fd;
  request.stderr_fd = null_fd;
  Result<pid_t> pid = spawn_in_new_session(request);
  return pid ? *pid : -1;
}

}  // namespace

std::optional<std::string> parse_login_shell_path(const std::string& shell, const std::string& flag,
                                                  std::chrono::milliseconds deadline) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);
  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return std::nullopt;
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::nullopt;

  const Clock::time_point end = Clock::now() + deadline;
  const pid_t pid = spawn_probe(shell, flag, write_end.get(), null_fd.get());
  write_end.close();  // only the child (and its children) hold the write end now
  if (pid < 0) return std::nullopt;

  std::string output;
  bool overflow = false;
  bool pipe_open = true;
  bool exited = false;
  for (;;) {
    if (pipe_open) pipe_open = drain(read_end.get(), output, overflow);
    if (has_exited(pid)) {
      exited = true;
      // What the shell wrote before exiting is in the pipe now; a background
      // job may keep the pipe open, so nothing waits for its end.
      if (pipe_open) drain(read_end.get(), output, overflow);
      break;
    }
    if (Clock::now() >= end) break;
    pollfd watch{read_end.get(), POLLIN, 0};
    const int wait_ms = static_cast<int>(kPollInterval.count());
    if (pipe_open) {
      ::poll(&watch, 1, wait_ms);
    } else {
      ::poll(nullptr, 0, wait_ms);
    }
  }
  kill_group_and_reap(pid);
  if (!exited || overflow || !is_valid_utf8(output)) return std::nullopt;
  return path_from_output(output);
}

}  // namespace velmora::platform
