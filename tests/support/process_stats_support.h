#pragma once
// What the test process itself uses, for tests and benchmarks that bound it.

#include <cstdint>
#include <fstream>
#include <string>

namespace velmora::test_support {

// Resident set size of this process in bytes (VmRSS), 0 when unreadable.
inline std::uint64_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::uint64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

}  // namespace velmora::test_support
