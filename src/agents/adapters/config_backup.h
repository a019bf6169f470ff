#pragma once
// The configuration backup of Codex and Claude Code: `<main file>.velmora.bak`,
// a byte copy of the main file from before the first connection (empty when
// it did not exist), kept until a restore deletes it. Sidecar: written 0600.
// Callers hold the agent-configuration lock; no state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/result.h"

namespace velmora::agents {

// `main` followed by ".velmora.bak".
std::filesystem::path config_backup_path(const std::filesystem::path& main);

// The ports an older configuration may point at, in the order tried: `port`,
// 9527, 9526, 9487.
std::array<std::uint16_t, 4> candidate_ports(std::uint16_t port);

// The first candidate port `path` points at (config_points_to_port), if any.
std::optional<std::uint16_t> pointed_candidate_port(const std::filesystem::path& path, std::uint16_t port);

// Creates the parent directory of `file` and its missing ancestors (nothing
// for a bare name). Error: "create <dir>" over the file system's error.
Status create_config_directory(const std::filesystem::path& file);

// Makes the backup unless it exists: empty when `main` does not exist
// ("create empty Velmora backup" over the write error), else `main`'s bytes
// (its read error unchanged; "back up <main>" over the write error).
Status ensure_config_backup(const std::filesystem::path& main);

// Before a connection: when `main` has no record and points at a candidate
// port, brings it under a record for that port through builtin_agent_status
// (codex when `main` is ~/.codex/config.toml, else claude), from the backup
// when there is one, else freeing it (UnrecordedFiles::free) and writing the
// record's original as the backup. Errors: record read failures,
// builtin_agent_status's, "back up <main>" over the write error.
Status backup_builtin_agent_config(const std::filesystem::path& main, std::uint16_t port);

}  // namespace velmora::agents
