#pragma once
// The fake tray host (tests/platform/fake_sni_watcher.py, a
// StatusNotifierWatcher on the session bus) as a child process: the lines it
// prints about what registered with it, and clicks on the menu's entries.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace velmora::test_support {

class FakeTrayWatcher {
 public:
  // Starts `python3 -u script`; throws when it cannot.
  explicit FakeTrayWatcher(const std::string& script);
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;
  ~FakeTrayWatcher();

  // Reads what the watcher has printed so far without waiting, and returns the
  // first whole line starting with `prefix`; lines before it are dropped. Call
  // it in the test's own wait loop (one that pumps GTK, or one that sleeps).
  std::optional<std::string> take_line(std::string_view prefix);

  // Clicks "Open Velmora" (SIGUSR1) or "Quit Velmora (restore agents)" (SIGUSR2).
  void click_show();
  void click_quit();

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace velmora::test_support
