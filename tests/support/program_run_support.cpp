/*
 * Builds a child program's environment strings and waits for expected text on an open descriptor.
 * The two functions share no state; the text gathered while waiting belongs to the caller.
 */
#include "support/program_run_support.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

extern char** environ;

namespace velmora::test_support {

std::vector<std::string> environment_with_home(const std::filesystem::path& home,
                                               std::initializer_list<std::string_view> dropped) {
  // The check for '=' keeps longer names apart: dropping "DISPLAY" leaves "DISPLAY_X=1" in.
  auto names = [](std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (names(entry, "HOME")) continue;
    if (std::any_of(dropped.begin(), dropped.end(), [&](std::string_view name) { return names(entry, name); })) {
      continue;
    }
    env.emplace_back(entry);
  }
  env.push_back("HOME=" + home.string());
  return env;
}

bool read_until(int fd, std::string& seen, std::string_view text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Searching all of `seen` before waiting finds text an earlier call already read, and text split
  // across two reads.
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd, POLLIN, 0};
    // A timeout or an interrupted poll loops back to recompute the time left, so `limit` bounds
    // the whole call.
    if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace velmora::test_support
