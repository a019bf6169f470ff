/*
 * Checks that is_watchdog_invocation accepts only the exact flag as argv[1]; what follows it does
 * not matter, and the flag as argv[0] or argv[2] does not count.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/watchdog.h"

namespace velmora::platform {
namespace {

TEST(Watchdog, OnlyTheExactFlagInFirstPosition) {
  struct Case {
    std::vector<const char*> argv;
    bool expected;
  };
  const Case cases[] = {
      {{"/usr/bin/velmora", "--velmora-watchdog"}, true},
      {{"/usr/bin/velmora", "--velmora-watchdog", "anything", "else"}, true},
      {{"velmora"}, false},
      {{}, false},
      {{"/usr/bin/velmora", "--other", "--velmora-watchdog"}, false},
      {{"/usr/bin/velmora", "--VELMORA-WATCHDOG"}, false},
      {{"/usr/bin/velmora", "--velmora-watchdog=1"}, false},
      {{"/usr/bin/velmora", "--velmora-watchdo"}, false},
      {{"/usr/bin/velmora", " --velmora-watchdog"}, false},
      {{"/usr/bin/velmora", ""}, false},
      {{"--velmora-watchdog"}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = c.argv;
    const int argc = static_cast<int>(argv.size());
    // Added after argc is taken, as in main, where argv[argc] is a null pointer that argc does not
    // count.
    argv.push_back(nullptr);
    EXPECT_EQ(is_watchdog_invocation(argc, argv.data()), c.expected)
        << (argc > 1 ? argv[1] : "(no argument)") << " with " << argc << " entries";
  }
}

}  // namespace
}  // namespace velmora::platform
