// posix_spawn keeps the child's start free of the fork-in-a-threaded-process
// hazards and reports a failed exec back to the caller (glibc waits for it).

#include "platform/process_spawn.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

extern char** environ;

namespace velmora::platform {
namespace {

// The result points into `texts`, which must outlive it and stay unchanged while it is in use. The
// closing nullptr marks the end of the list for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Takes the code as an argument because the posix_spawn family returns its error number and does
// not report it through errno.
Error spawn_error(int err) {
  return Error(std::string("Cannot start process: ") + std::strerror(err), ErrorKind::io);
}

}  // namespace

Result<pid_t> spawn_in_new_session(const SpawnRequest& request) {
  if (request.argv.empty()) return Error("Cannot start process: empty argument list", ErrorKind::invalid_argument);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (const int err = posix_spawn_file_actions_init(&actions); err != 0) return spawn_error(err);
  if (const int err = posix_spawnattr_init(&attr); err != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return spawn_error(err);
  }
  sigset_t no_signals;
  sigset_t default_signals;
  sigemptyset(&no_signals);
  sigfillset(&default_signals);
  // From here each step runs only while `err` is 0, so the first failure is the one reported and
  // both objects are destroyed on a single path. dup2 leaves close-on-exec off on the new
  // descriptor, which lets callers open theirs with O_CLOEXEC.
  int err = posix_spawn_file_actions_adddup2(&actions, request.stdin_fd, STDIN_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, STDOUT_FILENO);
  if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, STDERR_FILENO);
  // File actions run in the order added: closing from 3 up has to follow the three duplications,
  // or their sources would already be gone.
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  if (err == 0) {
    // The signal mask and the default set below take effect only because their flags are named
    // here.
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (err == 0) err = posix_spawnattr_setsigmask(&attr, &no_signals);
  if (err == 0) err = posix_spawnattr_setsigdefault(&attr, &default_signals);
  pid_t pid = -1;
  if (err == 0) {
    std::vector<std::string> argv = request.argv;
    std::vector<char*> argv_ptrs = pointers(argv);
    // Declared outside the `if` so that the strings and pointers behind `envp` are still alive at
    // the spawn call.
    std::vector<std::string> env;
    std::vector<char*> env_ptrs;
    char** envp = environ;
    if (request.environment) {
      env = *request.environment;
      env_ptrs = pointers(env);
      envp = env_ptrs.data();
    }
    err = posix_spawnp(&pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), envp);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return spawn_error(err);
  return pid;
}

std::vector<std::string> environment_with_path(const std::string& path) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The "=" is part of the match, so a variable such as PATHEXT is kept.
    if (text.starts_with("PATH=")) continue;
    out.emplace_back(text);
  }
  out.push_back("PATH=" + path);
  return out;
}

void reap_in_background(pid_t pid) {
  try {
    // The pid is captured by value because the detached thread outlives this call. std::thread
    // throws system_error when no thread can be started, which is swallowed below.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();
  } catch (const std::system_error&) {}
}

}  // namespace velmora::platform
