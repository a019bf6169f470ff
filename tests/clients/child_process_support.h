#pragma once
// Runs a program as a child for the real-client tests: an argument vector (no
// shell), its output captured, a hard time limit.

#include <chrono>
#include <string>
#include <vector>

namespace velmora::test_support {

struct ChildRun {
  bool started = false;
  bool timed_out = false;  // killed at the limit
  int exit_code = -1;      // the exit status; -1 when killed by a signal
  std::string out;         // standard output
  std::string err;         // standard error
};

// Starts argv[0] (an absolute path) with `argv` in a process group of its own,
// stdin on /dev/null, and waits up to `limit` for it; past the limit the whole
// group is killed. Blocks the calling thread.
ChildRun run_child(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

}  // namespace velmora::test_support
