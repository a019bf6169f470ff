/*
 * Tests how the models and routes picked for an agent become a list of entries, and whether a
 * single route can serve as a binding. expand_model_selection turns each selected key into a key,
 * a public id and a display name, and stops at the first key it cannot use.
 * resolve_binding_candidate takes a route that need not be in the configuration and reports only
 * success or an error. Both work against selection_config, which mixes usable models with disabled
 * ones. A last test covers the ordering of selections by agent id.
 */
#include "routing/router/selection_expansion.h"

#include <gtest/gtest.h>

#include "support/router_fixtures_support.h"

namespace velmora::routing {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// Only a, b and twin can be used: "dark" is enabled but its provider is not, and "idle" is itself
// disabled. The two cases are kept apart because either switch alone must rule a model out.
config::AppConfig selection_config() {
  config::AppConfig c;
  c.providers = {provider("p1"), provider("p2"), provider("off", /*enabled=*/false)};
  c.models = {
      model("a", "p1", "gpt-x"),
      model("b", "p2", "claude"),
      model("dark", "off", "llama"),  // provider disabled
      model("idle", "p1", "idle", /*enabled=*/false),
      model("twin", "p1", "gpt-x"),  // same public id as a (an invalid configuration)
  };
  config::RouteRule zun_all = make_route("zun-all", "zun", {});
  // Stands in for a list of ids: the route names no models and takes its candidates from all of
  // them.
  zun_all.all_models = true;
  c.routes = {make_route("rr", "round_robin", {"a", "b"}), make_route("off-route", "fixed", {"a"}, false),
              make_route("dark-only", "fixed", {"dark"}), zun_all};
  return c;
}

TEST(ExpandModelSelection, Entries) {
  // "model/b" is selected twice and must give one entry, at its first place. The others follow in
  // the order selected, not in configuration order.
  const auto r = expand_model_selection(selection_config(), Strings{"model/b", "rr", "model/b", "model/a"});
  ASSERT_TRUE(r.ok()) << r.error().message;
  const std::vector<config::Entry> expected = {
      {"model/b", "p2/claude", "Model b"},
      {"rr", "velmora/rr", "Route rr"},
      {"model/a", "p1/gpt-x", "Model a"},
  };
  EXPECT_EQ(*r, expected);
}

TEST(ExpandModelSelection, Errors) {
  struct Row {
    const char* label;
    Strings selection;
    std::string error;
  };
  // "model/a" and "model/twin" are different keys that both lead to p1/gpt-x, so they conflict,
  // while a repeated "model/a" is merely dropped. In the last row "nowhere" comes before
  // "model/zz", so the route error is the one reported.
  const std::vector<Row> rows = {
      {"empty selection", {}, "Select at least one model or route"},
      {"repeated model gives one entry", {"model/a", "model/a"}, ""},
      {"unknown model", {"model/zz"}, "Model is unavailable"},
      {"disabled model", {"model/idle"}, "Model is unavailable"},
      {"model of a disabled provider", {"model/dark"}, "Model is unavailable"},
      {"unknown route", {"nowhere"}, "Route is unavailable"},
      {"disabled route", {"off-route"}, "Route is unavailable"},
      {"route without a usable model", {"dark-only"}, "No compatible enabled candidate for this route"},
      {"two entries with one public id", {"model/a", "model/twin"}, "Selected models have conflicting public IDs"},
      {"first error ends it", {"model/a", "nowhere", "model/zz"}, "Route is unavailable"},
  };
  for (const Row& row : rows) {
    const auto r = expand_model_selection(selection_config(), row.selection);
    if (row.error.empty()) {
      ASSERT_TRUE(r.ok()) << row.label << ": " << r.error().message;
      // The only accepted row repeats one model, so one entry is the right count. A new accepted
      // row with more entries would need its own expectation.
      EXPECT_EQ(r->size(), 1u) << row.label;
    } else {
      ASSERT_FALSE(r.ok()) << row.label;
      EXPECT_EQ(r.error().message, row.error) << row.label;
    }
  }
}

TEST(ExpandModelSelection, EmptyListsInTheConfiguration) {
  // Model "a" is still there and enabled, but without its provider it counts as unavailable. Each
  // case changes its own copy of the configuration.
  config::AppConfig no_providers = selection_config();
  no_providers.providers.clear();
  EXPECT_EQ(expand_model_selection(no_providers, Strings{"model/a"}).error().message, "Model is unavailable");
  config::AppConfig no_routes = selection_config();
  no_routes.routes.clear();
  EXPECT_EQ(expand_model_selection(no_routes, Strings{"rr"}).error().message, "Route is unavailable");
}

TEST(ResolveBindingCandidate, Table) {
  const config::AppConfig c = selection_config();
  config::RouteRule stale_ids = make_route("stale", "round_robin", {"ghost", "a", "ghost"});
  // The weight 0 would fail validation if "ghost" were still listed. Passing proves that both the
  // id, though listed twice, and its settings go before the route is validated.
  stale_ids.model_settings["ghost"] = {0, 0};  // invalid weight, dropped with the id
  config::RouteRule zun_all = make_route("zun-all", "zun", {});
  zun_all.all_models = true;
  config::RouteRule bad_weight = make_route("bad", "round_robin", {"a"});
  // Here the id is a real model, so its weight of 0 reaches validation and is refused, being below
  // the minimum of 1.
  bad_weight.model_settings["a"] = {0, 0};
  // Has a usable model, so only the upper-case letters in the route id can make it fail.
  config::RouteRule bad_id = make_route("Bad-Id", "fixed", {"a"});

  struct Row {
    const char* label;
    config::RouteRule route;
    std::string error;  // empty: passes
  };
  const std::vector<Row> rows = {
      {"valid route", make_route("rr", "round_robin", {"a", "b"}), ""},
      {"unknown ids are dropped before validation", stale_ids, ""},
      {"zun with all_models and no ids", zun_all, ""},
      {"disabled route", make_route("x", "fixed", {"a"}, false), "No compatible enabled candidate for this route"},
      {"only a model of a disabled provider", make_route("x", "fixed", {"dark"}),
       "No compatible enabled candidate for this route"},
      {"only a disabled model", make_route("x", "fixed", {"idle"}), "No compatible enabled candidate for this route"},
      {"no listed models", make_route("x", "round_robin", {}), "No compatible enabled candidate for this route"},
      {"validation error passes through", bad_weight,
       "Weight must be between 1 and 10000; priority between 0 and 1000000"},
      {"id checked by validation", bad_id, "Use lowercase letters, numbers, hyphens or underscores for the route ID"},
  };
  for (const Row& row : rows) {
    const Status s = resolve_binding_candidate(c, row.route);
    if (row.error.empty()) {
      EXPECT_TRUE(s.ok()) << row.label << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s.ok()) << row.label;
      EXPECT_EQ(s.error().message, row.error) << row.label;
    }
  }
}

TEST(ResolveBindingCandidate, UnknownApiTypeIsNoCandidate) {
  config::AppConfig c = selection_config();
  // The same route with "a" and "b" passes in the table above, so the API type is the only cause
  // of the failure here.
  for (config::Model& m : c.models) m.api_type = "grpc";
  EXPECT_EQ(resolve_binding_candidate(c, make_route("rr", "round_robin", {"a", "b"})).error().message,
            "No compatible enabled candidate for this route");
}

TEST(SortedEntries, AscendingAgentIds) {
  // "Z" has an empty selection and must still appear in the result. Each selection has to travel
  // with its agent id when the order changes.
  std::vector<std::pair<std::string, Strings>> selections = {{"b", {"model/a"}}, {"a", {"rr"}}, {"Z", {}}};
  const auto sorted = sorted_entries(selections);
  ASSERT_EQ(sorted.size(), 3u);
  EXPECT_EQ(sorted[0].first, "Z");  // byte order: upper case first
  EXPECT_EQ(sorted[1].first, "a");
  EXPECT_EQ(sorted[2].first, "b");
  EXPECT_EQ(sorted[1].second, Strings{"rr"});
}

}  // namespace
}  // namespace velmora::routing
