/*
 * Turns the JSON arguments of one command call into typed C++ values. Each read() overload pairs
 * an output type with a small reader function and hands both to take(), which finds the key,
 * decides from the type's ArgKind what absent and null mean, and runs the reader. The readers
 * report only what is wrong with a value; take() adds the command and key. The first failure is
 * kept and turns later reads into no-ops, so a caller can go through its fields and look at
 * error() once at the end.
 */
#include "shell/command_args.h"

#include <utility>

#include "common/json/reader.h"

namespace velmora::shell {
namespace {

// Kinds for which take() accepts an absent or null value and leaves the member as it was. An
// optional kind added to ArgKind must be listed here too, or it is treated as required.
bool is_optional(ArgKind kind) {
  return kind == ArgKind::optional_text || kind == ArgKind::optional_boolean || kind == ArgKind::optional_list ||
         kind == ArgKind::optional_json;
}

// The reader's own words for a value of the wrong type, e.g.
// "invalid type: integer `5`, expected a string".
template <class T>
Status read_as(const nlohmann::json& value, T& out) {
  json::ValueSource source(value);
  return json::read_json(source, out);
}

Status read_integer(const nlohmann::json& value, std::uint64_t& out) {
  // A float, even 1.0, is not an index.
  if (!value.is_number_integer() && !value.is_number_unsigned()) {
    json::ValueSource source(value);
    return json::invalid_type(source, "a non-negative integer");
  }
  // The unsigned test comes first because get<std::int64_t>() would wrap a large value:
  // 9223372036854775808 would turn negative and be refused. A parsed -3 is stored as signed and
  // fails here.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return make_error("invalid value: integer `" + value.dump() + "`, expected a non-negative integer");
  }
  out = value.get<std::uint64_t>();
  return ok_status();
}

Status read_headers(const nlohmann::json& value, http::Headers& out) {
  if (!value.is_object()) {
    json::ValueSource source(value);
    return json::invalid_type(source, "a map");
  }
  // nlohmann::json keeps object keys sorted, so {"B": "2", "A": "1"} yields A before B, not the
  // order the page wrote. Entries are appended, and those before a bad value stay in `out` when
  // the error is returned.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) {
      json::ValueSource source(*it);
      return json::invalid_type(source, "a string");
    }
    out.push_back({it.key(), it->get<std::string>()});
  }
  return ok_status();
}

// The record's parser is a template argument, so each instantiation is a plain function of the
// shape take() calls. `out` is assigned only after a successful parse.
template <class T, Result<T> (*from_value)(const nlohmann::json&)>
Status read_record(const nlohmann::json& value, T& out) {
  Result<T> read = from_value(value);
  if (!read.ok()) return std::move(read).error();
  out = std::move(*read);
  return ok_status();
}

// Reads into an optional member that is present.
template <class T, class Read>
auto into_optional(Read read) {
  // emplace() creates the value first and the inner reader fills it. take() skips this call for
  // absent or null, which is what leaves the optional empty; after a failed read it is engaged, so
  // the error must be checked before the member is used.
  return [read](const nlohmann::json& value, std::optional<T>& out) { return read(value, out.emplace()); };
}

Status copy_value(const nlohmann::json& value, nlohmann::json& out) {
  out = value;
  return ok_status();
}

Status read_json_list(const nlohmann::json& value, std::vector<nlohmann::json>& out) {
  if (!value.is_array()) {
    json::ValueSource source(value);
    return json::invalid_type(source, "a sequence");
  }
  // Replaces the previous contents with copies of the elements, which may be of mixed JSON types;
  // nothing inside them is checked.
  out.assign(value.begin(), value.end());
  return ok_status();
}

}  // namespace

Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
  return make_error(
      "Invalid argument `" + std::string(key) + "` for command " + std::string(command) + ": " + std::string(reason),
      ErrorKind::invalid_argument);
}

// Only a view and references are stored, so the command name, the arguments and the channel must
// outlive the reader.
ArgReader::ArgReader(std::string_view command, const nlohmann::json& args, const ProgressChannel& progress)
    : command_(command), args_(args), progress_(progress) {}

