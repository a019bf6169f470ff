/*
 * Takes exclusive locks on files, one per gateway port in the data directory and one for the agent
 * configurations under a home folder, and reads a port's recovery notice. Each lock function
 * creates the private folder, opens the lock file, locks the descriptor and moves it into the
 * returned FileLock. They differ in what they do when the lock is held: fail, retry with pauses,
 * wait, or return an empty result.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/utf8.h"
#include "platform/data_dir.h"
#include "platform/file_util.h"

namespace velmora::platform {

namespace fs = std::filesystem;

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

// Makes up to attempts + 1 tries: with 3 attempts there are three tries, each followed by a pause,
// then a last one whose error is returned. Any error is retried, not just a busy lock.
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
  Result<std::optional<std::string>> text = read_file_if_exists(*dir / recovery_notice_file_name(port));
  // A missing file, a failed read and invalid UTF-8 all look the same to the caller: no notice.
  if (!text.ok() || !text->has_value() || !is_valid_utf8(**text)) return std::nullopt;
  return std::move(*text).value();
}

fs::path agent_config_lock_path(const fs::path& home) {
  return home / ".velmora" / "agent-config.lock";
}

Result<FileLock> lock_agent_configs(const fs::path& home) {
  const fs::path lock = agent_config_lock_path(home);
  RETURN_IF_ERROR(create_private_directories(lock.parent_path(), 0700));
  ASSIGN_OR_RETURN(Fd fd, open_lock_file(lock));
  Status locked = lock_exclusive(fd.get(), /*wait=*/true);
  if (!locked.ok()) return Error::with_context(std::string(kLockAgentConfigs), std::move(locked).error());
  return FileLock(std::move(fd));
}

Result<std::optional<FileLock>> try_lock_agent_configs(const fs::path& home) {
  const fs::path lock = agent_config_lock_path(home);
  RETURN_IF_ERROR(create_private_directories(lock.parent_path(), 0700));
  ASSIGN_OR_RETURN(Fd fd, open_lock_file(lock));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<FileLock>(FileLock(std::move(fd)));
    // A lock held elsewhere is a success with an empty optional, so callers must check both
    // layers. An interrupted call (EINTR) goes round the loop again.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    if (errno != EINTR) {
      return Error::with_context(std::string(kLockAgentConfigs), Error(std::strerror(errno), ErrorKind::io));
    }
  }
}

}  // namespace velmora::platform
