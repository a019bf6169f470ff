#include "shell/commands.h"

#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "common/json_reader.h"
#include "config/records/agent_records.h"
#include "config/records/gateway_settings.h"
#include "config/records/provider_model.h"
#include "config/records/route_policy.h"
#include "http/http_types.h"

namespace velmora::shell {
namespace {

template <class T, Result<T> (*from_value)(const nlohmann::json&)>
ArgRule record(std::string_view key) {
  ArgRule entry{key, ArgKind::record, {}, false};
  entry.read_record = [](const nlohmann::json& value) -> Result<std::any> {
    Result<T> read = from_value(value);
    if (!read.ok()) return std::move(read).error();
    return std::any(std::move(*read));
  };
  return entry;
}

ArgRule arg(std::string_view key, ArgKind kind) {
  return ArgRule{key, kind, {}, false};
}

ArgRule optional_list(std::string_view key, bool text_elements) {
  return ArgRule{key, ArgKind::optional_list, {}, text_elements};
}

using K = ArgKind;

const auto kProvider = record<config::Provider, config::provider_from_value>;
const auto kModel = record<config::Model, config::model_from_value>;
const auto kRoute = record<config::RouteRule, config::route_from_value>;
const auto kPolicy = record<config::RoutingPolicy, config::policy_from_value>;
const auto kGateway = record<config::GatewaySettings, config::gateway_settings_from_value>;
const auto kPerformance = record<config::PerformanceSettings, config::performance_settings_from_value>;
const auto kCustomAgent = record<config::CustomAgent, config::custom_agent_from_value>;
const auto kPreview = record<config::RoutePreviewInput, config::route_preview_input_from_value>;

std::vector<CommandEntry> make_specs() {
  std::vector<CommandEntry> s;
  auto add = [&](std::string_view name, std::vector<ArgRule> args, bool snapshot = false) {
    s.push_back(CommandEntry{name, std::move(args), snapshot, false});
  };
  add("get_snapshot", {}, /*snapshot=*/true);
  add("start_model_speed_tests", {arg("ids", K::text_list)});
  add("cancel_model_speed_tests", {});
  add("save_performance_settings", {kPerformance("settings")});
  add("get_request_logs", {arg("since", K::text)});
  add("save_provider",
      {kProvider("provider"), arg("apiKey", K::optional_text), arg("addTestModel", K::optional_boolean),
       arg("originalId", K::optional_text), arg("creating", K::optional_boolean)},
      true);
  add("import_providers", {arg("source", K::text)});
  add("delete_provider", {arg("id", K::text)}, true);
  add("save_model", {kModel("model")}, true);
  add("save_route",
      {kRoute("route"), arg("creating", K::boolean), arg("apiKey", K::optional_text),
       arg("originalId", K::optional_text)},
      true);
  add("delete_route", {arg("id", K::text)}, true);
  add("get_model_performance", {});
  add("delete_model", {arg("id", K::text)}, true);
  add("save_policy", {kPolicy("policy"), arg("velmoraKey", K::optional_text)}, true);
  add("test_zun_settings", {kPolicy("policy"), arg("apiKey", K::optional_text)});
  add("save_gateway_settings", {kGateway("gateway")}, true);
  add("reset_gateway_health", {arg("modelId", K::optional_text)}, true);
  add("get_gateway_health", {});
  add("start_proxy", {}, /*snapshot=*/true);
  add("stop_proxy", {}, /*snapshot=*/true);
  add("pause_proxy", {}, /*snapshot=*/true);
  add("preview_route", {kPreview("input")});
  add("debug_request", {arg("target", K::text), arg("endpoint", K::text), arg("prompt", K::json_value),
                        optional_list("history", /*text_elements=*/false), arg("parameters", K::optional_json),
                        arg("sessionId", K::optional_text), arg("onProgress", K::progress_channel)});
  add("detect_agents", {});
  add("open_agent_config", {arg("id", K::text), arg("index", K::non_negative_integer)});
  add("launch_agent", {arg("id", K::text)});
  add("save_custom_agent", {kCustomAgent("agent")}, true);
  add("test_custom_agent", {kCustomAgent("agent")});
  add("connect_agent",
      {arg("id", K::text), arg("routeId", K::text), optional_list("routeIds", /*text_elements=*/true),
       arg("onlyConnected", K::optional_boolean)},
      true);
  add("restore_agent", {arg("id", K::text)}, true);
  add("test_provider", {arg("id", K::text)});
  add("test_provider_draft", {kProvider("provider"), arg("apiKey", K::optional_text)});
  add("debug_curl", {arg("id", K::text), arg("endpoint", K::text), arg("body", K::json_value),
                     arg("headers", K::header_map), arg("onProgress", K::progress_channel)});
  add("cancel_debug_curl", {arg("id", K::text)});
  s.back().immediate = true;
  return s;
}

// The reader's own words for a value of the wrong type, e.g.
// "invalid type: integer `5`, expected a string".
template <class T>
Result<T> read_as(const nlohmann::json& value) {
  json::ValueSource source(value);
  T out{};
  RETURN_IF_ERROR(json::read_json(source, out));
  return out;
}

Result<std::any> read_integer(const nlohmann::json& value) {
  // A float, even 1.0, is not an index.
  if (!value.is_number_integer() && !value.is_number_unsigned()) {
    json::ValueSource source(value);
    return json::invalid_type(source, "a non-negative integer");
  }
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
    return make_error("invalid value: integer `" + value.dump() + "`, expected a non-negative integer");
  }
  return std::any(value.get<std::uint64_t>());
}

Result<std::any> read_headers(const nlohmann::json& value) {
  if (!value.is_object()) {
    json::ValueSource source(value);
    return json::invalid_type(source, "a map");
  }
  http::Headers headers;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_string()) {
      json::ValueSource source(*it);
      return json::invalid_type(source, "a string");
    }
    headers.push_back({it.key(), it->get<std::string>()});
  }
  return std::any(std::move(headers));
}

