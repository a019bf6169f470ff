#pragma once
// TOML text to and from the JSON value model, through toml++.
//
// Reading: tables become objects, arrays arrays; integers, floats (also inf
// and nan), booleans and strings keep their type; dates, times and date-times
// become strings in their TOML form (1979-05-27T07:32:00Z).
// Rendering writes a new document (objects become tables; the layout of any
// earlier file is not kept). Pure and thread-safe.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::agents {

// Errors carry toml++'s description and " at line L column C".
Result<nlohmann::json> parse_toml_document(std::string_view text);

// Fails for what TOML cannot hold: a top level that is not an object, a null
// anywhere, an integer above the signed 64-bit range.
Result<std::string> render_toml(const nlohmann::json& value);

}  // namespace velmora::agents
