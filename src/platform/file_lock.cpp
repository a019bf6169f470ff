/*
 * Opens lock files and takes flock locks on them, reporting failures as system error text.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <cerrno>

#include "platform/atomic_replace.h"

namespace velmora::platform {

Result<Fd> open_lock_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return os_error(errno);
  return fd;
}

Status lock_exclusive(int fd, bool wait) {
  const int op = wait ? LOCK_EX : LOCK_EX | LOCK_NB;
  for (;;) {
    if (::flock(fd, op) == 0) return ok_status();
    // Only an interrupted call is repeated; a lock held elsewhere without `wait` returns here.
    if (errno != EINTR) return os_error(errno);
  }
}

}  // namespace velmora::platform
