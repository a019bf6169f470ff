// The command table and how a call's arguments are read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/records/provider_model.h"
#include "http/http_types.h"
#include "shell/commands.h"

namespace velmora::shell {
namespace {

using nlohmann::json;

TEST(CommandTable, NamesArgumentsAndSnapshotRowsInTableOrder) {
  const std::vector<std::string> expected = {
      "get_snapshot",
      "start_model_speed_tests(ids)",
      "cancel_model_speed_tests",
      "save_performance_settings(settings)",
      "get_request_logs(since)",
      "save_provider(provider,apiKey?,addTestModel?,originalId?,creating?)",
      "import_providers(source)",
      "delete_provider(id)",
      "save_model(model)",
      "save_route(route,creating,apiKey?,originalId?)",
      "delete_route(id)",
      "get_model_performance",
      "delete_model(id)",
      "save_policy(policy,velmoraKey?)",
      "test_zun_settings(policy,apiKey?)",
      "save_gateway_settings(gateway)",
      "reset_gateway_health(modelId?)",
      "get_gateway_health",
      "start_proxy",
      "stop_proxy",
      "pause_proxy",
      "preview_route(input)",
      "debug_request(target,endpoint,prompt,history?,parameters?,sessionId?,onProgress)",
      "detect_agents",
      "open_agent_config(id,index)",
      "launch_agent(id)",
      "save_custom_agent(agent)",
      "test_custom_agent(agent)",
      "connect_agent(id,routeId,routeIds?,onlyConnected?)",
      "restore_agent(id)",
      "test_provider(id)",
      "test_provider_draft(provider,apiKey?)",
      "debug_curl(id,endpoint,body,headers,onProgress)",
      "cancel_debug_curl(id)"};
  std::vector<std::string> actual;
  std::vector<int> snapshot_rows;
  int row = 0;
  for (const CommandEntry& entry : command_entries()) {
    ++row;
    std::string text(entry.name);
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
      const ArgKind k = entry.args[i].kind;
      const bool optional = k == ArgKind::optional_text || k == ArgKind::optional_boolean ||
                            k == ArgKind::optional_list || k == ArgKind::optional_json;
      text += (i == 0 ? "(" : ",") + std::string(entry.args[i].key) + (optional ? "?" : "");
    }
    if (!entry.args.empty()) text += ")";
    actual.push_back(text);
    if (entry.snapshot_result) snapshot_rows.push_back(row);
    EXPECT_EQ(entry.immediate, entry.name == "cancel_debug_curl") << entry.name;
  }
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(snapshot_rows, (std::vector<int>{1, 6, 8, 9, 10, 11, 13, 14, 16, 17, 19, 20, 21, 27, 29, 30}));
}

TEST(CommandTable, NamesMatchExactly) {
  EXPECT_NE(find_command_entry("get_snapshot"), nullptr);
  for (const char* name : {"Get_snapshot", "get_snapshot ", " get_snapshot", "get_snap", "GET_SNAPSHOT", ""}) {
    EXPECT_EQ(find_command_entry(name), nullptr) << name;
  }
  EXPECT_EQ(unknown_command("Get_snapshot").message, "Unknown command: Get_snapshot");
}

// Reads `args` for the command and returns the error text ("" on success).
std::string read_error(std::string_view command, const json& args) {
  const CommandEntry* entry = find_command_entry(command);
  EXPECT_NE(entry, nullptr) << command;
  if (entry == nullptr) return "no such command";
  Result<Args> read = read_args(*entry, args, nullptr);
  return read.ok() ? "" : read.error().message;
}

TEST(ArgumentKinds, AcceptedAndRefusedValues) {
  const std::string index_error = "Invalid argument `index` for command open_agent_config: ";
  struct Case {
    const char* command;
    json args;
    std::string error_prefix;  // "" = accepted
  };
  const std::vector<Case> cases = {
      // text
      {"delete_route", {{"id", "a"}}, ""},
      {"delete_route", json::object(), "Invalid argument `id` for command delete_route: missing required key"},
      {"delete_route", {{"id", nullptr}}, "Invalid argument `id` for command delete_route: "},
      {"delete_route", {{"id", 5}}, "Invalid argument `id` for command delete_route: invalid type"},
      {"delete_route", {{"id", "a"}, {"extra", true}}, ""},
      // optional text: null and absent are none
      {"reset_gateway_health", {{"modelId", nullptr}}, ""},
      {"reset_gateway_health", json::object(), ""},
      {"reset_gateway_health", {{"modelId", 1}}, "Invalid argument `modelId` for command reset_gateway_health: "},
      // boolean vs optional boolean
      {"save_route", {{"route", {{"id", "r"}}}}, "Invalid argument `"},
      {"connect_agent",
       {{"id", "codex"}, {"routeId", "r"}, {"onlyConnected", "yes"}},
       "Invalid argument `onlyConnected` for command connect_agent: "},
      {"connect_agent", {{"id", "codex"}, {"routeId", "r"}, {"onlyConnected", nullptr}}, ""},
      // non-negative integer
      {"open_agent_config", {{"id", "codex"}, {"index", 0}}, ""},
      {"open_agent_config", {{"id", "codex"}, {"index", 3}}, ""},
      {"open_agent_config", {{"id", "codex"}, {"index", -1}}, index_error},
      {"open_agent_config", {{"id", "codex"}, {"index", 0.5}}, index_error},
      {"open_agent_config", {{"id", "codex"}, {"index", 1.0}}, index_error},
      {"open_agent_config", {{"id", "codex"}, {"index", "1"}}, index_error},
      // list of texts
      {"start_model_speed_tests", {{"ids", {"a", "b"}}}, ""},
      {"start_model_speed_tests", {{"ids", {"a", 1}}}, "Invalid argument `ids` for command start_model_speed_tests: "},
      {"start_model_speed_tests", {{"ids", nullptr}}, "Invalid argument `ids`"},
      // optional list, of texts and of any JSON
      {"connect_agent", {{"id", "codex"}, {"routeId", "r"}, {"routeIds", {"r", 2}}}, "Invalid argument `routeIds`"},
      // JSON value: null is a value, absence is not
      {"debug_curl",
       {{"id", "1"},
        {"endpoint", "responses"},
        {"body", nullptr},
        {"headers", json::object()},
        {"onProgress", {{"__channel", true}}}},
       ""},
      {"debug_curl",
       {{"id", "1"}, {"endpoint", "responses"}, {"headers", json::object()}, {"onProgress", {{"__channel", true}}}},
       "Invalid argument `body` for command debug_curl: missing required key"},
      // header map
      {"debug_curl",
       {{"id", "1"},
        {"endpoint", "responses"},
        {"body", json::object()},
        {"headers", {{"x-a", 1}}},
        {"onProgress", {{"__channel", true}}}},
       "Invalid argument `headers`"},
      // progress channel
      {"debug_curl",
       {{"id", "1"},
        {"endpoint", "responses"},
        {"body", json::object()},
        {"headers", json::object()},
        {"onProgress", true}},
       "Invalid argument `onProgress`"},
      {"debug_request",
       {{"target", "velmora/r"},
        {"endpoint", "responses"},
        {"prompt", "hi"},
        {"history", {{{"role", "user"}}}},
        {"onProgress", {{"__channel", true}}}},
       ""},
      {"debug_request",
       {{"target", "velmora/r"},
        {"endpoint", "responses"},
        {"prompt", "hi"},
        {"history", "x"},
        {"onProgress", {{"__channel", true}}}},
       "Invalid argument `history`"},
      // records, object and array form
      {"save_custom_agent", {{"agent", 3}}, "Invalid argument `agent` for command save_custom_agent: "},
      {"save_gateway_settings", {{"gateway", "fast"}}, "Invalid argument `gateway`"},
  };
  for (const Case& c : cases) {
    const std::string error = read_error(c.command, c.args);
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "") << c.command << " " << c.args.dump();
    } else {
      EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.command << " " << c.args.dump() << " gave: " << error;
    }
  }
}

