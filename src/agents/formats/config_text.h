#pragma once
// One view of every agent configuration file whatever its format: text to the
// JSON value model (nlohmann::json; objects list their keys in ascending byte
// order) and back, the format chosen from the path alone. Reads and writes no
// file; pure and thread-safe.
//
// Format by path, first match wins, byte for byte (so ".YAML" is JSON5):
//   extension "yml" or "yaml" -> YAML      extension "toml" -> TOML
//   extension "env", or the file name ".env" -> dotenv
//   anything else -> JSON5 (plain JSON and JSONC included)

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace velmora::agents {

enum class ConfigFormat { json5, yaml, toml, dotenv };

ConfigFormat config_format_for_path(const std::filesystem::path& path);

// A text of nothing but (Unicode) white space is an empty object in every
// format. Otherwise any top-level value is accepted; errors are the reader's
// own description (also for text that is not valid UTF-8).
Result<nlohmann::json> parse_config_text(const std::filesystem::path& path, std::string_view text);

// YAML: a fresh block document, keeping the forms of the scalars that
// `current_text`, else `earlier_text`, wrote plain (see render_yaml). TOML: a
// fresh document (a null anywhere, or a top level that is not an object,
// fails). Dotenv: see render_dotenv, with `current_text` giving the comment
// and blank lines to keep. JSON5 and the rest: pretty JSON, two-space indent,
// sorted keys, no final line break (comments are not kept; non-finite numbers
// become null).
Result<std::string> render_config_text(const std::filesystem::path& path, const nlohmann::json& value,
                                       std::string_view current_text, std::string_view earlier_text = {});

// JSON, JSONC or JSON5 text that must hold an object. Blank text is {}.
// Errors: "Invalid JSON configuration" (the reader's description as cause),
// "Configuration must be an object".
Result<nlohmann::json> parse_json_config(std::string_view text);

// The same for one YAML document: "Invalid YAML configuration" (also for a text
// without a document or with several), "Configuration must be an object".
Result<nlohmann::json> parse_yaml_config(std::string_view text);

// Pretty JSON as render_config_text writes it for JSON files.
std::string render_json_config(const nlohmann::json& value);

}  // namespace velmora::agents
