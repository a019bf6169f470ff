/*
 * Implements a single-owner descriptor, where -1 means none, and a write loop.
 */
#include "platform/fd.h"

#include <unistd.h>
#include <cerrno>

namespace velmora::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

int Fd::close() {
  int rc = ::close(fd_);
  // Cleared even when close fails, so the destructor cannot close a number that has since been
  // reused.
  fd_ = -1;
  return rc;
}

int write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write leaves the rest for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace velmora::platform
