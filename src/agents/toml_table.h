#pragma once
// Reaching a table inside a parsed toml++ document for editing. Includes
// toml++; keep it out of widely included headers.

#include <string_view>

#include <toml++/toml.h>

#include "common/result.h"

namespace velmora::agents {

// The table under `key` in `parent`: a standard table or an inline table,
// returned for editing in place. A missing key gets a new, empty standard
// table (rendered under its own header line). Any other entry fails with
// "Invalid table: " followed by the key, and is left unchanged. The pointer
// stays valid while the entry is not removed.
Result<toml::table*> toml_table(toml::table& parent, std::string_view key);

}  // namespace velmora::agents
