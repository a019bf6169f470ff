/*
 * Resolves the per-user data directory from the home directory and creates it on request. Each
 * call works from the environment and the file system, with nothing cached.
 */
#include "platform/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_util.h"

namespace velmora::platform {

namespace fs = std::filesystem;

Result<fs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home);
  }
  // sysconf gives -1 when it has no fixed size to suggest; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return make_error("Cannot locate home directory", ErrorKind::not_found);
}

Result<fs::path> data_directory() {
  ASSIGN_OR_RETURN(fs::path home, home_directory());
  return home / ".velmora";
}

Result<fs::path> ensure_data_directory() {
  ASSIGN_OR_RETURN(fs::path dir, data_directory());
  RETURN_IF_ERROR(create_private_directories(dir, 0700));
  return dir;
}

Status create_private_directories(const fs::path& dir, mode_t mode) {
  // Ends the recursion for a relative path: the parent of "a" is the empty path.
  if (dir.empty()) return ok_status();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return make_error("not a directory: " + dir.string(), ErrorKind::io);
  }
  if (errno != ENOENT) return errno_error("could not inspect " + dir.string(), errno);
  const fs::path parent = dir.parent_path();
  // Ancestors come first, because mkdir creates one level only: for /h/a/b with only /h present,
  // /h/a is made and then /h/a/b. The root is its own parent, hence the second test.
  if (!parent.empty() && parent != dir) RETURN_IF_ERROR(create_private_directories(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Another process or thread may have created the directory since the stat above; that counts
    // as success, and its mode is left alone.
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok_status();
    return errno_error("could not create directory " + dir.string(), errno);
  }
  // mkdir's mode is masked by the umask; the caller asked for exactly `mode`.
  if (::chmod(dir.c_str(), mode) != 0) return errno_error("could not set the mode of " + dir.string(), errno);
  return ok_status();
}

}  // namespace velmora::platform
