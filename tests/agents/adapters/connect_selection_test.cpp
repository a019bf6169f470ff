// The checks a connect makes before it locks anything: the selection list, the
// catalogue, and the default binding's candidates.

#include "agents/adapters/connect_selection.h"

#include <gtest/gtest.h>

#include "support/routing_fixtures_support.h"

namespace velmora::agents {
namespace {

using testing_routing::make_model;
using testing_routing::make_provider;
using testing_routing::make_route;

// p1 (enabled) with m1, m2; p2 (disabled) with m3; routes r1 [m1], r2 [m2],
// r3 [m1, m2].
config::AppConfig base_config() {
  // Built anew and returned by value, so a test can alter its copy without affecting the others.
  config::AppConfig c;
  c.providers = {make_provider("p1"), make_provider("p2")};
  c.providers[1].enabled = false;
  // m1 and m2 name no provider and end up under p1, as the expected ids such as p1/up-m1 show; m3
  // is placed under the disabled p2.
  c.models = {make_model({.id = "m1"}), make_model({.id = "m2"}), make_model({.id = "m3", .provider_id = "p2"})};
  c.routes = {make_route("r1", "fixed", {"m1"}), make_route("r2", "fixed", {"m2"}),
              make_route("r3", "round_robin", {"m1", "m2"})};
  return c;
}

TEST(ConnectCatalog, ChecksInOrder) {
  using Ids = std::optional<std::vector<std::string>>;
  // An absent route_ids means that the default is connected alone, which differs from an empty
  // list: an empty list cannot contain the default and is refused.
  struct Case {
    const char* label;
    std::function<void(config::AppConfig&)> edit;
    std::string route_id;
    Ids route_ids;
    std::string error;  // empty: succeeds
  };
  // In the conflict case both models sit under p1, so giving m2 the upstream id of m1 makes both
  // public ids p1/up-m1. The r3 cases form a pair: with grpc and websocket no candidate remains,
  // while changing m1 alone leaves m2 usable and the connect succeeds.
  const std::vector<Case> cases{
      {"default outside the list", nullptr, "r3", Ids({"r1", "r2"}), "Default model must be selected"},
      {"empty list", nullptr, "r1", Ids(std::vector<std::string>{}), "Default model must be selected"},
      {"default compared exactly", nullptr, "R1", Ids({"r1"}), "Default model must be selected"},
      {"unknown route in the list", nullptr, "r1", Ids({"r1", "nope"}), "Route is unavailable"},
      {"model of a disabled provider", nullptr, "model/m3", std::nullopt, "Model is unavailable"},
      {"conflicting public ids", [](config::AppConfig& c) { c.models[1].model_id = c.models[0].model_id; }, "model/m1",
       Ids({"model/m1", "model/m2"}), "Selected models have conflicting public IDs"},
      {"disabled route", [](config::AppConfig& c) { c.routes[0].enabled = false; }, "r1", std::nullopt,
       "Route is unavailable"},
      {"route whose models all speak an unknown API",
       [](config::AppConfig& c) {
         c.models[0].api_type = "grpc";
         c.models[1].api_type = "websocket";
       },
       "r3", std::nullopt, "No compatible enabled candidate for this route"},
      {"unknown API on the model's provider", [](config::AppConfig& c) { c.providers[0].api_type = "soap"; },
       "model/m1", std::nullopt, "No compatible enabled candidate for this route"},
      {"provider's API stands in for an empty model API",
       [](config::AppConfig& c) { c.providers[0].api_type = "messages"; }, "model/m1", std::nullopt, ""},
      {"one usable candidate is enough", [](config::AppConfig& c) { c.models[0].api_type = "grpc"; }, "r3",
       std::nullopt, ""},
      {"route default with a model beside it", nullptr, "r1", Ids({"model/m2", "r1"}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    config::AppConfig config = base_config();
    // A null edit is an empty std::function, which tests false here; calling it would throw.
    if (c.edit) c.edit(config);
    Result<std::vector<config::Entry>> catalog = connect_catalog(config, c.route_id, c.route_ids);
    if (c.error.empty()) {
      EXPECT_TRUE(catalog.ok()) << catalog.error().message;
    } else {
      ASSERT_FALSE(catalog.ok());
      EXPECT_EQ(catalog.error().message, c.error);
    }
  }
}

TEST(ConnectCatalog, ModelAloneGivesOneEntryUnderItsProviderAndUpstreamId) {
  Result<std::vector<config::Entry>> catalog = connect_catalog(base_config(), "model/m2", std::nullopt);
  ASSERT_TRUE(catalog.ok()) << catalog.error().message;
  // An entry holds the binding, the public id and the display name. For a model the id joins
  // provider and upstream id, so m2 under p1 becomes p1/up-m2.
  EXPECT_EQ(*catalog, (std::vector<config::Entry>{{"model/m2", "p1/up-m2", "Model m2"}}));
}

TEST(ConnectCatalog, SelectionOrderIsKept) {
  Result<std::vector<config::Entry>> catalog =
      connect_catalog(base_config(), "r1", std::vector<std::string>{"r3", "model/m1", "r1"});
  ASSERT_TRUE(catalog.ok()) << catalog.error().message;
  // The entries follow the list as given: r1 is the default and still comes last. Route ids carry
  // the velmora/ prefix where model ids carry their provider.
  EXPECT_EQ(*catalog, (std::vector<config::Entry>{{"r3", "velmora/r3", "Route r3"},
                                                  {"model/m1", "p1/up-m1", "Model m1"},
                                                  {"r1", "velmora/r1", "Route r1"}}));
}

TEST(FilterConnectableModels, ListedModelsInConfigurationOrderOrAllForZun) {
  config::AppConfig config = base_config();
  // Lists m3 before m1 and adds an id that matches no model, so that the order of the result and
  // the handling of unknown ids both show.
  config::RouteRule listed = make_route("x", "round_robin", {"m3", "m1", "missing"});
  std::vector<const config::Model*> models = filter_connectable_models(config.models, listed);
  ASSERT_EQ(models.size(), 2u);
  // Comparing addresses proves that the result points into config.models, so it is valid only
  // while that vector lives and is not reallocated.
  EXPECT_EQ(models[0], &config.models[0]);  // references, in the models' order
  // The enabled state of a provider is not this filter's concern, whereas connect_catalog refuses
  // the same m3 as unavailable.
  EXPECT_EQ(models[1], &config.models[2]);  // disabled provider stays

  // With all_models still off, a zun route falls back on its list, which is empty here and so
  // gives no models.
  config::RouteRule zun = make_route("z", "zun", {});
  EXPECT_TRUE(filter_connectable_models(config.models, zun).empty());
  zun.all_models = true;
  EXPECT_EQ(filter_connectable_models(config.models, zun).size(), 3u);
  // Were the flag honoured for this strategy the result would be 3 models; the list alone gives
  // just m2.
  config::RouteRule not_zun = make_route("a", "round_robin", {"m2"});
  not_zun.all_models = true;
  EXPECT_EQ(filter_connectable_models(config.models, not_zun).size(), 1u) << "all_models counts only for zun";
}

}  // namespace
}  // namespace velmora::agents
