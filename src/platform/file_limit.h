#pragma once
// The process's open-file limit. Every open stream holds two descriptors (the
// agent's connection and the upstream's), and many systems start processes with
// a soft limit of 1024, which a few hundred concurrent agent streams exhaust:
// new connections then fail to open while the hard limit allows far more.

#include <cstdint>

namespace velmora::platform {

// Raises the soft RLIMIT_NOFILE to the hard limit (on macOS at most OPEN_MAX,
// which setrlimit accepts there). Returns the soft limit in force afterwards,
// 0 when it could not be read. Never lowers it. Call once at start-up, before
// threads open descriptors.
std::uint64_t raise_open_file_limit();

}  // namespace velmora::platform
