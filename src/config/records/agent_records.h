#pragma once
// Agent and performance records of the configuration document, and the
// custom-injection list file of the agent integration.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/record.h"
#include "common/result.h"

namespace velmora::config {

// Automatic speed tests. An object without `version` reads as version 0, which
// the start-up migration replaces; the document itself defaults to version 1.
struct PerformanceSettings {
  std::uint8_t version = 0;
  bool enabled = true;
  std::uint64_t interval_minutes = 30;

  bool operator==(const PerformanceSettings&) const = default;
};

// One performance measurement of a model.
struct Sample {
  std::int64_t at = 0;                            // required: Unix milliseconds
  std::string fingerprint;                        // required: performance_fingerprint of what was measured
  bool success = false;                           // required
  std::optional<std::uint64_t> first_content_ms;  // none: not measured
  std::uint64_t duration_ms = 0;                  // required
  std::optional<std::uint64_t> output_tokens;     // none: not reported
  std::uint64_t context_tokens = 0;               // required
  bool probe = false;                             // required: speed test rather than traffic
  bool requires_vision = false;

  bool operator==(const Sample&) const = default;
};

// One model offered to an agent, under the public id it asks for.
struct Entry {
  std::string binding;  // "model/<id>" or a route id
  std::string id;       // "velmora/<route>" or "<provider>/<upstream model>"
  std::string name;

  bool operator==(const Entry&) const = default;
};

// How the gateway's entry is written into a custom agent's configuration.
// The reader takes any texts; the agent integration checks them.
struct Injection {
  std::string template_;  // JSON name "template"
  std::string path;
  std::string api;

  bool operator==(const Injection&) const = default;
};

struct CustomAgent {
  std::optional<std::string> config_path;
  std::optional<Injection> injection;
  std::vector<std::string> args;  // "{prompt}" stands for the test prompt
  std::optional<std::string> icon;
  std::string id;       // required
  std::string name;     // required
  std::string command;  // required

  bool operator==(const CustomAgent&) const = default;
};

Status read_json(json::Source& s, PerformanceSettings& out);
void write_json(json::Writer& w, const PerformanceSettings& v);
Status read_json(json::Source& s, Sample& out);
void write_json(json::Writer& w, const Sample& v);
Status read_json(json::Source& s, Entry& out);
void write_json(json::Writer& w, const Entry& v);
Status read_json(json::Source& s, Injection& out);
void write_json(json::Writer& w, const Injection& v);
Status read_json(json::Source& s, CustomAgent& out);
void write_json(json::Writer& w, const CustomAgent& v);

// One record at the reader's position (elements of the document).
Result<PerformanceSettings> deserialize_performance_settings(json::Source& s);
Result<Sample> deserialize_sample(json::Source& s);
Result<Entry> deserialize_entry(json::Source& s);
Result<Injection> deserialize_injection(json::Source& s);
Result<CustomAgent> deserialize_custom_agent(json::Source& s);

// Command arguments (already parsed); object or array form.
Result<PerformanceSettings> performance_settings_from_value(const nlohmann::json& value);
// The same for a value known to be an object, or an array; any other value
// fails as invalid type expecting "struct Settings".
Result<PerformanceSettings> visit_performance_settings_map(const nlohmann::json& object);
Result<PerformanceSettings> visit_performance_settings_seq(const nlohmann::json& array);
Result<CustomAgent> custom_agent_from_value(const nlohmann::json& value);
Result<Injection> injection_from_value(const nlohmann::json& value);

std::string serialize_entry(const Entry& v);

// Removes every agent whose id equals `id` byte for byte; keeps the order of
// the others.
void remove_custom_agent(std::vector<CustomAgent>& agents, std::string_view id);

// "custom-injections-<port>.json": the list file of one gateway instance,
// inside the data directory.
std::string custom_injection_file_name(std::uint16_t port);

// The list file's content: one JSON array of path strings, nothing but
// whitespace after it. Errors carry " at line L column C".
Result<std::vector<std::string>> parse_custom_injection(std::string_view bytes);

// Compact JSON array of the paths. Fails with "path contains invalid UTF-8
// characters" when a path is not valid UTF-8 (it could not be read back).
Result<std::string> serialize_custom_injection(const std::vector<std::string>& paths);

}  // namespace velmora::config
