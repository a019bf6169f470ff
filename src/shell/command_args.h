#pragma once
// Each command's arguments as a struct of its own. A struct lists its fields
// once, key and member in table order; the table's argument list and the
// reader that fills the struct both come from that list, so a handler reads
// exactly the keys and types the table names:
//
//   struct IdArgs {
//     std::string id;
//     static constexpr auto fields() { return std::tuple{arg("id", &IdArgs::id)}; }
//   };
//
// A member's type is its kind: std::string a text; bool a boolean;
// std::uint64_t a non-negative integer (1.0 is not one); nlohmann::json any
// value, null included; std::vector<std::string> a list of texts;
// http::Headers an object of header names and string values; ProgressChannel
// the call's channel ({"__channel": true}); a configuration record the record
// as its own reader reads it (object or array form). std::optional of a text,
// boolean, JSON value or list is optional: absent and null are none.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/agent_records.h"
#include "config/records/gateway_settings.h"
#include "config/records/provider_model.h"
#include "config/records/route_policy.h"
#include "http/http_types.h"

namespace velmora::shell {

// Sends one progress message (the compact JSON text of an object) to the page
// that made the call. Sending to a page that has gone is silently dropped.
using ProgressChannel = std::function<void(std::string_view json_text)>;

enum class ArgKind {
  text,
  optional_text,
  optional_boolean,
  boolean,
  non_negative_integer,
  json_value,
  text_list,
  optional_list,  // of texts or of any JSON
  optional_json,
  record,
  header_map,
  progress_channel,
};

struct ArgRule {
  std::string_view key;
  ArgKind kind;
};

// "Invalid argument `{key}` for command {cmd}: {reason}".
Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason);

template <class Struct, class Member>
struct ArgField {
  std::string_view key;
  Member Struct::*member;
};

template <class Struct, class Member>
constexpr ArgField<Struct, Member> arg(std::string_view key, Member Struct::*member) {
  return {key, member};
}

template <class M>
constexpr ArgKind arg_kind_of() {
  using std::is_same_v;
  if constexpr (is_same_v<M, std::string>) return ArgKind::text;
  if constexpr (is_same_v<M, std::optional<std::string>>) return ArgKind::optional_text;
  if constexpr (is_same_v<M, bool>) return ArgKind::boolean;
  if constexpr (is_same_v<M, std::optional<bool>>) return ArgKind::optional_boolean;
  if constexpr (is_same_v<M, std::uint64_t>) return ArgKind::non_negative_integer;
  if constexpr (is_same_v<M, nlohmann::json>) return ArgKind::json_value;
  if constexpr (is_same_v<M, std::optional<nlohmann::json>>) return ArgKind::optional_json;
  if constexpr (is_same_v<M, std::vector<std::string>>) return ArgKind::text_list;
  if constexpr (is_same_v<M, std::optional<std::vector<std::string>>> ||
                is_same_v<M, std::optional<std::vector<nlohmann::json>>>) {
    return ArgKind::optional_list;
  }
  if constexpr (is_same_v<M, http::Headers>) return ArgKind::header_map;
  if constexpr (is_same_v<M, ProgressChannel>) return ArgKind::progress_channel;
  return ArgKind::record;
}

