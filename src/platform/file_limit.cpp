/*
 * Raises the soft descriptor limit as far as the process may without extra privileges.
 */
#include "platform/file_limit.h"

#include <sys/resource.h>

#include <climits>

namespace velmora::platform {

std::uint64_t raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max;
#ifdef __APPLE__
  if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  // Soft 4096 with wanted 1024 stays 4096, so the limit is not lowered.
  if (limit.rlim_cur == RLIM_INFINITY || wanted <= limit.rlim_cur) return limit.rlim_cur;
  rlimit raised{wanted, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return limit.rlim_cur;
  return wanted;
}

}  // namespace velmora::platform
