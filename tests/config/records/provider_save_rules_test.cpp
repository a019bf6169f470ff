/*
 * Checks the changes that saving or deleting providers and models makes to a configuration held in
 * memory. A provider save works directly on the config it is given, and a refused one returns a
 * message and leaves that config as it was. The previous id says which provider is being edited;
 * if its id changes, its models move along before a test model is looked for. Field and model
 * checks take most of their cases from a JSON table, while saves and deletions of providers run
 * against small configurations built here.
 */
#include "config/records/provider_save_rules.h"

#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/json/record.h"
#include "common/uuid.h"
#include "save_rules_support.h"

namespace velmora::config {
namespace {

using test_support::make_model;
using test_support::make_provider;
using test_support::message_of;
using test_support::provider_ids;
using test_support::same_saved_parts;
using test_support::with_change;

constexpr const char* kUrl = "Provider URL must use HTTPS or loopback HTTP";

// The cases the page's tests share (ui/tests/fixtures/provider_save_rules.json).
const nlohmann::json& shared_cases() {
  // The file is read once, on first use. With exceptions off, bad JSON gives a discarded value,
  // and the at() calls in the tests then throw on it, so a broken table still fails. The check
  // inside is an EXPECT because an ASSERT needs a function that returns void.
  static const nlohmann::json cases = [] {
    std::ifstream file(VELMORA_PROVIDER_SAVE_CASES);
    EXPECT_TRUE(file) << VELMORA_PROVIDER_SAVE_CASES;
    return nlohmann::json::parse(file, nullptr, false);
  }();
  return cases;
}

// "ok" for a case whose message is null.
std::string expected_message(const nlohmann::json& c) {
  return c.at("message").is_null() ? "ok" : c.at("message").get<std::string>();
}

TEST(ValidateProvider, IdAndNameChecksInOrder) {
  const nlohmann::json& cases = shared_cases().at("providers");
  // The minimum count stops a table that has lost its cases from passing with an empty loop.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    Provider p = make_provider(c.at("id"), c.at("base_url"));
    p.name = c.at("name");
    EXPECT_EQ(message_of(validate_provider(p)), expected_message(c)) << c.at("label");
  }
}

TEST(ValidateProvider, BaseUrlTextRule) {
  const nlohmann::json& cases = shared_cases().at("base_urls");
  ASSERT_GE(cases.size(), 20u);
  for (const auto& c : cases) {
    Status s = validate_provider(make_provider("p", c.at("base_url")));
    EXPECT_EQ(message_of(s), c.at("passes").get<bool>() ? "ok" : kUrl) << c.at("label");
  }
}

class ProviderSave : public ::testing::Test {
 protected:
  void SetUp() override {
    // The save tests rely on this layout: beta, in the middle, owns m1 and m3, alpha owns m2, and
    // gamma has no models.
    config.providers = {make_provider("alpha"), make_provider("beta"), make_provider("gamma")};
    config.models = {make_model("m1", "beta", "gpt-x"), make_model("m2", "alpha", "claude"),
                     make_model("m3", "beta", "gpt-y")};
  }

  // Runs a save that must fail with `message` and leave the copy untouched.
  void expect_refused(Provider p, std::optional<std::string> previous, bool creating, const char* message) {
    // The copy is taken first because the save works on config itself, so a change made before the
    // refusal would show up in the comparison.
    const AppConfig before = config;
    EXPECT_EQ(message_of(apply_provider_save(config, std::move(p), previous, creating, true)), message);
    EXPECT_TRUE(same_saved_parts(config, before));
  }