// Defined here although declared in the header, which works because every instantiation comes from
// the read() overloads in this file.
template <class Out, class Read>
bool ArgReader::take(std::string_view key, Out& out, Read read) {
  if (error_) return false;
  constexpr ArgKind kind = arg_kind_of<Out>();
  // Stands in for arguments that are not an object, so that every key is simply absent: required
  // ones fail and optional ones pass. It is static because `object` is a reference to it.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& object = args_.is_object() ? args_ : kEmpty;
  const auto it = object.find(std::string(key));
  const bool absent = it == object.end();
  // `absent` is tested first so that the end iterator is never dereferenced. Null counts as a
  // value only for a plain JSON member; for an optional it means none, and for any other kind it
  // is an error.
  if (absent || (it->is_null() && kind != ArgKind::json_value)) {
    if (is_optional(kind)) return true;
    error_ = invalid_argument(command_, key, absent ? "missing required key" : "null is not allowed");
    return false;
  }
  Status status = read(*it, out);
  // The reader's message becomes the reason, so the integer 5 given for the text `id` ends in
  // "invalid type: integer `5`, expected a string".
  if (!status.ok()) error_ = invalid_argument(command_, key, status.error().full_message());
  return status.ok();
}

bool ArgReader::read(std::string_view key, std::string& out) {
  return take(key, out, read_as<std::string>);
}
bool ArgReader::read(std::string_view key, std::optional<std::string>& out) {
  return take(key, out, into_optional<std::string>(read_as<std::string>));
}
bool ArgReader::read(std::string_view key, bool& out) {
  return take(key, out, read_as<bool>);
}
bool ArgReader::read(std::string_view key, std::optional<bool>& out) {
  return take(key, out, into_optional<bool>(read_as<bool>));
}
bool ArgReader::read(std::string_view key, std::uint64_t& out) {
  // Uses its own reader, not read_as, to fix the rules for floats and negative numbers and the
  // wording of their errors.
  return take(key, out, read_integer);
}
bool ArgReader::read(std::string_view key, nlohmann::json& out) {
  return take(key, out, copy_value);
}
bool ArgReader::read(std::string_view key, std::optional<nlohmann::json>& out) {
  // Unlike the plain JSON overload above, an explicit null never reaches copy_value here and
  // leaves the optional empty.
  return take(key, out, into_optional<nlohmann::json>(copy_value));
}
bool ArgReader::read(std::string_view key, std::vector<std::string>& out) {
  return take(key, out, read_as<std::vector<std::string>>);
}
bool ArgReader::read(std::string_view key, std::optional<std::vector<std::string>>& out) {
  return take(key, out, into_optional<std::vector<std::string>>(read_as<std::vector<std::string>>));
}
bool ArgReader::read(std::string_view key, std::optional<std::vector<nlohmann::json>>& out) {
  return take(key, out, into_optional<std::vector<nlohmann::json>>(read_json_list));
}
bool ArgReader::read(std::string_view key, http::Headers& out) {
  return take(key, out, read_headers);
}
bool ArgReader::read(std::string_view key, ProgressChannel& out) {
  return take(key, out, [this](const nlohmann::json& value, ProgressChannel& channel) -> Status {
    const auto marker = value.is_object() ? value.find("__channel") : value.end();
    // Only a boolean true marks a channel; {"__channel": 1} is refused, since a JSON number does
    // not equal a boolean. The object test comes first, so the marker is read only from an object.
    if (!value.is_object() || marker == value.end() || *marker != true) {
      return make_error("expected a progress channel");
    }
    // Calling an empty std::function throws, so a call made without a channel gets one that does
    // nothing, and handlers can send progress without checking.
    channel = progress_ ? progress_ : ProgressChannel([](std::string_view) {});
    return ok_status();
  });
}
bool ArgReader::read(std::string_view key, config::Provider& out) {
  // Configuration records, here and below, have the kind `record`, which is not optional: an
  // absent key or a null is refused before the record's parser runs.
  return take(key, out, read_record<config::Provider, config::provider_from_value>);
}
bool ArgReader::read(std::string_view key, config::Model& out) {
  return take(key, out, read_record<config::Model, config::model_from_value>);
}
bool ArgReader::read(std::string_view key, config::RouteRule& out) {
  return take(key, out, read_record<config::RouteRule, config::route_from_value>);
}
bool ArgReader::read(std::string_view key, config::RoutingPolicy& out) {
  return take(key, out, read_record<config::RoutingPolicy, config::policy_from_value>);
}
bool ArgReader::read(std::string_view key, config::GatewaySettings& out) {
  return take(key, out, read_record<config::GatewaySettings, config::gateway_settings_from_value>);
}
bool ArgReader::read(std::string_view key, config::PerformanceSettings& out) {
  return take(key, out, read_record<config::PerformanceSettings, config::performance_settings_from_value>);
}
bool ArgReader::read(std::string_view key, config::CustomAgent& out) {
  return take(key, out, read_record<config::CustomAgent, config::custom_agent_from_value>);
}
bool ArgReader::read(std::string_view key, config::RoutePreviewInput& out) {
  return take(key, out, read_record<config::RoutePreviewInput, config::route_preview_input_from_value>);
}

}  // namespace velmora::shell
