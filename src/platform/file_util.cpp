/*
 * Creates, reads, removes and syncs small files, with owner-only access for the private ones. New
 * content is written to a randomly named neighbour, synced, and only then linked to its final
 * name, so the name never shows a half-written file. System failures come back as errors built
 * from errno, which is why each is read right after the call that set it.
 */
#include "platform/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

#include <openssl/rand.h>

#include "platform/fd.h"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

// Gives 16 hex digits for 8 bytes; the byte 0xa7 becomes "a7". If the random generator fails, the
// process id mixed with a stack address is used instead.
std::string random_suffix() {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Uniqueness only matters against our own concurrent writers; O_EXCL guards the rest.
    uint64_t v = static_cast<uint64_t>(::getpid()) ^ reinterpret_cast<uintptr_t>(&bytes);
    std::memcpy(bytes.data(), &v, sizeof v);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Appends everything left in `fd` to `out`. Returns 0, EFBIG when more than
// `max_bytes` arrived, or the errno of the failing read (EISDIR for a directory).
int read_all(int fd, std::string& out, size_t max_bytes) {
  std::array<char, 4096> buf{};
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf.data(), static_cast<size_t>(n));
    // Checked after appending, so a file of exactly `max_bytes` passes and one byte more fails.
    // Passing npos means no limit in practice.
    if (out.size() > max_bytes) return EFBIG;
  }
}

}  // namespace

// A missing file gets its own kind, so callers can tell it from other failures without reading the
// text.
Error errno_error(std::string what, int err) {
  return Error(std::move(what) + ": " + std::strerror(err), err == ENOENT ? ErrorKind::not_found : ErrorKind::io);
}

// Returns true when this call created the file and false when a regular file was already there,
// whose content and mode are left untouched.
Result<bool> ensure_private_file(const fs::path& path) {
  // O_EXCL makes the check and the creation one step, so of several concurrent callers only one
  // gets true.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.valid()) {
    // The umask can only remove bits from the mode given to open; this sets exactly 0600.
    if (::fchmod(fd.get(), 0600) != 0) return errno_error("could not set the mode of " + path.string(), errno);
    return true;
  }
  if (errno != EEXIST) return errno_error("could not create " + path.string(), errno);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno_error("could not inspect " + path.string(), errno);
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file: " + path.string(), ErrorKind::io);
  return false;
}

// Returns true when `content` is now stored at `path`, false when the name was already taken, in
// which case `content` is discarded.
Result<bool> create_private_file_exclusive(const fs::path& path, std::string_view content) {
  fs::path temp = path;
  temp += ".tmp-" + random_suffix();
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return errno_error("could not create " + temp.string(), errno);
    // Holds the first failure; each later step is skipped once it is set, and the temporary file
    // is then removed in one place.
    Status written;
    if (int err = write_fully(fd.get(), content)) written = errno_error("could not write " + temp.string(), err);
    if (written.ok() && ::fchmod(fd.get(), 0600) != 0)
      written = errno_error("could not set the mode of " + temp.string(), errno);
    // The data must be on disk before the name is linked, or a crash could leave the final name on
    // incomplete content.
    if (written.ok() && ::fsync(fd.get()) != 0) written = errno_error("could not sync " + temp.string(), errno);
    // Closed by hand because the destructor would discard a delayed write error.
    if (written.ok() && fd.close() != 0) written = errno_error("could not write " + temp.string(), errno);
    if (!written.ok()) {
      ::unlink(temp.c_str());
      return std::move(written).error();
    }
  }
  // link() refuses to replace an existing name, so a concurrent creator that won
  // keeps its file and we read that one instead.
  int rc = ::link(temp.c_str(), path.c_str());
  // Saved because the unlink below may overwrite errno.
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return errno_error("could not create " + path.string(), err);
  }
  // Syncing the file does not cover its directory entry, so the directory is synced too. A bare
  // file name has an empty parent, which stands for the current directory.
  RETURN_IF_ERROR(sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path()));
  return true;
}

Result<std::string> read_private_file(const fs::path& path, size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return errno_error("could not open " + path.string(), errno);
  struct stat st {};
  // Inspects the opened descriptor rather than the path, so the checks and the read concern the
  // same file even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return errno_error("could not inspect " + path.string(), errno);
  if (!S_ISREG(st.st_mode)) return make_error("not a regular file: " + path.string(), ErrorKind::io);
  // Mode 0644 has group and other bits (0644 & 077 = 044) and is tightened to 0600; 0400 has none
  // and stays as it is.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) {
    return errno_error("could not set the mode of " + path.string(), errno);
  }
  std::string out;
  if (int err = read_all(fd.get(), out, max_bytes)) {
    if (err == EFBIG) return make_error("file is too large: " + path.string(), ErrorKind::io);
    return errno_error("could not read " + path.string(), err);
  }
  return out;
}

// A missing file gives an empty optional, while an existing empty file gives an empty string.
Result<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(std::strerror(errno), ErrorKind::io);
  }
  std::string out;
  if (int err = read_all(fd.get(), out, std::string::npos)) return Error(std::strerror(err), ErrorKind::io);
  return std::optional<std::string>(std::move(out));
}

bool path_exists(const fs::path& path) {
  struct stat st {};
  // Follows symbolic links, so a dangling link counts as absent; so does a path that cannot be
  // inspected for other reasons.
  return ::stat(path.c_str(), &st) == 0;
}

Status remove_file_if_exists(const fs::path& path) {
  // A file already gone counts as removed, so repeating the call is harmless.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(std::strerror(errno), ErrorKind::io);
  return ok_status();
}

// Makes names created or renamed in `dir` survive a crash; O_DIRECTORY makes the open fail for
// anything else.
Status sync_directory(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno_error("could not open " + dir.string(), errno);
  if (::fsync(fd.get()) != 0) return errno_error("could not sync " + dir.string(), errno);
  return ok_status();
}

}  // namespace velmora::platform
