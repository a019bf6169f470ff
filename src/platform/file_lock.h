#pragma once
// Exclusive operating-system locks on files that are never read or written.
//
// The lock is a flock(2) lock, which belongs to the open file description, not
// to the process: a second open of the same file in this process cannot take
// it while the first holds it, unlike classic fcntl locks. Descriptors are
// O_CLOEXEC, so a child process started while a lock is held does not keep it.
// The kernel releases the lock when the process ends, however it ends.

#include <filesystem>

#include "common/result.h"
#include "platform/fd.h"

namespace velmora::platform {

// A held lock. Owned by whoever took it; destroying it (closing the file)
// releases the lock. Move-only.
class FileLock {
 public:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// Opens `path` for reading and writing, creating it empty with mode 0600 when
// missing and never truncating it. Errors: the operating system's text.
Result<Fd> open_lock_file(const std::filesystem::path& path);

// Takes an exclusive lock on the whole file. With `wait` it blocks until the
// lock is granted (EINTR is retried); without it a lock held elsewhere fails at
// once (EWOULDBLOCK). Errors: the operating system's text.
Status lock_exclusive(int fd, bool wait);

}  // namespace velmora::platform
