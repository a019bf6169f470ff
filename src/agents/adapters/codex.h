#pragma once
// The Codex connector: edits ~/.codex/config.toml in place (every other key,
// table, comment and blank line keeps its bytes) so Codex uses the provider
// `velmora` at the gateway's Responses endpoint, and writes the agent's model
// catalogue to ~/.codex/velmora-models.json; both files under ownership
// records. The caller holds the agent-configuration lock; no state.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/agent_records.h"

namespace velmora::agents {

// The catalogue object of `entry` at `position`: slug, display name,
// "Velmora · <binding>", priority = position, and Codex's fixed model
// capabilities.
nlohmann::json codex_model_catalog(const config::Entry& entry, std::size_t position);

// Connects Codex under `home` to the gateway on `port` with the entry whose
// binding is `binding` as the model and all `entries` as the catalogue.
// Errors: "create <dir>", backup errors, read errors, "parse existing Codex
// config.toml" (over the parser's message), "Default model must be selected",
// "Invalid provider table", "Invalid provider headers", and
// take_config_ownership's (rolled back).
Status connect_codex(std::uint16_t port, std::string_view binding, const std::vector<config::Entry>& entries,
                     const std::filesystem::path& home);

}  // namespace velmora::agents
