#pragma once
// The writing half of an agent's model catalogue: after the adapter writer has
// registered the gateway with a single model, `apply_model_catalog` lists every
// catalogue entry as a gateway model and makes the selected one the default.
// Pure: the texts are changed in place, nothing is written to disk.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/records/agent_records.h"

namespace velmora::agents {

// `texts` are the new texts of the agent's files (main file first), as the
// adapter writer returned them. The default entry is the first whose binding
// equals `binding` byte for byte. On failure `texts` are left as they were.
// Errors: "Default model must be selected" (checked before any parsing),
// "Grok model ID conflicts with an existing model: " + id, "Kimi model ID
// conflicts with an existing model: " + id, "Invalid Grok model configuration",
// "Agent does not support a model catalog", the readers' and renderers' errors,
// and "Missing configuration text for " + agent id when `texts` holds fewer
// texts than the agent's format reads.
Status apply_model_catalog(std::string_view agent_id, std::string_view binding,
                           const std::vector<config::Entry>& catalog, std::vector<std::string>& texts);

}  // namespace velmora::agents
