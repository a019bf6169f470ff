// The page's record types (ui/src/lib/types.ts) against the keys the backend writes.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agents/catalog/agent_status.h"
#include "common/json/record.h"
#include "config/records/agent_records.h"
#include "config/records/gateway_settings.h"
#include "config/records/provider_model.h"
#include "config/records/request_log.h"
#include "config/records/route_policy.h"
#include "diagnostics/speed_test/performance_view.h"
#include "diagnostics/speed_test/speed_test_state.h"
#include "gateway/server/gateway_server.h"
#include "routing/health/health_registry.h"
#include "routing/performance/performance_stats.h"
#include "shell/snapshot.h"

namespace velmora::shell {
namespace {

using Keys = std::vector<std::string>;

// The keys of a JSON object's text, in its order.
Keys object_keys(const std::string& text) {
  Keys out;
  const nlohmann::ordered_json object = nlohmann::ordered_json::parse(text);
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// A record written from its defaults: every field of its table, in table order.
template <class T>
Keys written_keys(const T& value = T{}) {
  return object_keys(json::to_text(value));
}

// Each `export interface Name { key: T; key?: T; }` of the text, its keys in order; a field
// line it cannot read is kept as "unreadable: ..." so the comparison shows it.
std::map<std::string, Keys> page_interfaces(const std::string& text) {
  std::map<std::string, Keys> out;
  const std::string head = "export interface ";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const std::size_t name_start = at + head.size();
    const std::size_t open = text.find('{', name_start);
    std::string name = text.substr(name_start, open - name_start);
    name.erase(name.find_last_not_of(' ') + 1);
    Keys& keys = out[name];
    int depth = 0;
    std::size_t field = open + 1;
    for (std::size_t i = open; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '{' || c == '<' || c == '(' || c == '[') ++depth;
      if (c == '}' || c == '>' || c == ')' || c == ']') --depth;
      if (depth == 0) break;
      if (c != ';' || depth != 1) continue;
      std::string body = text.substr(field, i - field);
      body.erase(0, body.find_first_not_of(" \n"));
      const std::size_t colon = body.find(':');
      std::string key = body.substr(0, colon);
      if (!key.empty() && key.back() == '?') key.pop_back();
      const bool readable = colon != std::string::npos && !key.empty() &&
                            key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_0123456789") == std::string::npos;
      keys.push_back(readable ? key : "unreadable: " + body.substr(0, 40));
      field = i + 1;
    }
  }
  return out;
}

TEST(PageTypes, ReaderTakesEachInterfaceAndItsKeys) {
  const auto read = page_interfaces(
      "// x\nexport interface A {\n  b: string;\n  c?: Record<string, { d: number; e: string }> | null;\n}\n"
      "export type F = { g: number };\nexport interface H {\n  Bad Key: number;\n}\n");
  EXPECT_EQ(read, (std::map<std::string, Keys>{{"A", {"b", "c"}}, {"H", {"unreadable: Bad Key: number"}}}));
}

// The page reads each record by these keys: one the backend does not write, or writes
// under another name, reads as undefined where the types promise a value.
TEST(PageTypes, RecordKeysMatchWhatTheBackendWrites) {
  std::ifstream file(VELMORA_UI_TYPES);
  ASSERT_TRUE(file) << VELMORA_UI_TYPES;
  std::stringstream text;
  text << file.rdbuf();
  const std::map<std::string, Keys> page = page_interfaces(text.str());

  const std::map<std::string, Keys> backend = {
      {"Provider", written_keys<config::Provider>()},
      {"Model", written_keys<config::Model>()},
      {"RoutingPolicy", written_keys<config::RoutingPolicy>()},
      {"RouteModelSettings", written_keys<config::RouteModelSettings>()},
      {"RouteRule", written_keys<config::RouteRule>()},
      {"GatewaySettings", written_keys<config::GatewaySettings>()},
      {"PerformanceSettings", written_keys<config::PerformanceSettings>()},
      {"HealthView", written_keys<routing::HealthView>()},
      {"Entry", written_keys<config::Entry>()},
      {"Injection", written_keys<config::Injection>()},
      {"CustomAgent", written_keys<config::CustomAgent>()},
      {"AgentStatus", object_keys(agents::agent_status_to_json(agents::AgentStatus{}))},
      {"GatewayStatus", object_keys(gateway::gateway_status_json(gateway::GatewayStatus{}))},
      {"RouteEvent", written_keys<config::RouteEvent>()},
      {"Snapshot", object_keys(snapshot_json(Snapshot{}))},
      {"Attempt", written_keys<config::Attempt>()},
      {"RequestLog", written_keys<config::RequestLog>()},
      {"PerformanceStats", object_keys(routing::performance_stats_to_json(routing::PerformanceStats{}).dump())},
      {"SpeedTestJob", object_keys(diagnostics::speed_test_job_to_json(diagnostics::SpeedTestJob{}))},
      {"ModelPerformanceView", written_keys<diagnostics::ModelPerformanceView>()},
  };
  // Composed by the command that answers it, around a snapshot.
  const std::map<std::string, Keys> composed = {{"ImportResult", {"snapshot", "imported", "skipped"}}};

  std::set<std::string> unchecked;
  for (const auto& [name, keys] : page) {
    if (backend.count(name) != 0) {
      EXPECT_EQ(keys, backend.at(name)) << name;
    } else if (composed.count(name) != 0) {
      EXPECT_EQ(keys, composed.at(name)) << name;
    } else {
      unchecked.insert(name);
    }
  }
  // A new record type gets its row above; a row whose type went away goes too.
  EXPECT_EQ(unchecked, std::set<std::string>{});
  EXPECT_EQ(page.size(), backend.size() + composed.size());
}

}  // namespace
}  // namespace velmora::shell
