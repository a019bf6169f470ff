#pragma once
// YAML text to and from the JSON value model, through yaml-cpp.
//
// Reading resolves untagged plain scalars by the YAML 1.2 core schema (null,
// true/false, decimal, 0o octal and 0x hex integers, floats, .inf and .nan);
// quoted and block scalars are strings; the standard tags !!str, !!int,
// !!float, !!bool and !!null are honoured and any other tag is ignored.
// Mapping keys must be scalars and are taken as written. Aliases are expanded.
//
// Writing quotes every string that a YAML 1.1 or 1.2 reader would take for
// another type ("123", "1.0", "0x1F", "true", "yes", "on", "~", ".inf",
// "2024-01-31", "12:30"), so a string stays a string; floats are written with
// a decimal point and a signed exponent, which both versions read as floats.
// Pure and thread-safe.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::agents {

// Exactly one YAML document (a text without one, or with several, fails); any
// top-level value. Errors carry yaml-cpp's description.
Result<nlohmann::json> parse_yaml_document(std::string_view text);

// A block-style YAML document ending in a line break. Non-finite numbers are
// written as .inf, -.inf and .nan.
Result<std::string> render_yaml(const nlohmann::json& value);

// True when a plain scalar `text` would not read back as that string.
bool yaml_string_needs_quotes(std::string_view text);

}  // namespace velmora::agents
