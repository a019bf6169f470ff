/*
 * Converts configuration text to the JSON value model and back, handing each format to its own
 * reader or renderer. The path-based functions share one format choice, so a path read as YAML is
 * also rendered as YAML. The two object-only parsers skip that choice and wrap reader errors under
 * a fixed message.
 */
#include "agents/formats/config_text.h"

#include "agents/files/config_reads.h"
#include "agents/formats/dotenv.h"
#include "agents/formats/json5_reader.h"
#include "agents/formats/toml_value.h"
#include "agents/formats/yaml_value.h"
#include "common/text.h"

namespace velmora::agents {

namespace {

using nlohmann::json;

// Parse errors keep the reader's description as cause; text that parses to a non-object, such as
// [1], gets the plain object error instead.
Result<json> object_config(Result<json> parsed, std::string_view invalid) {
  if (!parsed.ok()) return Error::with_context(std::string(invalid), std::move(parsed).error());
  if (!parsed->is_object()) return make_error("Configuration must be an object");
  return parsed;
}

}  // namespace

ConfigFormat config_format_for_path(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".yml" || ext == ".yaml") return ConfigFormat::yaml;
  if (ext == ".toml") return ConfigFormat::toml;
  // A file named just .env has an empty extension in std::filesystem, so the name is tested too;
  // prod.env matches by extension.
  if (ext == ".env" || path.filename() == ".env") return ConfigFormat::dotenv;
  return ConfigFormat::json5;
}

Result<json> parse_config_text(const std::filesystem::path& path, std::string_view text) {
  RETURN_IF_ERROR(check_utf8_text(text));
  // This must precede the readers: parse_json5, for one, fails on blank text with "unexpected end
  // of input".
  if (is_blank(text)) return json::object();
  switch (config_format_for_path(path)) {
    case ConfigFormat::yaml:
      return parse_yaml_document(text);
    case ConfigFormat::toml:
      return parse_toml_document(text);
    case ConfigFormat::dotenv:
      return parse_dotenv(text);
    case ConfigFormat::json5:
      break;
  }
  return parse_json5(text);
}

std::string render_json_config(const json& value) {
  // Non-ASCII text is written unescaped, and the replace handler substitutes U+FFFD for invalid
  // UTF-8 where dump would otherwise throw.
  return value.dump(2, ' ', false, json::error_handler_t::replace);
}

Result<std::string> render_config_text(const std::filesystem::path& path, const json& value,
                                       std::string_view current_text, std::string_view earlier_text) {
  switch (config_format_for_path(path)) {
    case ConfigFormat::yaml:
      return render_yaml(value, {current_text, earlier_text});
    case ConfigFormat::toml:
      return render_toml(value);
    case ConfigFormat::dotenv:
      return render_dotenv(value, current_text);
    case ConfigFormat::json5:
      break;
  }
  return render_json_config(value);
}

Result<json> parse_json_config(std::string_view text) {
  if (Status utf8 = check_utf8_text(text); !utf8.ok()) {
    return Error::with_context("Invalid JSON configuration", std::move(utf8).error());
  }
  if (is_blank(text)) return json::object();
  return object_config(parse_json5(text), "Invalid JSON configuration");
}

Result<json> parse_yaml_config(std::string_view text) {
  if (Status utf8 = check_utf8_text(text); !utf8.ok()) {
    return Error::with_context("Invalid YAML configuration", std::move(utf8).error());
  }
  if (is_blank(text)) return json::object();
  return object_config(parse_yaml_document(text), "Invalid YAML configuration");
}

}  // namespace velmora::agents
