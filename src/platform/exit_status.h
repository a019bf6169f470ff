#pragma once
// How a child process ended, and the usual text for it. Pure; thread-safe.

#include <string>

namespace velmora::platform {

struct ExitStatus {
  bool signalled = false;
  int code = 0;  // the exit code, or the signal number when signalled

  bool success() const { return !signalled && code == 0; }
};

// "exit status: 3", or "signal: 9 (SIGKILL)".
std::string exit_status_text(const ExitStatus& status);

}  // namespace velmora::platform
