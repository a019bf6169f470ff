#include "platform/instance_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "common/utf8.h"
#include "platform/data_dir.h"
#include "platform/file_util.h"

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

// The whole file, or nothing on any failure.
std::optional<std::string> read_whole_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

std::string instance_lock_file_name(std::uint16_t port) {
  return "gateway-" + std::to_string(port) + ".lock";
}

std::string recovery_notice_file_name(std::uint16_t port) {
  return "recovery-" + std::to_string(port) + ".txt";
}

Result<FileLock> try_create_instance_lock(std::uint16_t port, const fs::path& data_dir) {
  RETURN_IF_ERROR(create_private_directories(data_dir, 0700));
  ASSIGN_OR_RETURN(Fd fd, open_lock_file(data_dir / instance_lock_file_name(port)));
  Status locked = lock_exclusive(fd.get(), /*wait=*/false);
  if (!locked.ok()) return Error::with_context(std::string(kInstanceLockBusy), std::move(locked).error());
  return FileLock(std::move(fd));
}

Result<FileLock> acquire_instance_lock(std::uint16_t port, const InstanceLockRetry& retry) {
  ASSIGN_OR_RETURN(fs::path dir, data_directory());
  for (int attempt = 0; attempt < retry.attempts; ++attempt) {
    Result<FileLock> lock = try_create_instance_lock(port, dir);
    if (lock.ok()) return lock;
    std::this_thread::sleep_for(retry.pause);
  }
  return try_create_instance_lock(port, dir);
}

std::optional<std::string> read_recovery_notice(std::uint16_t port) {
  Result<fs::path> dir = data_directory();
  if (!dir.ok()) return std::nullopt;
  std::optional<std::string> text = read_whole_file(*dir / recovery_notice_file_name(port));
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return text;
}

Result<FileLock> lock_agent_configs(const fs::path& home) {
  const fs::path dir = home / ".velmora";
  RETURN_IF_ERROR(create_private_directories(dir, 0700));
  ASSIGN_OR_RETURN(Fd fd, open_lock_file(dir / "agent-config.lock"));
  Status locked = lock_exclusive(fd.get(), /*wait=*/true);
  if (!locked.ok()) return Error::with_context(std::string(kLockAgentConfigs), std::move(locked).error());
  return FileLock(std::move(fd));
}

}  // namespace velmora::platform
