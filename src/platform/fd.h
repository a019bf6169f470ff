#pragma once
// An owned POSIX file descriptor and a full write, shared by the file helpers of
// this folder. Not thread-safe per object; no state beyond the descriptor.

#include <string_view>

namespace velmora::platform {

// Closes the descriptor on every path out of a scope. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes now and reports the close result (which can carry a delayed write error).
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying short writes and EINTR. Returns 0, or the
// errno of the write that failed.
int write_fully(int fd, std::string_view data);

}  // namespace velmora::platform
