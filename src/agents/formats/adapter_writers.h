#pragma once
// The writers that register the gateway as the provider `velmora` in an agent's
// own configuration files, and make it the agent's model source. Seven formats:
// gemini (settings.json, .env), hermes (config.yaml), omp (models.yml,
// config.yml), openclaw (openclaw.json), opencode (opencode.json[c]; kilo is
// the same format under Kilo's own "$schema"), kimi and grok (config.toml).
// Pure: texts in, texts out; no file is read or written.
//
// JSON and YAML files come back rendered afresh (sorted keys, no comments); TOML
// files are edited in place through the format-keeping editor, so everything
// but the gateway's own keys keeps its bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::agents {

// "velmora-local-" + the agent id: tells the gateway which agent calls. No
// secret and no provider credential.
std::string agent_placeholder_key(std::string_view agent_id);

// "http://127.0.0.1:<port>/v1".
std::string gateway_base_url(std::uint16_t port);

// One model of the gateway as OpenClaw and OMP list it: `id`, `name`,
// `contextWindow` 128000, `maxTokens` 8192.
nlohmann::json gateway_model_item(std::string_view id, std::string_view name);

// How many configuration texts the format of `adapter_id` reads: 2 for gemini
// and omp, 1 otherwise.
std::size_t adapter_text_count(std::string_view adapter_id);

// New texts for the files of `adapter_id`, one per text of `texts` and in its
// order (a missing file is passed as ""). `api` "messages" selects the
// Messages variant; any other value the Chat Completions one.
// Errors: "Gemini bridge requires a Chat Completions model", "This Hermes
// adapter requires a Chat Completions model", "Hermes model must be a mapping"
// (or providers), "Unsupported agent", the readers' "Invalid JSON
// configuration", "Invalid YAML configuration", "Configuration must be an
// object", "Invalid TOML configuration" (the reader's description as cause),
// "Invalid table: " + key, "Model name cannot contain a line break" (gemini,
// whose .env takes the name as a line of its own), and "Missing configuration text for " + adapter id
// when `texts` holds fewer texts than the format reads.
Result<std::vector<std::string>> write_agent_adapter_config(std::string_view adapter_id, std::string_view agent_id,
                                                            const std::vector<std::string>& texts, std::uint16_t port,
                                                            std::string_view model_name, std::string_view api);

// Merges `patch` into `target`: two objects merge member by member (at every
// depth); anything else replaces the target, arrays included. Members the
// patch does not name survive.
void merge_json_values(nlohmann::json& target, nlohmann::json patch);

}  // namespace velmora::agents
