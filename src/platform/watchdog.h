#pragma once
// The watchdog flag: a process started with "--velmora-watchdog" as its first
// argument does nothing and exits with status 0. Nothing in Velmora starts a
// process with it.

namespace velmora::platform {

inline constexpr char kWatchdogFlag[] = "--velmora-watchdog";

// True exactly when argv[1] exists and equals kWatchdogFlag byte for byte;
// argv[0] is the program path and later arguments are not looked at.
bool is_watchdog_invocation(int argc, const char* const* argv);

}  // namespace velmora::platform
