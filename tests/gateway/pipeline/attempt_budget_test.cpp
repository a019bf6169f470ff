/*
 * Checks two lookups over one shared configuration: how many attempts a binding may use, and which
 * binding a request resolves to. Both tests walk a table of rows and label each failure with its
 * row. The configuration mixes usable models with two kinds of unusable ones, so the expected
 * numbers depend on which members are eligible.
 */
#include "gateway/pipeline/attempt_budget.h"

#include <gtest/gtest.h>

#include "support/router_fixtures_support.h"

namespace velmora::gateway {
namespace {

using namespace velmora::routing::test_support;
using nlohmann::json;

config::AppConfig budget_config() {
  config::AppConfig cfg;
  cfg.providers = {provider("p"), provider("off", /*enabled=*/false)};
  for (int i = 0; i < 10; ++i) cfg.models.push_back(model("m" + std::to_string(i), "p", "up" + std::to_string(i)));
  cfg.models.push_back(model("dis", "p", "up-dis", /*enabled=*/false));
  // This model is enabled itself but its provider is not, which makes it as ineligible as "dis".
  cfg.models.push_back(model("orph", "off", "up-orph"));
  // The member list stays empty because all_models takes in every configured model: twelve exist,
  // and ten are eligible without "dis" and "orph".
  config::RouteRule zun_all = make_route("zall", "zun", {});
  zun_all.all_models = true;
  cfg.routes = {make_route("rr3", "round_robin", {"m0", "m1", "m2", "dis", "orph"}),
                zun_all,
                make_route("fixed", "fixed", {"m0", "m1", "m2"}),
                make_route("off", "round_robin", {"m0", "m1"}, /*enabled=*/false),
                make_route("dead", "round_robin", {"dis", "orph"}),
                make_route("zun2", "zun", {"m3", "m4"})};
  return cfg;
}

TEST(AttemptBudget, Table) {
  struct Row {
    const char* label;
    std::uint64_t max_attempts;
    std::string binding;
    std::uint32_t budget;
  } rows[] = {
      {"round robin with three eligible of five", 4, "rr3", 3},
      {"max attempts bounds it", 2, "rr3", 2},
      {"zun with all models: ten eligible", 4, "zall", 4},
      {"zun with two members", 4, "zun2", 2},
      {"fixed route", 4, "fixed", 1},
      {"disabled route", 4, "off", 1},
      {"members all disabled or on disabled providers", 4, "dead", 1},
      {"direct model", 4, "model/m0", 1},
      {"automatic", 4, "auto", 1},
      {"empty", 4, "", 1},
  };
  for (const Row& row : rows) {
    // Rebuilt for each row, as the next line changes it.
    config::AppConfig cfg = budget_config();
    cfg.gateway.max_attempts = row.max_attempts;
    // The smaller of max_attempts and the eligible members wins: rr3 gives min(4, 3) = 3, and 2
    // when the limit is 2. "dead" has no eligible member yet still gets 1.
    EXPECT_EQ(attempt_budget(cfg, row.binding), row.budget) << row.label;
  }
}

TEST(RequestBinding, Table) {
  config::AppConfig cfg = budget_config();
  // Both entries answer to "fast-one", and the first one wins, so the catalogue row expects rr3
  // and not model/m1.
  cfg.agent_catalogs["codex"] = {{"rr3", "fast-one", "Fast"}, {"model/m1", "fast-one", "Shadowed"}};
  struct Row {
    const char* label;
    http::Headers headers;
    json body;
    std::string binding;
  } rows[] = {
      {"route by virtual name", {}, {{"model", "velmora/rr3"}}, "rr3"},
      {"route by route/ form", {}, {{"model", "route/zun2"}}, "zun2"},
      {"model by public id", {}, {{"model", "p/up1"}}, "model/m1"},
      {"auto", {}, {{"model", "auto"}}, "auto"},
      {"unknown model leaves it empty", {}, {{"model", "nope"}}, ""},
      {"model not a string", {}, {{"model", 5}}, ""},
      {"binding header replaces", {{"x-velmora-binding", "zall"}}, {{"model", "velmora/rr3"}}, "zall"},
      {"empty binding header clears", {{"x-velmora-binding", ""}}, {{"model", "velmora/rr3"}}, ""},
      {"unreadable binding header is ignored", {{"x-velmora-binding", "z\x01"}}, {{"model", "velmora/rr3"}}, "rr3"},
      {"catalogue entry replaces the header",
       {{"x-velmora-binding", "zall"}, {"x-velmora-agent", "codex"}},
       {{"model", "fast-one"}},
       "rr3"},
      {"agent without a matching entry", {{"x-velmora-agent", "codex"}}, {{"model", "velmora/zun2"}}, "zun2"},
      {"agent without a catalogue", {{"x-velmora-agent", "claude"}}, {{"model", "velmora/zun2"}}, "zun2"},
  };
  for (const Row& row : rows) EXPECT_EQ(request_binding(cfg, row.headers, row.body), row.binding) << row.label;
}

}  // namespace
}  // namespace velmora::gateway
