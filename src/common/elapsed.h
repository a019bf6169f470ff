#pragma once
// Durations as the records write them: whole milliseconds of the monotonic
// clock.

#include <chrono>
#include <cstdint>

namespace velmora {

// Milliseconds from `start` to now on the steady clock, truncated; 0 when
// `start` lies ahead.
inline std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace velmora