  AppConfig config;
};

TEST_F(ProviderSave, EditWithoutRenameReplacesInPlace) {
  Provider edited = make_provider("beta", "https://changed.example.com");
  // The previous id equals the new one, which marks this as an edit, so the existing beta is not
  // treated as a clash.
  ASSERT_TRUE(apply_provider_save(config, edited, std::string("beta"), false, false).ok());
  EXPECT_EQ(provider_ids(config), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(config.providers[1].base_url, "https://changed.example.com");
  EXPECT_EQ(config.models[0].provider_id, "beta");
}

TEST_F(ProviderSave, RenameKeepsPositionAndMovesModels) {
  ASSERT_TRUE(apply_provider_save(config, make_provider("delta"), std::string("beta"), false, false).ok());
  EXPECT_EQ(provider_ids(config), (std::vector<std::string>{"alpha", "delta", "gamma"}));
  // Models refer to their provider by id. If they did not follow the rename, m1 and m3 would still
  // name beta, which is gone.
  EXPECT_EQ(config.models[0].provider_id, "delta");
  EXPECT_EQ(config.models[1].provider_id, "alpha");
  EXPECT_EQ(config.models[2].provider_id, "delta");
}

TEST_F(ProviderSave, RefusalsLeaveTheCopyUntouched) {
  // Renaming onto another provider's id.
  expect_refused(make_provider("gamma"), std::string("beta"), false, "Provider ID already exists");
  // Creating with a taken id, even when the previous id names it.
  expect_refused(make_provider("alpha"), std::nullopt, true, "Provider ID already exists");
  // With creating false this would be an ordinary edit of alpha; the flag alone turns the taken id
  // into a refusal.
  expect_refused(make_provider("alpha"), std::string("alpha"), true, "Provider ID already exists");
  // A previous id that no provider has, whatever the creating flag.
  expect_refused(make_provider("omega"), std::string("gone"), false, "Provider no longer exists");
  expect_refused(make_provider("omega"), std::string("gone"), true, "Provider no longer exists");
  // Ids compare byte for byte.
  expect_refused(make_provider("omega"), std::string("Beta"), false, "Provider no longer exists");
}

TEST_F(ProviderSave, WithoutPreviousIdAddsOrReplaces) {
  // With no previous id, the new id decides: delta is not taken and goes to the end, while alpha
  // below replaces the first entry where it stands. That replacement depends on creating being
  // false.
  ASSERT_TRUE(apply_provider_save(config, make_provider("delta"), std::nullopt, false, false).ok());
  EXPECT_EQ(provider_ids(config), (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  Provider again = make_provider("alpha", "https://other.example.com");
  ASSERT_TRUE(apply_provider_save(config, again, std::nullopt, false, false).ok());
  EXPECT_EQ(provider_ids(config), (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  EXPECT_EQ(config.providers[0].base_url, "https://other.example.com");
  // Creating a new id with no previous id appends.
  ASSERT_TRUE(apply_provider_save(config, make_provider("Alpha"), std::nullopt, true, false).ok());
  EXPECT_EQ(config.providers.back().id, "Alpha");
}

TEST_F(ProviderSave, AddsTheTrimmedTestModelOnce) {
  Provider p = make_provider("gamma");
  p.api_type = "messages";
  p.test_model = "  vendor/model-1 \t";
  ASSERT_TRUE(apply_provider_save(config, p, std::string("gamma"), false, true).ok());
  ASSERT_EQ(config.models.size(), 4u);
  const Model& added = config.models.back();
  EXPECT_TRUE(is_uuid_v4(added.id)) << added.id;
  EXPECT_EQ(added.provider_id, "gamma");
  EXPECT_EQ(added.model_id, "vendor/model-1");
  EXPECT_EQ(added.name, "vendor/model-1");
  EXPECT_EQ(added.api_type, "messages");
  EXPECT_EQ(added.tier, ModelTier::balanced);
  EXPECT_TRUE(added.enabled);
  EXPECT_TRUE(added.supports_tools);
  EXPECT_FALSE(added.supports_vision);
  EXPECT_FALSE(added.supports_reasoning);
  EXPECT_EQ(added.context_window, 1000000u);
  EXPECT_EQ(added.input_cost_per_million, 0);
  EXPECT_EQ(added.output_cost_per_million, 0);
  EXPECT_EQ(added.cache_cost_per_million, 0);
  // An empty optional does not equal false, so these three lines require the flags to be set, not
  // merely absent.
  EXPECT_EQ(added.input_price_known, false);
  EXPECT_EQ(added.output_price_known, false);
  EXPECT_EQ(added.cache_price_known, false);
  // The stored provider keeps its test model as received.
  EXPECT_EQ(config.providers[2].test_model, "  vendor/model-1 \t");

  // Saving again finds the model already added for this provider and model id, so the count stays
  // at four.
  ASSERT_TRUE(apply_provider_save(config, p, std::string("gamma"), false, true).ok());
  EXPECT_EQ(config.models.size(), 4u);
}

TEST_F(ProviderSave, BlankTestModelOrFlagOffAddsNothing) {
  Provider p = make_provider("gamma");
  // C2 A0 is the UTF-8 form of the no-break space, so trimming has to cover more than ASCII
  // blanks.
  for (const char* blank : {"", "   ", "\xC2\xA0"}) {
    p.test_model = blank;
    ASSERT_TRUE(apply_provider_save(config, p, std::nullopt, false, true).ok());
  }
  p.test_model = "vendor/model-1";
  ASSERT_TRUE(apply_provider_save(config, p, std::nullopt, false, false).ok());
  EXPECT_EQ(config.models.size(), 3u);
}

TEST_F(ProviderSave, RenamedProviderFindsItsFollowedTestModel) {
  Provider p = make_provider("delta");
  p.test_model = "gpt-x";  // beta's model m1, which follows beta to delta
  // The models must move to delta before the lookup. Otherwise gpt-x would not be found under
  // delta, and a second model for it would be added.
  ASSERT_TRUE(apply_provider_save(config, p, std::string("beta"), false, true).ok());
  EXPECT_EQ(config.models.size(), 3u);
  p.test_model = "gpt-z";
  ASSERT_TRUE(apply_provider_save(config, p, std::string("delta"), false, true).ok());
  ASSERT_EQ(config.models.size(), 4u);
  EXPECT_EQ(config.models.back().provider_id, "delta");
}

// The shared table's base model with `change` over it.
Model shared_model(const nlohmann::json& change) {
  // This is a copy, so update() leaves the shared table alone. update() replaces whole top-level
  // keys, which lets a change list just the fields it alters.
  nlohmann::json record = shared_cases().at("models").at("base");
  record.update(change);
  Result<Model> model = json::from_value<Model>(record);
  EXPECT_TRUE(model.ok()) << record.dump();
  return model.ok() ? *model : Model{};
}

TEST(ModelSave, ChecksInOrder) {
  const nlohmann::json& table = shared_cases().at("models");
  AppConfig config;
  for (const auto& id : table.at("provider_ids")) config.providers.push_back(make_provider(id));
  for (const auto& change : table.at("configured")) config.models.push_back(shared_model(change));
  ASSERT_GE(table.at("cases").size(), 15u);
  // All the cases run against this one config, and the comparison at the end covers the table and
  // both price checks together.
  const AppConfig before = config;
  for (const auto& c : table.at("cases")) {
    EXPECT_EQ(message_of(apply_model_save(config, shared_model(c.at("change")))), expected_message(c)) << c.at("label");
  }
  // Prices JSON cannot hold.
  const Model base = shared_model(nlohmann::json::object());
  // A less-than comparison with NaN is false and positive infinity is above zero, so testing for
  // prices below zero alone would let both through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(
      message_of(apply_model_save(config, with_change(base, [nan](Model& m) { m.output_cost_per_million = nan; }))),
      "Model pricing cannot be negative");
  EXPECT_EQ(
      message_of(apply_model_save(config, with_change(base, [inf](Model& m) { m.input_cost_per_million = inf; }))),
      "Model pricing cannot be negative");
  EXPECT_TRUE(same_saved_parts(config, before));
}

TEST(RemoveFilters, RemoveMatchingElementsAndKeepOrder) {
  std::vector<Provider> providers = {make_provider("a"), make_provider("b"), make_provider("a"), make_provider("c")};
  remove_provider(providers, "a");
  // Both providers with id a go, not just the first. The id B then removes nothing, because case
  // counts.
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].id, "b");
  EXPECT_EQ(providers[1].id, "c");
  remove_provider(providers, "B");
  EXPECT_EQ(providers.size(), 2u);

  std::vector<Model> models = {make_model("m1", "a", "x"), make_model("m2", "b", "y"), make_model("m3", "a", "z"),
                               make_model("m4", "c", "w")};
  // This filter goes by the owning provider and remove_model by the model's own id. For both, an
  // id that matches nothing leaves the list as it is.
  remove_provider_models(models, "a");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].id, "m2");
  EXPECT_EQ(models[1].id, "m4");
  remove_model(models, "m4");
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].id, "m2");
  remove_model(models, "missing");
  remove_provider_models(models, "missing");
  EXPECT_EQ(models.size(), 1u);
}

TEST(RemoveFilters, DeletingAProviderLeavesRoutesAsTheyAre) {
  AppConfig config;
  config.providers = {make_provider("a"), make_provider("b")};
  config.models = {make_model("m1", "a", "x"), make_model("m2", "b", "y")};
  config.routes = {test_support::make_route("r", "round_robin", {"m1", "m2"})};
  remove_provider(config.providers, "a");
  remove_provider_models(config.models, "a");
  EXPECT_EQ(provider_ids(config), (std::vector<std::string>{"b"}));
  ASSERT_EQ(config.models.size(), 1u);
  // The route still names m1 after that model is gone, since the two calls are given only the
  // provider and model lists.
  EXPECT_EQ(config.routes[0].model_ids, (std::vector<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace velmora::config
