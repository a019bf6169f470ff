#include "platform/atomic_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/fd.h"
#include "platform/file_util.h"

namespace velmora::platform {

namespace fs = std::filesystem;

Error os_error(int err) {
  return Error(std::strerror(err), err == ENOENT ? ErrorKind::not_found : ErrorKind::io);
}

namespace {

int injected(const ReplaceOptions& options, ReplaceStep step) {
  return options.fault ? options.fault(step) : 0;
}

// The mode the new file should end with; nullopt leaves the creation mode.
Result<std::optional<mode_t>> final_mode(const fs::path& target, const ReplaceOptions& options) {
  if (options.mode) return std::optional<mode_t>(*options.mode);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return std::optional<mode_t>(st.st_mode & 07777);
  if (errno == ENOENT) return std::optional<mode_t>();
  return os_error(errno);
}

Status write_and_rename(int fd, const fs::path& target, const fs::path& temp, std::string_view contents,
                        std::optional<mode_t> mode, const ReplaceOptions& options) {
  if (int err = injected(options, ReplaceStep::write)) return os_error(err);
  if (int err = write_fully(fd, contents)) return os_error(err);
  if (mode && ::fchmod(fd, *mode) != 0) return os_error(errno);
  if (int err = injected(options, ReplaceStep::sync)) return os_error(err);
  if (::fsync(fd) != 0) return os_error(errno);
  if (int err = injected(options, ReplaceStep::rename)) return os_error(err);
  if (::rename(temp.c_str(), target.c_str()) != 0) return os_error(errno);
  return ok_status();
}

}  // namespace

Status replace_file_via_temp(const fs::path& target, const fs::path& temp, std::string_view contents,
                             const ReplaceOptions& options) {
  ASSIGN_OR_RETURN(std::optional<mode_t> mode, final_mode(target, options));
  if (int err = injected(options, ReplaceStep::create)) return os_error(err);
  // Private while it is being filled when the end mode is known; a new file
  // takes the umask's default like any file the user's tools create.
  const mode_t create_mode = mode ? 0600 : 0666;
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode));
  if (!fd.valid()) return os_error(errno);
  Status done = write_and_rename(fd.get(), target, temp, contents, mode, options);
  if (!done.ok()) {
    fd.close();
    ::unlink(temp.c_str());
    return done;
  }
  fd.close();
  // Makes the new name durable; the replace itself has already happened.
  const fs::path dir = target.parent_path();
  (void)sync_directory(dir.empty() ? fs::path(".") : dir);
  return ok_status();
}

}  // namespace velmora::platform
