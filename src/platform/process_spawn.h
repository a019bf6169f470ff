#pragma once
// Starting a child process from an argument vector (never through a shell) in
// a session and process group of its own, with chosen standard descriptors and
// no other inherited descriptor. Thread-safe; keeps no state.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace velmora::platform {

struct SpawnRequest {
  // argv[0] is the program: a path when it holds "/", else searched through
  // this process's PATH. Must not be empty.
  std::vector<std::string> argv;
  // "NAME=value" entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> environment;
  // Descriptors that become the child's 0, 1 and 2.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// Starts the child with default signal handling and an empty signal mask, in
// a new session (so it leads its own process group and has no controlling
// terminal). Returns its pid; the caller reaps it. Errors: "Cannot start
// process: " followed by the operating system's text (the program missing or
// not executable included), or "Cannot start process: empty argument list".
Result<pid_t> spawn_in_new_session(const SpawnRequest& request);

// This process's environment as "NAME=value" entries with PATH set to `path`
// (added when missing, every earlier PATH entry dropped).
std::vector<std::string> environment_with_path(const std::string& path);

// Collects the exit status of `pid`, a child nobody waits for, on a detached
// thread. Without a thread to spare it stays a zombie until this process
// exits, which is harmless.
void reap_in_background(pid_t pid);

}  // namespace velmora::platform
