/*
 * Resolves a program name to an executable file, either directly for an absolute path or by trying
 * each search directory in order. The default search path is built by asking the user's shell
 * once, with the process PATH appended as a fallback.
 */
#include "platform/executable_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "common/utf8.h"

namespace velmora::platform {
namespace {

bool is_executable_file(const std::string& path) {
  struct stat info {};
  // The type test matters because directories usually pass X_OK too.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

std::optional<std::string> find_executable_in(std::string_view name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    const std::string path(name);
    if (name.front() != '/' || !is_executable_file(path)) return std::nullopt;
    return utf8_lossy(path);
  }
  std::size_t start = 0;
  // For "/bin:/usr/bin" (13 characters) the segments end at 4 and 13, and `start` moves from 0 to
  // 5 to 14, which ends the loop. An empty path gives one empty segment, which is skipped.
  while (start <= search_path.size()) {
    std::size_t end = search_path.find(':', start);
    if (end == std::string_view::npos) end = search_path.size();
    const std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate.append(name);
    if (is_executable_file(candidate)) return utf8_lossy(candidate);
  }
  return std::nullopt;
}

std::string compute_login_shell_path(std::chrono::milliseconds deadline) {
  std::string shell = env_or_empty("SHELL");
  if (shell.empty() || !is_valid_utf8(shell)) shell = "/bin/sh";
  const std::string process_path = env_or_empty("PATH");
  // The second probe runs only when the first gives no value, so each may use the full deadline.
  std::optional<std::string> login = parse_login_shell_path(shell, "-ilc", deadline);
  if (!login) login = parse_login_shell_path(shell, "-lc", deadline);
  // Login "/a" and process "/b" give "/a:/b", so the login shell's directories win.
  return login.value_or(process_path) + ":" + process_path;
}

const std::string& login_shell_path() {
  // The one process-wide value of this module; static initialisation makes
  // concurrent first callers wait for the single computation.
  static const std::string path = compute_login_shell_path();
  return path;
}

std::optional<std::string> find_executable(std::string_view name) {
  // A path needs no search, so it never waits for the login-shell probe.
  if (name.empty() || name.find('/') != std::string_view::npos) return find_executable_in(name, {});
  return find_executable_in(name, login_shell_path());
}

}  // namespace velmora::platform
