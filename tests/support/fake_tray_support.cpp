/*
 * Runs a Python script as a child process, collects its output through a pipe and signals it to
 * act out clicks; the destructor ends the child and reaps it.
 */
#include "support/fake_tray_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::test_support {

FakeTrayWatcher::FakeTrayWatcher(const std::string& script) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy dup2 makes as descriptor 1
  // stays open.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("fork");
  }
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::execl("/usr/bin/python3", "python3", "-u", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  fd_ = out[0];
}

FakeTrayWatcher::~FakeTrayWatcher() {
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  ::close(fd_);
}

std::optional<std::string> FakeTrayWatcher::take_line(std::string_view prefix) {
  // A zero timeout means this never waits, so a caller expecting a line has to ask again.
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    char buf[1024];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
  }
  for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, nl + 1);
    // Lines before the match are dropped; later ones, and an unfinished line, stay buffered.
    if (line.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

void FakeTrayWatcher::click_show() {
  ::kill(pid_, SIGUSR1);
}

void FakeTrayWatcher::click_quit() {
  ::kill(pid_, SIGUSR2);
}

}  // namespace velmora::test_support
