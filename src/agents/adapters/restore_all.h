#pragma once
// Before the gateway stops, every agent configuration it owns goes back
// (restore_all_agents); configurations that still select the gateway's models
// but name no endpoint any more (left by a crash or a hand edit) are cleaned,
// with a copy of the former text beside them (repair_stale_agent_configs).
//
// Built-in agents are walked in kRestoreOrder; Vorrik is handled apart and
// custom agents come from the port's injection list. No state.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace velmora::agents {

inline constexpr std::array<std::string_view, 9> kRestoreOrder = {"codex",    "claude", "grok", "kimi",  "openclaw",
                                                                  "opencode", "hermes", "omp",  "gemini"};

// Restores every agent owned by `port`, all tested before any is touched:
// built-in agents' records and pointers, the custom injections, then Vorrik,
// the custom files, the built-in agents, and the repair. A built-in agent's
// record that cannot be read counts as none (one line on standard error names
// it): its file still fails the stop when it points at this gateway. A Vorrik
// database that cannot be read fails it, since it may still point here. Files
// pointing here with nothing of ours behind them are not freed (the agent's
// own restore does that): the stop refuses. Takes and releases the
// agent-configuration lock itself (hold no lock of it when calling); while
// another operation or program holds it, one line on standard error says so.
// Errors, the first ending the call (the gateway is to keep running):
// "Cannot locate home directory"; "Cannot restore <id>; gateway remains
// running: <reason>" for a failing agent status or restore, the reason's
// causes underneath; "<id> has a legacy or conflicting gateway
// configuration. Reconnect it once to create a safe ownership record before
// stopping."; "Cannot restore Vorrik; gateway remains running: <reason>";
// the errors of the record reads, injection list and custom restores
// unchanged; and the repair's.
// Fits gateway::RestoreAgents (the stop hook of the gateway server).
Status restore_all_agents(std::uint16_t port);

// Under `home`, for each built-in agent in order: a backup (.velmora.bak of
// codex and claude, the legacy adapter backup of the others) beside files
// none of which has a record or may still use a gateway
// (config_may_use_gateway) is stale and deleted; then, when none of its files has
// an ownership record and none names any endpoint, the gateway's model
// selections ("velmora/..." names, model_provider "velmora") are taken out of
// each file that holds some, after an orphan copy of its text is written to
// "<file>.velmora-orphan-<uuid>.bak" (0600). A file that cannot be read or
// parsed, or whose record cannot be read, leaves its agent untouched and is
// reported by one line on standard error (for a record only when
// `report_unreadable_records`); it does not fail the repair.
// Errors: "Remove stale <id> backup" over a deletion failure, "Repair stale
// <id> model selection" over a write or render failure;
// later agents are then not looked at. Takes no lock: callers hold the
// agent-configuration lock.
Status repair_stale_agent_configs(const std::filesystem::path& home, bool report_unreadable_records = true);

}  // namespace velmora::agents
