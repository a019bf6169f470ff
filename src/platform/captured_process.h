#pragma once
// A child process whose output is collected, awaited by a coroutine without
// blocking its thread: started from an argument vector (never a shell) in a
// session and process group of its own, standard input on /dev/null, standard
// output and error on pipes read as data arrives, no other inherited
// descriptor. The run ends when the child has exited and both pipes are
// closed; at the time limit the whole process group is killed instead (so a
// grandchild holding a pipe open cannot stall the wait) and the child reaped.
//
// Include only where a coroutine runs a child this way: it names Asio.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "platform/exit_status.h"

namespace velmora::platform {

struct CaptureRequest {
  // argv[0] is the program's path. Must not be empty.
  std::vector<std::string> argv;
  // "NAME=value" entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> environment;
  // From the start until the child has exited and both pipes are closed.
  std::chrono::milliseconds time_limit{60000};
  // Bytes kept of each stream; what follows is read and dropped.
  std::size_t output_limit = std::size_t{4} << 20;
};

struct CapturedOutput {
  ExitStatus status;
  std::string out;  // at most output_limit bytes each
  std::string err;
};

// Runs the child on the calling coroutine's executor (any executor; the
// run's own handlers are serialised on a strand of it). Errors: the spawn's
// ("Cannot start process: ..."), a pipe's, and kind timeout ("Process timed
// out") once the time limit has passed, after the group was killed and the
// child reaped. Destroyed unfinished (its executor shut down), the run kills
// the group and reaps the child on the spot.
boost::asio::awaitable<Result<CapturedOutput>> run_captured(CaptureRequest request);

}  // namespace velmora::platform
