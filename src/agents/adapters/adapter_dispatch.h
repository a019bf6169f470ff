#pragma once
// Connecting a built-in agent whose configuration is a set of files (omp,
// grok, kimi, hermes, gemini, openclaw, opencode): older state comes under
// ownership records first, the adapter writer and the model catalogue produce
// the new texts, the legacy adapter backup is kept, and the ownership
// transaction writes everything or nothing. The caller holds the
// agent-configuration lock; no state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/records/agent_records.h"

namespace velmora::agents {

// `binding`: with a catalogue, the selection to connect (the binding of one of
// its entries); without one, the model name the writer puts into the files.
// `api`: "chat_completions" or "messages". The legacy adapter backup is created
// by the first connection and removed again when that connection fails.
// Errors: "Cursor CLI does not expose a documented custom model endpoint
// setting." for cursor, "Unsupported agent" for any other id that is not an
// adapter agent, "Invalid legacy backup" when the backup does not hold one
// entry per file, and the read, UTF-8, writer, catalogue, backup and ownership
// errors unchanged.
Status apply_agent_adapter(std::string_view agent_id, std::uint16_t port, std::string_view binding,
                           std::string_view api, const std::filesystem::path& home,
                           const std::optional<std::vector<config::Entry>>& catalog);

}  // namespace velmora::agents