TEST(ArgumentKinds, FirstBadArgumentInTableOrderWins) {
  // Both route and creating are wrong: route comes first in the table.
  EXPECT_EQ(read_error("save_route", {{"route", 1}}).rfind("Invalid argument `route` for command save_route", 0), 0u);
  // save_provider without creating runs; save_route without it does not.
  const json provider = {
      {"id", "p"}, {"name", "P"}, {"kind", "openrouter"}, {"base_url", "https://openrouter.ai/api"}, {"enabled", true}};
  EXPECT_EQ(read_error("save_provider", {{"provider", provider}}), "");
  EXPECT_EQ(read_error("save_provider", {{"provider", json::array({"p"})}}).rfind("Invalid argument `provider`", 0),
            0u);
}

TEST(ArgumentKinds, ValuesReachTheHandlerTyped) {
  const CommandEntry* entry = find_command_entry("debug_curl");
  ASSERT_NE(entry, nullptr);
  std::vector<std::string> sent;
  Result<Args> read = read_args(*entry,
                                {{"id", "run-1"},
                                 {"endpoint", "messages"},
                                 {"body", {{"a", 1}}},
                                 {"headers", {{"x-b", "2"}, {"x-a", "1"}}},
                                 {"onProgress", {{"__channel", true}}}},
                                [&](std::string_view text) { sent.emplace_back(text); });
  ASSERT_TRUE(read.ok()) << read.error().message;
  EXPECT_EQ(read->get<std::string>("id"), "run-1");
  EXPECT_EQ(read->get<json>("body"), (json{{"a", 1}}));
  EXPECT_EQ(read->get<http::Headers>("headers").size(), 2u);
  read->get<ProgressChannel>("onProgress")("{\"x\":1}");
  EXPECT_EQ(sent, std::vector<std::string>{"{\"x\":1}"});

  const CommandEntry* open = find_command_entry("open_agent_config");
  Result<Args> index = read_args(*open, {{"id", "codex"}, {"index", 2}}, nullptr);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->get<std::uint64_t>("index"), 2u);
  const CommandEntry* reset = find_command_entry("reset_gateway_health");
  Result<Args> none = read_args(*reset, {{"modelId", nullptr}}, nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->find<std::string>("modelId"), nullptr);
}

}  // namespace
}  // namespace velmora::shell
