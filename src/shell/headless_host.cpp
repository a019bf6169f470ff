/*
 * Waits in one poll loop for exit requests from three sources: a signalfd, an eventfd written by
 * the signal handler and an eventfd written by request_exit. Each wake-up gathers the codes and
 * offers them to the filter in turn; the first one accepted ends run. A signalfd delivers only
 * blocked signals, so block_exit_signals has to come before run.
 */
#include "shell/headless_host.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace velmora::shell {
namespace {

// Threads that libraries start before main (WebKit's JavaScript engine starts
// one when it is loaded) do not block the exit signals, and the kernel may hand
// a signal to one of them: this handler passes it on to the loop instead of
// the default action ending the process. The one process-wide value a signal
// handler needs.
std::atomic<int> g_signal_wake_fd{-1};

void forward_exit_signal(int) {
  // The handler can interrupt a thread between a failed call and its look at errno, and write may
  // change errno, so the old value is put back.
  const int saved = errno;
  const int fd = g_signal_wake_fd.load();
  const std::uint64_t one = 1;
  if (fd >= 0) [[maybe_unused]]
    const ssize_t n = ::write(fd, &one, sizeof one);
  errno = saved;
}

sigset_t exit_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void block_exit_signals() {
  const sigset_t set = exit_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string headless_banner(std::string_view url) {
  return "Velmora is running without a window. Open " + std::string(url) + " (Ctrl-C quits and restores agents).";
}

HeadlessHost::HeadlessHost(std::string url, EventEmitter page_events)
    : url_(std::move(url)), page_events_(std::move(page_events)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void HeadlessHost::emit_event(std::string_view name, const nlohmann::json& payload) {
  if (name == kLifecycleErrorEvent && payload.is_string()) {
    std::fprintf(stderr, "Velmora: %s\n", payload.get<std::string>().c_str());
  }
  try {
    if (page_events_) page_events_(name, payload);
  } catch (...) {
    // The page misses this event; the application goes on.
  }
}

void HeadlessHost::request_exit(int code) {
  {
    std::lock_guard lock(mu_);
    requests_.push_back(code);
  }
  // The code is queued before the wake-up is written, so the woken loop finds it. Several requests
  // may merge into one wake-up without losing a code.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

int HeadlessHost::run(const std::function<bool(int code)>& on_exit_request) {
  const sigset_t set = exit_signal_set();
  platform::Fd signals(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  platform::Fd forwarded(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Published before the handlers are installed, so the first forwarded signal already has a
  // descriptor to write to.
  g_signal_wake_fd.store(forwarded.get());
  struct sigaction action {};
  action.sa_handler = forward_exit_signal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  struct sigaction previous[3];
  const int kinds[3] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) ::sigaction(kinds[i], &action, &previous[i]);
  // Puts back the old handlers on every return, then withdraws the descriptor. Being declared
  // after the descriptors, it is destroyed before they are closed.
  struct Restore {
    const int* kinds;
    struct sigaction* previous;
    ~Restore() {
      for (int i = 0; i < 3; ++i) ::sigaction(kinds[i], &previous[i], nullptr);
      g_signal_wake_fd.store(-1);
    }
  } restore{kinds, previous};

  std::printf("%s\n", headless_banner(url_).c_str());
  std::fflush(stdout);
  for (;;) {
    pollfd watch[3] = {{signals.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {forwarded.get(), POLLIN, 0}};
    if (::poll(watch, 3, -1) < 0) {
      // SA_RESTART does not resume poll, so an interrupted wait is started again here; other
      // errors end the loop with code 1.
      if (errno == EINTR) continue;
      return 1;
    }
    std::deque<int> codes;
    if (watch[0].revents & POLLIN) {
      // The descriptor is non-blocking, so the reads go on until no signal is pending, each adding
      // one request with code 0.
      signalfd_siginfo info;
      while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) codes.push_back(0);
    }
    if (watch[2].revents & POLLIN) {
      std::uint64_t count = 0;
      // A read returns the sum of the writes and resets it: three forwarded signals read as 3 and
      // add three zeros.
      if (::read(forwarded.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
        codes.insert(codes.end(), count, 0);
      }
    }
    if (watch[1].revents & POLLIN) {
      std::uint64_t count;
      // The count is not used, as the codes are in requests_. A request queued between this read
      // and the lock is taken now, and its own write then causes only an empty wake-up.
      [[maybe_unused]] const ssize_t n = ::read(wake_.get(), &count, sizeof count);
      std::lock_guard lock(mu_);
      codes.insert(codes.end(), requests_.begin(), requests_.end());
      requests_.clear();
    }
    // Codes from signals come before those from request_exit. With 0 and then kRestartExitCode, a
    // filter that refuses 0 and accepts the restart makes run return kRestartExitCode.
    for (int code : codes) {
      if (on_exit_request(code)) return code;
    }
  }
}

}  // namespace velmora::shell
