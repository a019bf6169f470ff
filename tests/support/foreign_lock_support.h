#pragma once
// Something held by another process, as another program (or another copy of
// Velmora) holds the agent-configuration lock or Vorrik a transaction: a
// forked child takes it and keeps it until released, then exits, which lets
// it go. With ForeignFileLock the child only makes async-signal-safe calls,
// so forking a threaded test is safe.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velmora::test_support {

class ForeignHold {
 public:
  // `take` runs in the child and says whether it holds what it took.
  template <class Take>
  explicit ForeignHold(Take take) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(release) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const char held = take() ? 'y' : 'n';
      (void)!::write(ready[1], &held, 1);
      char byte;
      (void)!::read(release[0], &byte, 1);  // returns when the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char held = 'n';
    if (pid_ > 0 && ::read(ready[0], &held, 1) == 1) held_ = held == 'y';
    ::close(ready[0]);
    release_ = release[1];
  }
  ForeignHold(const ForeignHold&) = delete;
  ForeignHold& operator=(const ForeignHold&) = delete;
  ~ForeignHold() { release(); }

  bool held() const { return held_; }

  // Ends the child, which lets go of what it holds; waits for it.
  void release() {
    if (release_ < 0) return;
    ::close(release_);
    release_ = -1;
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

// Takes an exclusive flock on `path` (created when missing) and keeps it.
struct FlockTaker {
  std::string path;
  bool operator()() const {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
  }
};

// An exclusive flock on `file` (and its directory created), held by a child.
class ForeignFileLock : public ForeignHold {
 public:
  explicit ForeignFileLock(const std::filesystem::path& file)
      : ForeignHold((std::filesystem::create_directories(file.parent_path()), FlockTaker{file.string()})),
        file_(file) {}

  // True while the lock is still held elsewhere: a fresh open of the file
  // cannot take it.
  bool still_held() const {
    const int fd = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);  // lets it go again when it was taken
    return !taken;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace velmora::test_support
