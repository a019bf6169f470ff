#pragma once
// Runs a piece of work in a forked child under a time limit and reports its
// outcome, the processor time it took and the peak of resident memory it added:
// for the readers that must refuse hostile input fast and with bounded memory.
// Processor time, not wall time, so a loaded machine does not fail the bound.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "common/result.h"

namespace velmora::test_support {

// Runs `work` in a forked child and reports how it went: the child is killed
// when it takes longer than `limit`, so a reader that never ends fails here
// rather than hanging the suite.
struct BoundedRun {
  bool finished = false;
  std::string outcome;        // "ok", or the error's message
  double seconds = 0;         // processor time of `work`
  std::uint64_t peak_kb = 0;  // peak resident memory of the child during `work`
};

inline std::uint64_t status_kb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == key) {
      std::uint64_t kb = 0;
      status >> kb;
      return kb;
    }
  }
  return 0;
}

inline BoundedRun run_bounded(const std::function<Status()>& work, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The peak so far restarts from what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::uint64_t base_kb = status_kb("VmRSS:");
    const auto cpu_seconds = [] {
      timespec now{};
      ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
      return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    };
    const double start = cpu_seconds();
    const Status status = work();
    const double seconds = cpu_seconds() - start;
    const std::uint64_t peak_kb = status_kb("VmHWM:");
    const std::string line = std::to_string(seconds) + " " + std::to_string(peak_kb > base_kb ? peak_kb - base_kb : 0) +
                             " " + (status.ok() ? std::string("ok") : status.error().message);
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(fds[0]);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string line;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
  ::close(fds[0]);
  BoundedRun run;
  std::istringstream in(line);
  in >> run.seconds >> run.peak_kb;
  in.get();
  std::getline(in, run.outcome);
  run.finished = !line.empty();
  return run;
}

}  // namespace velmora::test_support
