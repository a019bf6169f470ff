#pragma once
// Takes the user's home directory away for a scope: HOME unset and the real
// user id moved to one without a passwd entry, so neither names a home. The
// effective id stays, so every file stays reachable, and the old ids come back
// at the end. Only root can do this; `active()` tells whether it happened.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::test_support {

class ScopedNoHome {
 public:
  ScopedNoHome() {
    if (const char* home = std::getenv("HOME")) home_ = home;
    ::unsetenv("HOME");
    if (::getuid() != 0 || ::geteuid() != 0) return;
    for (uid_t uid = 54321; uid < 54421; ++uid) {
      if (::getpwuid(uid) != nullptr) continue;
      moved_ = ::setresuid(uid, 0, 0) == 0;
      return;
    }
  }
  ScopedNoHome(const ScopedNoHome&) = delete;
  ScopedNoHome& operator=(const ScopedNoHome&) = delete;
  ~ScopedNoHome() {
    if (moved_) (void)!::setresuid(0, 0, 0);
    if (home_) ::setenv("HOME", home_->c_str(), 1);
  }

  bool active() const { return moved_; }

 private:
  std::optional<std::string> home_;
  bool moved_ = false;
};

}  // namespace velmora::test_support
