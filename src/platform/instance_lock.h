#pragma once
// Process-level coordination in the data directory `~/.velmora`:
//   gateway-<port>.lock   instance lock, one gateway per port, held for the
//                         life of the process
//   agent-config.lock     taken around every change of agent configuration
//                         files; shared by all instances of the user
//   recovery-<port>.txt   a notice for the user, only ever read here
// Lock files are created empty (0600) when missing and never removed. Both
// locks are file locks (see file_lock.h): they exclude other operations of this
// process as well as other processes, and they are not re-entrant.
// Thread-safe; no state besides the handles returned.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/file_lock.h"

namespace velmora::platform {

inline constexpr std::string_view kInstanceLockBusy = "This Velmora gateway is already running or recovering";
inline constexpr std::string_view kLockAgentConfigs = "Lock agent configurations";

// "gateway-9527.lock", "recovery-9527.txt": the port in decimal.
std::string instance_lock_file_name(std::uint16_t port);
std::string recovery_notice_file_name(std::uint16_t port);

struct InstanceLockRetry {
  int attempts = 20;                     // failed attempts before the last one
  std::chrono::milliseconds pause{100};  // sleep after each failed attempt
};

// Takes the instance lock for `port` in the data directory: up to `attempts`
// tries `pause` apart, then one more whose result is returned unchanged. An
// unknown home directory fails at once. Sleeps on the calling thread.
Result<FileLock> acquire_instance_lock(std::uint16_t port, const InstanceLockRetry& retry = {});

// One attempt without waiting: creates `data_dir` (0700) when missing, opens
// the lock file and tries the lock. A held lock (or a failing lock call) gives
// kInstanceLockBusy with the lock failure as its cause; a directory or open
// failure is returned as it is.
Result<FileLock> try_create_instance_lock(std::uint16_t port, const std::filesystem::path& data_dir);

// The whole recovery notice for `port` when it exists and is valid UTF-8 (an
// empty file gives an empty text), else nothing. Never fails.
std::optional<std::string> read_recovery_notice(std::uint16_t port);

// `home`/.velmora/agent-config.lock.
std::filesystem::path agent_config_lock_path(const std::filesystem::path& home);

// Takes the agent-configuration lock in `home`/.velmora, waiting as long as it
// takes. An empty `home` means a `.velmora` relative to the current directory.
// A failing lock call gives kLockAgentConfigs with the failure as its cause;
// a directory or open failure is returned as it is.
Result<FileLock> lock_agent_configs(const std::filesystem::path& home);

// lock_agent_configs without waiting: none while the lock is held elsewhere
// (by this process or another), for callers that wait on a timer instead of
// a blocked thread.
Result<std::optional<FileLock>> try_lock_agent_configs(const std::filesystem::path& home);

}  // namespace velmora::platform
