/*
 * Walks a parsed configuration recursively to tell whether it refers to a local gateway and which
 * model ids it lists. The two functions that take a path load the file through read_config_value,
 * which turns a missing, unreadable or unparsable file into "no value", so both then answer false.
 * An optional port runs through the URL helpers: a set one must match, an empty one accepts
 * whatever explicit port the URL has. No state is kept between calls.
 */
#include "agents/ownership/gateway_values.h"

#include <array>
#include <optional>

#include "agents/formats/adapter_writers.h"
#include "agents/formats/config_text.h"
#include "common/text.h"
#include "common/url.h"
#include "config/records/virtual_names.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace {

using nlohmann::json;

// Both ends are trimmed independently, so unbalanced quotes go too and a text of nothing but
// quotes becomes empty. The result is a view into the caller's characters.
std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool is_loopback_host(const std::string& host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// A loopback URL with an explicit port: `port`, or any when none is given.
bool line_points_to_port(std::string_view line, std::optional<std::uint16_t> port) {
  // Host and port are optional, so their presence is tested before they are used. A URL without a
  // port fails even when no particular port is asked for.
  Result<Url> url = parse_url(strip_quotes(line));
  return url.ok() && url->host && is_loopback_host(*url->host) && url->port && (!port || url->port == port);
}

bool string_points_to_port(std::string_view text, std::optional<std::uint16_t> port) {
  for (;;) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line_points_to_port(line, port)) return true;
    // This test must come before the removal below: npos + 1 wraps to 0, so nothing would be
    // removed and the last line would be read forever. An empty text is still tried once, as one
    // empty line.
    if (nl == std::string_view::npos) return false;
    text.remove_prefix(nl + 1);
  }
}

bool value_points_to(const json& value, std::optional<std::uint16_t> port) {
  switch (value.type()) {
    case json::value_t::string:
      return string_points_to_port(value.get_ref<const std::string&>(), port);
    case json::value_t::array:
    case json::value_t::object:
      for (const json& member : value) {
        if (value_points_to(member, port)) return true;
      }
      return false;
    default:
      return false;
  }
}

bool selects_gateway_model(const json& value) {
  if (value.is_string()) return config::is_virtual_name(value.get_ref<const std::string&>());
  if (!value.is_structured()) return false;
  for (const json& member : value) {
    if (selects_gateway_model(member)) return true;
  }
  return false;
}

// The file's parsed content; none when it is missing or cannot be read or parsed.
std::optional<json> read_config_value(const std::filesystem::path& path) {
  Result<std::optional<std::string>> text = platform::read_file_if_exists(path);
  if (!text.ok() || !text->has_value()) return std::nullopt;
  Result<json> value = agents::parse_config_text(path, **text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// The value at a JSON pointer made of plain keys (no escapes), objects only.
const json* at_keys(const json& root, std::initializer_list<std::string_view> keys) {
  const json* v = &root;
  for (std::string_view k : keys) {
    if (!v->is_object()) return nullptr;
    auto it = v->find(k);
    if (it == v->end()) return nullptr;
    v = &*it;
  }
  return v;
}

void add_element_ids(const json& array, std::vector<std::string>& ids) {
  for (const json& element : array) {
    if (!element.is_object()) continue;
    // The first of these keys that is present decides, even when its value is no string: {"slug":
    // 5, "id": "a"} adds nothing, and {"id": "a", "model": "b"} adds just "a".
    for (const char* key : {"slug", "id", "model"}) {
      auto it = element.find(key);
      if (it == element.end()) continue;
      if (it->is_string()) ids.push_back(it->get<std::string>());
      break;
    }
  }
}

bool is_gateway_provider_entry(const json& entry) {
  if (!entry.is_object()) return false;
  auto provider = entry.find("provider");
  if (provider != entry.end() && provider->is_string() && *provider == "velmora") return true;
  auto key = entry.find("api_key");
  return key != entry.end() && key->is_string() &&
         key->get_ref<const std::string&>().starts_with(agents::agent_placeholder_key(""));
}

}  // namespace

bool value_points_to_port(const json& value, std::uint16_t port) {
  return value_points_to(value, port);
}

bool config_points_to_port(const std::filesystem::path& path, std::uint16_t port) {
  std::optional<json> value = read_config_value(path);
  return value && value_points_to(*value, port);
}

bool config_may_use_gateway(const std::filesystem::path& path) {
  std::optional<json> value = read_config_value(path);
  return value && (value_points_to(*value, std::nullopt) || selects_gateway_model(*value));
}

bool names_any_endpoint(const json& value) {
  if (value.is_array()) {
    for (const json& element : value) {
      if (names_any_endpoint(element)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (const auto& [name, member] : value.items()) {
    const std::string lower = ascii_lower(name);
    if (lower == "mcpservers" || lower == "mcp_servers") continue;
    // A matching name with a non-string value is no hit by itself but is still searched below:
    // {"endpoints": {"base_url": "x"}} is true through the inner member.
    if ((lower.find("url") != std::string::npos || lower.find("endpoint") != std::string::npos) && member.is_string() &&
        !strip_quotes(member.get_ref<const std::string&>()).empty()) {
      return true;
    }
    if (names_any_endpoint(member)) return true;
  }
  return false;
}

std::vector<std::string> collect_catalog_model_ids(const json& value) {
  std::vector<std::string> ids;
  struct Place {
    std::initializer_list<std::string_view> keys;
    bool names_count;  // an object here lists model ids as its member names
  };
  // The plain /models place passes false because being a member of an object there does not make
  // an entry the gateway's; the second loop picks those names after testing them with
  // is_gateway_provider_entry.
  const std::array<Place, 5> places = {{
      {{"models"}, false},
      {{"modelPicker", "options"}, true},
      {{"providers", "velmora", "models"}, true},
      {{"provider", "velmora", "models"}, true},
      {{"models", "providers", "velmora", "models"}, true},
  }};
  for (const Place& place : places) {
    const json* v = at_keys(value, place.keys);
    if (v == nullptr) continue;
    if (v->is_array()) {
      add_element_ids(*v, ids);
    } else if (place.names_count && v->is_object()) {
      for (const auto& [name, member] : v->items()) ids.push_back(name);
    }
  }
  for (std::string_view key : {"models", "model"}) {
    const json* v = at_keys(value, {key});
    // An array at /models was read above and is skipped here. A gateway entry can add two ids:
    // {"models": {"fast": {"provider": "velmora", "model": "m1"}}} yields "fast" and then "m1".
    if (v == nullptr || !v->is_object()) continue;
    for (const auto& [name, entry] : v->items()) {
      if (!is_gateway_provider_entry(entry)) continue;
      ids.push_back(name);
      auto model = entry.find("model");
      if (model != entry.end() && model->is_string()) ids.push_back(model->get<std::string>());
    }
  }
  return ids;
}

}  // namespace velmora::agents
