/*
 * Defines file-changing C library calls under their own names, so calls made by the code under
 * test land here, reach the real function and are counted when they succeed. run_killed_after arms
 * the counter in a forked child, and the call that brings it to zero ends that child. The parent
 * never arms its own copy, so its calls only pass through. It collects the child's error text from
 * a pipe, then turns the wait status into a ChildEnd.
 */
#include "write_kill_support.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// Armed in the child only: steps left before the kill (0: disarmed).
int steps_left = 0;

// With steps_left at 3, two calls leave 2 and then 1, and the third reaches 0 and raises SIGKILL.
// That signal cannot be caught, so no destructor or exit handler cleans up after the step.
void count_step() {
  if (steps_left > 0 && --steps_left == 0) ::raise(SIGKILL);
}

// RTLD_NEXT searches past this executable. An ordinary lookup would find the wrapper itself and
// recurse without end.
template <class F>
F next_symbol(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static auto real = next_symbol<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  // A failed call changed nothing on disk, so it is not a step.
  if (result == 0) count_step();
  return result;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto real = next_symbol<int (*)(int, const char*, int, const char*)>("renameat");
  const int result = real(from_dir, from, to_dir, to);
  if (result == 0) count_step();
  return result;
}

int unlink(const char* path) {
  static auto real = next_symbol<int (*)(const char*)>("unlink");
  const int result = real(path);
  if (result == 0) count_step();
  return result;
}

int unlinkat(int dir, const char* path, int flags) {
  static auto real = next_symbol<int (*)(int, const char*, int)>("unlinkat");
  const int result = real(dir, path, flags);
  if (result == 0) count_step();
  return result;
}

int remove(const char* path) {
  static auto real = next_symbol<int (*)(const char*)>("remove");
  const int result = real(path);
  if (result == 0) count_step();
  return result;
}

ssize_t write(int fd, const void* data, size_t size) {
  static auto real = next_symbol<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t result = real(fd, data, size);
  // A short write also counts, so a caller that loops over the remainder can be killed between two
  // parts of one file.
  if (result >= 0) count_step();
  return result;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static auto real = next_symbol<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  const ssize_t result = real(fd, data, size, offset);
  if (result >= 0) count_step();
  return result;
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  static auto real = next_symbol<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  const ssize_t result = real(fd, data, size, offset);
  if (result >= 0) count_step();
  return result;
}

int fsync(int fd) {
  static auto real = next_symbol<int (*)(int)>("fsync");
  const int result = real(fd);
  if (result == 0) count_step();
  return result;
}

int fdatasync(int fd) {
  static auto real = next_symbol<int (*)(int)>("fdatasync");
  const int result = real(fd);
  if (result == 0) count_step();
  return result;
}

}  // extern "C"

namespace velmora::test_support {

ChildEnd run_killed_after(int step, const std::function<Status()>& operation) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {false, "pipe failed"};
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == -1) return {false, "fork failed"};
  if (child == 0) {
    ::close(pipe_fds[0]);
    steps_left = step;
    Status status = operation();
    // Disarmed before the error is reported, since the write to the pipe below goes through the
    // counting wrapper too.
    steps_left = 0;
    const std::string error = status.ok() ? std::string() : status.error().full_message();
    if (!error.empty()) (void)!::write(pipe_fds[1], error.data(), error.size());
    ::_exit(status.ok() ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  // Reading to end of file comes before waitpid: a child with a long message could otherwise block
  // on a full pipe while the parent waits for it.
  std::string error;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) error.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) == -1 && errno == EINTR) {}
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return {true, {}};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {false, {}};
  return {false, error.empty() ? "child ended with status " + std::to_string(status) : error};
}

}  // namespace velmora::test_support
