#pragma once
// Reading back which gateway model an adapter agent currently uses, from the
// texts of its configuration files (the ones agent_config_locations lists).
// Pure and thread-safe: the caller reads the files.
//
//   kimi      TOML: default_model d with models.d.provider "velmora" -> models.d.model,
//             base URL providers.velmora.base_url
//   grok      TOML: models.default d -> model.d.model, base URL model.d.base_url
//   omp       YAML: second file's /modelRoles/default "velmora/<m>" -> <m>,
//             base URL /providers/velmora/baseUrl of the first
//   hermes    YAML: /model/default, or with /model/provider "velmora" and a local
//             /model/base_url: /providers/velmora/velmora_default_binding, else
//             /providers/velmora/extra_headers/x-velmora-binding, else /model/default
//   gemini    JSON: /model/name when /security/auth/selectedType is
//             "gemini-api-key"; base URL the .env line GOOGLE_GEMINI_BASE_URL=
//   openclaw  JSON: /agents/defaults/model/primary "velmora/<m>" -> <m>,
//             base URL /models/providers/velmora/baseUrl
//   opencode  JSON: model "velmora/<m>" -> <m>, base URL /provider/velmora/options/baseURL
// Any other id has no binding. A value that is not a string counts as missing;
// a binding whose base URL is missing or not local is dropped.

#include <optional>
#include <string>
#include <string_view>

namespace velmora::agents {

// True when `url` begins with "http://127.0.0.1:" (the port is not compared;
// no other host counts).
bool is_local_gateway_base_url(std::string_view url);

// The binding read from `first` (the first file's text) and `second` (the
// second file's; none when it is missing or unreadable). None when a text is
// missing or does not parse, or the table above gives none.
std::optional<std::string> adapter_binding_from_texts(std::string_view agent_id,
                                                      const std::optional<std::string>& first,
                                                      const std::optional<std::string>& second);

}  // namespace velmora::agents