// Reads the keys of one call's argument object (extra keys ignored; a value
// that is not an object has none) into the members of its struct, stopping at
// the first absent or mistyped one: "Invalid argument `{key}` for command
// {cmd}: {reason}".
class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args, const ProgressChannel& progress);

  // Each is false once a key failed; later ones then read nothing.
  bool read(std::string_view key, std::string& out);
  bool read(std::string_view key, std::optional<std::string>& out);
  bool read(std::string_view key, bool& out);
  bool read(std::string_view key, std::optional<bool>& out);
  bool read(std::string_view key, std::uint64_t& out);
  bool read(std::string_view key, nlohmann::json& out);
  bool read(std::string_view key, std::optional<nlohmann::json>& out);
  bool read(std::string_view key, std::vector<std::string>& out);
  bool read(std::string_view key, std::optional<std::vector<std::string>>& out);
  bool read(std::string_view key, std::optional<std::vector<nlohmann::json>>& out);
  bool read(std::string_view key, http::Headers& out);
  bool read(std::string_view key, ProgressChannel& out);
  bool read(std::string_view key, config::Provider& out);
  bool read(std::string_view key, config::Model& out);
  bool read(std::string_view key, config::RouteRule& out);
  bool read(std::string_view key, config::RoutingPolicy& out);
  bool read(std::string_view key, config::GatewaySettings& out);
  bool read(std::string_view key, config::PerformanceSettings& out);
  bool read(std::string_view key, config::CustomAgent& out);
  bool read(std::string_view key, config::RoutePreviewInput& out);

  const std::optional<Error>& error() const { return error_; }

 private:
  // Reads the value of `key` with `read` (Status(const json&, Out&)) unless it
  // is none.
  template <class Out, class Read>
  bool take(std::string_view key, Out& out, Read read);

  std::string_view command_;
  const nlohmann::json& args_;
  const ProgressChannel& progress_;
  std::optional<Error> error_;
};

template <class Struct>
Result<Struct> read_command_args(std::string_view command, const nlohmann::json& args,
                                 const ProgressChannel& progress) {
  Struct out{};
  ArgReader reader(command, args, progress);
  std::apply([&](const auto&... field) { return (reader.read(field.key, out.*field.member) && ...); },
             Struct::fields());
  if (reader.error()) return *reader.error();
  return out;
}

template <class Struct, class Member>
constexpr ArgRule arg_rule(const ArgField<Struct, Member>& field) {
  return ArgRule{field.key, arg_kind_of<Member>()};
}

template <class Struct>
std::vector<ArgRule> arg_rules() {
  return std::apply([](const auto&... field) { return std::vector<ArgRule>{arg_rule(field)...}; }, Struct::fields());
}

// --- the structs, shared by the commands whose arguments are the same ---

struct NoArgs {
  static constexpr auto fields() { return std::tuple<>(); }
};

struct IdArgs {
  std::string id;
  static constexpr auto fields() { return std::tuple{arg("id", &IdArgs::id)}; }
};

struct SpeedTestArgs {
  std::vector<std::string> ids;
  static constexpr auto fields() { return std::tuple{arg("ids", &SpeedTestArgs::ids)}; }
};

struct PerformanceSettingsArgs {
  config::PerformanceSettings settings;
  static constexpr auto fields() { return std::tuple{arg("settings", &PerformanceSettingsArgs::settings)}; }
};

struct RequestLogsArgs {
  std::string since;
  static constexpr auto fields() { return std::tuple{arg("since", &RequestLogsArgs::since)}; }
};

struct SaveProviderArgs {
  config::Provider provider;
  std::optional<std::string> api_key;
  std::optional<bool> add_test_model;
  std::optional<std::string> original_id;
  std::optional<bool> creating;
  static constexpr auto fields() {
    return std::tuple{arg("provider", &SaveProviderArgs::provider), arg("apiKey", &SaveProviderArgs::api_key),
                      arg("addTestModel", &SaveProviderArgs::add_test_model),
                      arg("originalId", &SaveProviderArgs::original_id), arg("creating", &SaveProviderArgs::creating)};
  }
};

struct ImportProvidersArgs {
  std::string source;
  static constexpr auto fields() { return std::tuple{arg("source", &ImportProvidersArgs::source)}; }
};

struct SaveModelArgs {
  config::Model model;
  static constexpr auto fields() { return std::tuple{arg("model", &SaveModelArgs::model)}; }
};

