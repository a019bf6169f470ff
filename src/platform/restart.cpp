/*
 * Resolves a program name to an executable file and replaces the running process image with a
 * given one. The one-argument resolve_started_executable fetches PATH and the working directory
 * and passes them to the three-argument form, which reads neither itself. exec_restart marks the
 * descriptors before it execs, so if the exec fails the process runs on with them still marked.
 */
#include "platform/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velmora::platform {
namespace {

// The regular-file test matters because directories usually pass X_OK as well. stat follows
// symbolic links, so a link to a program is accepted.
bool is_executable_file(const std::filesystem::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> resolve_started_executable(std::string_view argv0, std::string_view search_path,
                                                                const std::filesystem::path& cwd) {
  if (argv0.empty()) return std::nullopt;
  if (argv0.find('/') != std::string_view::npos) {
    std::filesystem::path path(argv0);
    if (path.is_relative()) path = cwd / path;
    // Purely textual: "./bin/app" under "/srv" becomes "/srv/bin/app", and symbolic links stay in
    // the path, so a link that is later pointed at a new file leads to that file.
    path = path.lexically_normal();
    if (!is_executable_file(path)) return std::nullopt;
    return path;
  }
  std::string_view rest = search_path;
  for (;;) {
    const std::size_t colon = rest.find(':');
    // On the last entry `colon` is npos and substr takes all that is left. "/usr/bin::/opt" yields
    // "/usr/bin", an empty entry and "/opt"; a trailing colon yields a final empty entry.
    const std::string_view entry = rest.substr(0, colon);
    std::filesystem::path folder = entry.empty() ? cwd : std::filesystem::path(entry);
    if (folder.is_relative()) folder = cwd / folder;
    const std::filesystem::path candidate = (folder / argv0).lexically_normal();
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_started_executable(std::string_view argv0) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  const char* path = std::getenv("PATH");
  return resolve_started_executable(argv0, path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", cwd);
}

void mark_descriptors_cloexec() {
#ifdef SYS_close_range
  // With this flag the call marks the descriptors and leaves them open. Any failure, such as a
  // kernel that lacks the call or the flag, goes on to the directory walk.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
  // Older kernels: each open descriptor by name.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the standard descriptors, and the descriptor of
    // this listing, which closedir closes anyway.
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

Status exec_restart(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // execv takes non-const pointers but does not write through them. They point into `args`, which
  // lives until the exec.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  mark_descriptors_cloexec();
  ::execv(executable.c_str(), argv.data());
  // Reached only when execv has failed, since a successful exec does not return.
  return make_error("Could not restart " + executable.string() + ": " + std::strerror(errno));
}

}  // namespace velmora::platform
