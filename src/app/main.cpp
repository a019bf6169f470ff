// The velmora executable. Handles the watchdog flag before anything else; the
// gateway and the desktop shell are wired in here as they are built.

#include <cstdio>

#include "platform/watchdog.h"

int main(int argc, char** argv) {
  if (velmora::platform::is_watchdog_invocation(argc, argv)) return 0;
  std::fputs("velmora: the gateway server is not built yet; nothing to run.\n", stderr);
  return 1;
}
