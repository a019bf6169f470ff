/*
 * Recognises the watchdog flag, checking the count and pointers before reading the text.
 */
#include "platform/watchdog.h"

#include <cstring>

namespace velmora::platform {

bool is_watchdog_invocation(int argc, const char* const* argv) {
  return argc >= 2 && argv != nullptr && argv[1] != nullptr && std::strcmp(argv[1], kWatchdogFlag) == 0;
}

}  // namespace velmora::platform