Result<std::any> read_value(const CommandEntry& entry, const ArgRule& a, const nlohmann::json& value,
                            const ProgressChannel& progress) {
  auto wrap = [](auto read) -> Result<std::any> {
    if (!read.ok()) return std::move(read).error();
    return std::any(std::move(*read));
  };
  switch (a.kind) {
    case ArgKind::text:
    case ArgKind::optional_text:
      return wrap(read_as<std::string>(value));
    case ArgKind::boolean:
    case ArgKind::optional_boolean:
      return wrap(read_as<bool>(value));
    case ArgKind::non_negative_integer:
      return read_integer(value);
    case ArgKind::json_value:
    case ArgKind::optional_json:
      return std::any(value);
    case ArgKind::text_list:
      return wrap(read_as<std::vector<std::string>>(value));
    case ArgKind::optional_list:
      if (a.text_elements) return wrap(read_as<std::vector<std::string>>(value));
      if (!value.is_array()) {
        json::ValueSource source(value);
        return json::invalid_type(source, "a sequence");
      }
      return std::any(std::vector<nlohmann::json>(value.begin(), value.end()));
    case ArgKind::record:
      return a.read_record(value);
    case ArgKind::header_map:
      return read_headers(value);
    case ArgKind::progress_channel: {
      const auto marker = value.is_object() ? value.find("__channel") : value.end();
      if (!value.is_object() || marker == value.end() || *marker != true) {
        return make_error("expected a progress channel");
      }
      return std::any(progress ? progress : ProgressChannel([](std::string_view) {}));
    }
  }
  (void)entry;
  return make_error("unknown argument kind");
}

bool is_optional(ArgKind kind) {
  return kind == ArgKind::optional_text || kind == ArgKind::optional_boolean || kind == ArgKind::optional_list ||
         kind == ArgKind::optional_json;
}

}  // namespace

const std::vector<CommandEntry>& command_entries() {
  static const std::vector<CommandEntry> entries = make_specs();
  return entries;
}

