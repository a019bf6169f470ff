/*
 * Reads and writes the agent and performance records as JSON, and handles the small file that
 * lists custom injections. Each record has one field table that drives both its read_json and its
 * write_json. The deserialize, from_value and visit functions are typed entry points for a reader
 * position or a parsed value. Reading goes through read_fresh, which resets the target first, so
 * its earlier content is lost even when reading fails.
 */
#include "config/records/agent_records.h"

#include <algorithm>

#include "common/utf8.h"
#include "config/records/record_support.h"

namespace velmora::config {
namespace {

using json::kDefaulted;
using json::kRequired;

// The order of a table sets the positions of the array form: [1, true, 30] is version, enabled,
// interval_minutes. The function-local static is built once, on first use, and the returned
// reference stays valid afterwards. The same holds for the tables below.
const std::vector<json::Field<PerformanceSettings>>& performance_settings_fields() {
  static const std::vector<json::Field<PerformanceSettings>> fields = {
      VELMORA_JSON_FIELD(PerformanceSettings, version, kDefaulted),
      VELMORA_JSON_FIELD(PerformanceSettings, enabled, kDefaulted),
      VELMORA_JSON_FIELD(PerformanceSettings, interval_minutes, kDefaulted),
  };
  return fields;
}

// The two optional numbers sit between required ones, at positions 3 and 5 counted from 0, so in
// the array form they cannot simply be left out without shifting those that follow.
const std::vector<json::Field<Sample>>& sample_fields() {
  static const std::vector<json::Field<Sample>> fields = {
      VELMORA_JSON_FIELD(Sample, at, kRequired),
      VELMORA_JSON_FIELD(Sample, fingerprint, kRequired),
      VELMORA_JSON_FIELD(Sample, success, kRequired),
      VELMORA_JSON_FIELD(Sample, first_content_ms, json::kPositional),
      VELMORA_JSON_FIELD(Sample, duration_ms, kRequired),
      VELMORA_JSON_FIELD(Sample, output_tokens, json::kPositional),
      VELMORA_JSON_FIELD(Sample, context_tokens, kRequired),
      VELMORA_JSON_FIELD(Sample, probe, kRequired),
      VELMORA_JSON_FIELD(Sample, requires_vision, kDefaulted),
  };
  return fields;
}

const std::vector<json::Field<Entry>>& entry_fields() {
  static const std::vector<json::Field<Entry>> fields = {
      VELMORA_JSON_FIELD(Entry, binding, kRequired),
      VELMORA_JSON_FIELD(Entry, id, kRequired),
      VELMORA_JSON_FIELD(Entry, name, kRequired),
  };
  return fields;
}

// `template` is a C++ keyword, so the member has a trailing underscore and its JSON name is given
// separately.
const std::vector<json::Field<Injection>>& injection_fields() {
  static const std::vector<json::Field<Injection>> fields = {
      VELMORA_JSON_NAMED_FIELD(Injection, template_, "template", kRequired),
      VELMORA_JSON_FIELD(Injection, path, kRequired),
      VELMORA_JSON_FIELD(Injection, api, kRequired),
  };
  return fields;
}

// Read the rows from left to right: config_path, injection, args and icon take positions 0 to 3,
// and the required id, name and command take 4 to 6. Laying the rows out differently must not
// change this order.
const std::vector<json::Field<CustomAgent>>& custom_agent_fields() {
  static const std::vector<json::Field<CustomAgent>> fields = {
      VELMORA_JSON_FIELD(CustomAgent, config_path, kDefaulted), VELMORA_JSON_FIELD(CustomAgent, injection, kDefaulted),
      VELMORA_JSON_FIELD(CustomAgent, args, kDefaulted),        VELMORA_JSON_FIELD(CustomAgent, icon, kDefaulted),
      VELMORA_JSON_FIELD(CustomAgent, id, kRequired),           VELMORA_JSON_FIELD(CustomAgent, name, kRequired),
      VELMORA_JSON_FIELD(CustomAgent, command, kRequired),
  };
  return fields;
}

// The invalid-type error for a settings value of the wrong form.
Error settings_invalid_type(const nlohmann::json& value) {
  // The source wraps the value so that the error can tell what was found as well as what was
  // expected.
  json::ValueSource src(value);
  return json::invalid_type(src, "struct Settings");
}

}  // namespace

// The settings record is known to readers as "struct Settings".
Status read_json(json::Source& s, PerformanceSettings& out) {
  // An object such as {"enabled": false} gives version 0 and interval 30 from the struct's own
  // defaults.
  return detail::read_fresh(s, out, "Settings", performance_settings_fields());
}
void write_json(json::Writer& w, const PerformanceSettings& v) {
  json::write_record(w, v, performance_settings_fields());
}
Status read_json(json::Source& s, Sample& out) {
  return detail::read_fresh(s, out, "Sample", sample_fields());
}
void write_json(json::Writer& w, const Sample& v) {
  json::write_record(w, v, sample_fields());
}
Status read_json(json::Source& s, Entry& out) {
  return detail::read_fresh(s, out, "Entry", entry_fields());
}
void write_json(json::Writer& w, const Entry& v) {
  json::write_record(w, v, entry_fields());
}
Status read_json(json::Source& s, Injection& out) {
  return detail::read_fresh(s, out, "Injection", injection_fields());
}
void write_json(json::Writer& w, const Injection& v) {
  json::write_record(w, v, injection_fields());
}
Status read_json(json::Source& s, CustomAgent& out) {
  return detail::read_fresh(s, out, "CustomAgent", custom_agent_fields());
}
void write_json(json::Writer& w, const CustomAgent& v) {
  json::write_record(w, v, custom_agent_fields());
}

Result<PerformanceSettings> deserialize_performance_settings(json::Source& s) {
  return json::read_value<PerformanceSettings>(s);
}
Result<Sample> deserialize_sample(json::Source& s) {
  return json::read_value<Sample>(s);
}
Result<Entry> deserialize_entry(json::Source& s) {
  return json::read_value<Entry>(s);
}
Result<Injection> deserialize_injection(json::Source& s) {
  return json::read_value<Injection>(s);
}
Result<CustomAgent> deserialize_custom_agent(json::Source& s) {
  return json::read_value<CustomAgent>(s);
}

Result<PerformanceSettings> performance_settings_from_value(const nlohmann::json& value) {
  return json::from_value<PerformanceSettings>(value);
}
Result<PerformanceSettings> visit_performance_settings_map(const nlohmann::json& object) {
  // from_value takes both the object and the array form, so this check is what restricts the
  // function to objects: [1, true, 30] is refused here. The array variant below mirrors it.
  if (!object.is_object()) return settings_invalid_type(object);
  return json::from_value<PerformanceSettings>(object);
}
Result<PerformanceSettings> visit_performance_settings_seq(const nlohmann::json& array) {
  if (!array.is_array()) return settings_invalid_type(array);
  return json::from_value<PerformanceSettings>(array);
}
Result<CustomAgent> custom_agent_from_value(const nlohmann::json& value) {
  return json::from_value<CustomAgent>(value);
}
Result<Injection> injection_from_value(const nlohmann::json& value) {
  return json::from_value<Injection>(value);
}

std::string serialize_entry(const Entry& v) {
  return json::to_text(v);
}

void remove_custom_agent(std::vector<CustomAgent>& agents, std::string_view id) {
  // `id` must not be a view of an id inside `agents`: erasing moves later elements forward, which
  // would change the text while it is still being compared.
  std::erase_if(agents, [&](const CustomAgent& a) { return a.id == id; });
}

std::string custom_injection_file_name(std::uint16_t port) {
  // Port 8080 gives "custom-injections-8080.json"; the number is not padded.
  return "custom-injections-" + std::to_string(port) + ".json";
}

Result<std::vector<std::string>> parse_custom_injection(std::string_view bytes) {
  return json::parse_text<std::vector<std::string>>(bytes);
}

Result<std::string> serialize_custom_injection(const std::vector<std::string>& paths) {
  // Checked before writing because the text returned by to_text carries no sign of a replaced
  // byte, and a changed path would name another file. One bad path fails the whole list; an empty
  // list is written as an empty array.
  for (const auto& p : paths) {
    if (!is_valid_utf8(p)) return make_error("path contains invalid UTF-8 characters");
  }
  return json::to_text(paths);
}

}  // namespace velmora::config
