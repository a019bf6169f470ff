#pragma once
// The entries of the two source tools' databases, turned into candidates.
// Formats owned by those tools; only the members named here are read.
// Pure functions, thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/import/imported_provider.h"

namespace velmora::config {

// The source values, which also label the ids of imported providers.
inline constexpr std::string_view kCcSwitchSource = "ccswitch";
inline constexpr std::string_view kPellwickSource = "pellwick";

// One row of cc-switch's `providers` table. "codex" rows carry the Codex TOML
// under /config (key: the active provider's experimental_bearer_token when it
// is a string, else /auth/OPENAI_API_KEY); "claude" and "claude-desktop" rows
// carry /env/ANTHROPIC_* (key: ANTHROPIC_AUTH_TOKEN unless blank, else
// ANTHROPIC_API_KEY). nullopt for a row that gives no candidate (bad JSON or
// TOML, another app_type, no usable base URL). Identity: "<app_type>:<id>".
std::optional<ImportedProvider> ccswitch_row_candidate(std::string_view id, std::string_view app_type,
                                                       std::string_view name, std::string_view settings_config);

struct SourceCandidates {
  std::vector<ImportedProvider> candidates;  // in source order
  std::uint64_t skipped = 0;                 // entries that gave no candidate
};

// The `value` of Pellwick's app_meta row "models": every element of its
// `providers` array of kind "anthropic" or "openai" (identity
// "models:<id>"), with the kind's public API base URL when none is given and
// the test model from `defaultModel` ("<provider id>/<model>") or the
// provider's first model. Error "Invalid Pellwick provider configuration" when
// the text is not JSON.
Result<SourceCandidates> pellwick_document_candidates(std::string_view document);

}  // namespace velmora::config