const CommandEntry* find_command_entry(std::string_view name) {
  for (const CommandEntry& entry : command_entries()) {
    if (entry.name == name) return &entry;
  }
  for (const CommandEntry& entry : host_command_entries()) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

Error invalid_argument(std::string_view command, std::string_view key, std::string_view reason) {
  return make_error(
      "Invalid argument `" + std::string(key) + "` for command " + std::string(command) + ": " + std::string(reason),
      ErrorKind::invalid_argument);
}

Error unknown_command(std::string_view name) {
  return make_error("Unknown command: " + std::string(name), ErrorKind::not_found);
}

Result<Args> read_args(const CommandEntry& entry, const nlohmann::json& args, ProgressChannel progress) {
  Args out;
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& object = args.is_object() ? args : kEmpty;
  for (const ArgRule& a : entry.args) {
    const auto it = object.find(std::string(a.key));
    const bool absent = it == object.end();
    if (absent || (it->is_null() && a.kind != ArgKind::json_value)) {
      if (is_optional(a.kind)) continue;
      return invalid_argument(entry.name, a.key, absent ? "missing required key" : "null is not allowed");
    }
    Result<std::any> value = read_value(entry, a, *it, progress);
    if (!value.ok()) return invalid_argument(entry.name, a.key, value.error().full_message());
    out.set(a.key, std::move(*value));
  }
  return out;
}

void CommandTable::add(std::string_view name, CommandHandler handler) {
  handlers_.insert_or_assign(std::string(name), std::move(handler));
}

void CommandTable::add_text(std::string_view name, TextCommandHandler handler) {
  text_handlers_.insert_or_assign(std::string(name), std::move(handler));
}

const CommandHandler* CommandTable::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

const TextCommandHandler* CommandTable::find_text(std::string_view name) const {
  auto it = text_handlers_.find(name);
  return it == text_handlers_.end() ? nullptr : &it->second;
}

CommandTable build_command_table() {
  CommandTable table;
  register_snapshot_commands(table);
  register_gateway_commands(table);
  register_config_commands(table);
  register_performance_commands(table);
  register_diagnostics_commands(table);
  register_agent_commands(table);
  return table;
}

namespace {

// One call of `handler` with the arguments of `entry`; nothing it throws escapes.
template <class Task, class Handler>
Task run_handler(const CommandEntry& entry, const Handler& handler, const nlohmann::json& args,
                 CommandContext context) {
  Result<Args> read = read_args(entry, args, context.progress);
  if (!read.ok()) co_return std::move(read).error();
  try {
    co_return co_await handler(context, *read);
  } catch (const std::exception& e) {
    co_return make_error(e.what());
  } catch (...) {
    co_return make_error("Command failed");
  }
}

}  // namespace

CommandTask invoke_command(const CommandTable& table, std::string name, nlohmann::json args, CommandContext context) {
  const CommandEntry* entry = find_command_entry(name);
  if (entry != nullptr) {
    if (const TextCommandHandler* text = table.find_text(name)) {
      Result<JsonText> answer = co_await run_handler<TextCommandTask>(*entry, *text, args, std::move(context));
      if (!answer.ok()) co_return std::move(answer).error();
      nlohmann::ordered_json value = nlohmann::ordered_json::parse(answer->joined(), nullptr, false);
      if (value.is_discarded()) co_return make_error("Command failed");
      co_return value;
    }
  }
  const CommandHandler* handler = entry != nullptr ? table.find(name) : nullptr;
  if (handler == nullptr) co_return unknown_command(name);
  co_return co_await run_handler<CommandTask>(*entry, *handler, args, std::move(context));
}

TextCommandTask invoke_command_text(const CommandTable& table, std::string name, nlohmann::json args,
                                    CommandContext context) {
  const CommandEntry* entry = find_command_entry(name);
  if (entry != nullptr) {
    if (const TextCommandHandler* text = table.find_text(name)) {
      co_return co_await run_handler<TextCommandTask>(*entry, *text, args, std::move(context));
    }
  }
  CommandResult value = co_await invoke_command(table, std::move(name), std::move(args), std::move(context));
  if (!value.ok()) co_return std::move(value).error();
  co_return JsonText(value->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace velmora::shell
