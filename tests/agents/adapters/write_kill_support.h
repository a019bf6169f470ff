#pragma once
// Kills at a chosen write step: a child process runs one agent operation and
// SIGKILLs itself right after its Nth write, fsync or rename or unlink, the
// steps by which every file of ours changes. The test executable itself
// provides write, pwrite, pwrite64, fsync, fdatasync, rename, renameat,
// unlink, unlinkat and remove (passing through to the C library), so nothing
// in the code under test knows about it.

#include <functional>
#include <string>

#include "common/result.h"

namespace velmora::test_support {

struct ChildEnd {
  bool killed = false;  // killed at the chosen step; else it ran to its end
  std::string error;    // the operation's failure when it ended by itself
};

// Runs `operation` in a forked child killed right after its `step`th (1-based)
// write, fsync, rename or unlink, and waits for it.
ChildEnd run_killed_after(int step, const std::function<Status()>& operation);

}  // namespace velmora::test_support