struct SaveRouteArgs {
  config::RouteRule route;
  bool creating = false;
  std::optional<std::string> api_key;
  std::optional<std::string> original_id;
  static constexpr auto fields() {
    return std::tuple{arg("route", &SaveRouteArgs::route), arg("creating", &SaveRouteArgs::creating),
                      arg("apiKey", &SaveRouteArgs::api_key), arg("originalId", &SaveRouteArgs::original_id)};
  }
};

struct SavePolicyArgs {
  config::RoutingPolicy policy;
  std::optional<std::string> velmora_key;
  static constexpr auto fields() {
    return std::tuple{arg("policy", &SavePolicyArgs::policy), arg("velmoraKey", &SavePolicyArgs::velmora_key)};
  }
};

struct PolicyTestArgs {
  config::RoutingPolicy policy;
  std::optional<std::string> api_key;
  static constexpr auto fields() {
    return std::tuple{arg("policy", &PolicyTestArgs::policy), arg("apiKey", &PolicyTestArgs::api_key)};
  }
};

struct GatewaySettingsArgs {
  config::GatewaySettings gateway;
  static constexpr auto fields() { return std::tuple{arg("gateway", &GatewaySettingsArgs::gateway)}; }
};

struct ResetHealthArgs {
  std::optional<std::string> model_id;
  static constexpr auto fields() { return std::tuple{arg("modelId", &ResetHealthArgs::model_id)}; }
};

struct PreviewRouteArgs {
  config::RoutePreviewInput input;
  static constexpr auto fields() { return std::tuple{arg("input", &PreviewRouteArgs::input)}; }
};

struct DebugRequestArgs {
  std::string target;
  std::string endpoint;
  nlohmann::json prompt;
  std::optional<std::vector<nlohmann::json>> history;
  std::optional<nlohmann::json> parameters;
  std::optional<std::string> session_id;
  ProgressChannel on_progress;
  static constexpr auto fields() {
    return std::tuple{arg("target", &DebugRequestArgs::target),         arg("endpoint", &DebugRequestArgs::endpoint),
                      arg("prompt", &DebugRequestArgs::prompt),         arg("history", &DebugRequestArgs::history),
                      arg("parameters", &DebugRequestArgs::parameters), arg("sessionId", &DebugRequestArgs::session_id),
                      arg("onProgress", &DebugRequestArgs::on_progress)};
  }
};

struct OpenAgentConfigArgs {
  std::string id;
  std::uint64_t index = 0;
  static constexpr auto fields() {
    return std::tuple{arg("id", &OpenAgentConfigArgs::id), arg("index", &OpenAgentConfigArgs::index)};
  }
};

struct CustomAgentArgs {
  config::CustomAgent agent;
  static constexpr auto fields() { return std::tuple{arg("agent", &CustomAgentArgs::agent)}; }
};

struct ConnectAgentArgs {
  std::string id;
  std::string route_id;
  std::optional<std::vector<std::string>> route_ids;
  std::optional<bool> only_connected;
  static constexpr auto fields() {
    return std::tuple{arg("id", &ConnectAgentArgs::id), arg("routeId", &ConnectAgentArgs::route_id),
                      arg("routeIds", &ConnectAgentArgs::route_ids),
                      arg("onlyConnected", &ConnectAgentArgs::only_connected)};
  }
};

struct ProviderDraftArgs {
  config::Provider provider;
  std::optional<std::string> api_key;
  static constexpr auto fields() {
    return std::tuple{arg("provider", &ProviderDraftArgs::provider), arg("apiKey", &ProviderDraftArgs::api_key)};
  }
};

struct DebugCurlArgs {
  std::string id;
  std::string endpoint;
  nlohmann::json body;
  http::Headers headers;
  ProgressChannel on_progress;
  static constexpr auto fields() {
    return std::tuple{arg("id", &DebugCurlArgs::id), arg("endpoint", &DebugCurlArgs::endpoint),
                      arg("body", &DebugCurlArgs::body), arg("headers", &DebugCurlArgs::headers),
                      arg("onProgress", &DebugCurlArgs::on_progress)};
  }
};

}  // namespace velmora::shell
