#include "config/records/provider_save_rules.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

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

constexpr const char* kRequired = "Provider ID and name are required";
constexpr const char* kIdChars = "Provider ID may contain only letters, numbers, hyphens and underscores";
constexpr const char* kUrl = "Provider URL must use HTTPS or loopback HTTP";

TEST(ValidateProvider, IdAndNameChecksInOrder) {
  struct Case {
    const char* label;
    const char* id;
    const char* name;
    const char* base_url;
    const char* message;
  };
  const Case cases[] = {
      {"letters digits hyphens underscores", "My-Provider_2", "Mine", "https://x", "ok"},
      {"id of spaces", "   ", "Name", "https://x", kRequired},
      {"empty name", "p", "", "https://x", kRequired},
      {"name of unicode spaces", "p", "\xE3\x80\x80\xC2\xA0", "https://x", kRequired},
      {"blank id before bad url", "", "Name", "ftp://x", kRequired},
      {"space inside id", "my provider", "Name", "https://x", kIdChars},
      {"untrimmed id is checked as received", " p", "Name", "https://x", kIdChars},
      {"dot in id", "a.b", "Name", "https://x", kIdChars},
      {"umlaut in id", "m\xC3\xBCller", "Name", "https://x", kIdChars},
      {"bad id before bad url", "a/b", "Name", "", kIdChars},
      {"name with surrounding spaces", "p", " Name ", "https://x", "ok"},
  };
  for (const auto& c : cases) {
    Provider p = make_provider(c.id, c.base_url);
    p.name = c.name;
    EXPECT_EQ(message_of(validate_provider(p)), c.message) << c.label;
  }
}

TEST(ValidateProvider, BaseUrlTextRule) {
  struct Case {
    const char* label;
    const char* base_url;
    bool passes;
  };
  const Case cases[] = {
      {"https anything", "https://api.example.com/v1", true},
      {"https bare prefix", "https://", true},
      {"loopback address with port and path", "http://127.0.0.1:11434/v1", true},
      {"loopback address alone", "http://127.0.0.1", true},
      {"loopback address with query", "http://127.0.0.1?x", true},
      {"loopback address with fragment", "http://127.0.0.1#x", true},
      {"localhost alone", "http://localhost", true},
      {"localhost with port", "http://localhost:8080", true},
      {"localhost with path", "http://localhost/v1", true},
      {"user part after port-like text", "http://localhost:80@evil.example/", false},
      {"at sign after path is fine", "http://localhost/a@b", true},
      {"local network address", "http://192.168.1.10:8080", false},
      {"other loopback address", "http://127.0.0.2:8080", false},
      {"https in capitals", "HTTPS://api.example.com", false},
      {"http in capitals", "HTTP://localhost", false},
      {"localhost in capitals", "http://LOCALHOST:8080", false},
      {"longer name after localhost", "http://localhost.example.com", false},
      {"longer name after address", "http://127.0.0.1.nip.io", false},
      {"localhost prefix of a name", "http://localhostx", false},
      {"user part before localhost", "http://user@localhost:8080", false},
      {"user part before address", "http://a:b@127.0.0.1", false},
      {"ipv6 loopback is not allowed", "http://[::1]:8080", false},
      {"other scheme", "ftp://localhost", false},
      {"leading space", " https://api.example.com", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    Status s = validate_provider(make_provider("p", c.base_url));
    EXPECT_EQ(message_of(s), c.passes ? "ok" : kUrl) << c.label;
  }
}

class ProviderSave : public ::testing::Test {
 protected:
  void SetUp() override {
    config.providers = {make_provider("alpha"), make_provider("beta"), make_provider("gamma")};
    config.models = {make_model("m1", "beta", "gpt-x"), make_model("m2", "alpha", "claude"),
                     make_model("m3", "beta", "gpt-y")};
  }

  // Runs a save that must fail with `message` and leave the copy untouched.
  void expect_refused(Provider p, std::optional<std::string> previous, bool creating, const char* message) {
    const AppConfig before = config;
    EXPECT_EQ(message_of(apply_provider_save(config, std::move(p), previous, creating, true)), message);
    EXPECT_TRUE(same_saved_parts(config, before));
  }

  AppConfig config;
};

TEST_F(ProviderSave, EditWithoutRenameReplacesInPlace) {
  Provider edited = make_provider("beta", "https://changed.example.com");
  ASSERT_TRUE(apply_provider_save(config, edited, std::string("beta"), false, false).ok());
  EXPECT_EQ(provider_ids(config), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ(config.providers[1].base_url, "https://changed.example.com");
  EXPECT_EQ(config.models[0].provider_id, "beta");
}

TEST_F(ProviderSave, RenameKeepsPositionAndMovesModels) {
  ASSERT_TRUE(apply_provider_save(config, make_provider("delta"), std::string("beta"), false, false).ok());
  EXPECT_EQ(provider_ids(config), (std::vector<std::string>{"alpha", "delta", "gamma"}));
  EXPECT_EQ(config.models[0].provider_id, "delta");
  EXPECT_EQ(config.models[1].provider_id, "alpha");
  EXPECT_EQ(config.models[2].provider_id, "delta");
}

TEST_F(ProviderSave, RefusalsLeaveTheCopyUntouched) {
  // Renaming onto another provider's id.
  expect_refused(make_provider("gamma"), std::string("beta"), false, "Provider ID already exists");
  // Creating with a taken id, even when the previous id names it.
  expect_refused(make_provider("alpha"), std::nullopt, true, "Provider ID already exists");
  expect_refused(make_provider("alpha"), std::string("alpha"), true, "Provider ID already exists");
  // A previous id that no provider has, whatever the creating flag.
  expect_refused(make_provider("omega"), std::string("gone"), false, "Provider no longer exists");
  expect_refused(make_provider("omega"), std::string("gone"), true, "Provider no longer exists");
  // Ids compare byte for byte.
  expect_refused(make_provider("omega"), std::string("Beta"), false, "Provider no longer exists");
}

TEST_F(ProviderSave, WithoutPreviousIdAddsOrReplaces) {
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
  EXPECT_EQ(added.input_price_known, false);
  EXPECT_EQ(added.output_price_known, false);
  EXPECT_EQ(added.cache_price_known, false);
  // The stored provider keeps its test model as received.
  EXPECT_EQ(config.providers[2].test_model, "  vendor/model-1 \t");

  ASSERT_TRUE(apply_provider_save(config, p, std::string("gamma"), false, true).ok());
  EXPECT_EQ(config.models.size(), 4u);
}

TEST_F(ProviderSave, BlankTestModelOrFlagOffAddsNothing) {
  Provider p = make_provider("gamma");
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
  ASSERT_TRUE(apply_provider_save(config, p, std::string("beta"), false, true).ok());
  EXPECT_EQ(config.models.size(), 3u);
  p.test_model = "gpt-z";
  ASSERT_TRUE(apply_provider_save(config, p, std::string("delta"), false, true).ok());
  ASSERT_EQ(config.models.size(), 4u);
  EXPECT_EQ(config.models.back().provider_id, "delta");
}

TEST(ModelSave, ChecksInOrder) {
  AppConfig config;
  config.providers = {make_provider("p1"), make_provider("p2")};
  config.models = {make_model("existing", "p1", "gpt-x  ")};

  struct Case {
    const char* label;
    Model model;
    const char* message;
  };
  const Model base = make_model("new", "p1", "gpt-y");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"valid", base, "ok"},
      {"blank id", with_change(base, [](Model& m) { m.id = " "; }),
       "Model ID, provider model ID and name are required"},
      {"blank upstream id", with_change(base, [](Model& m) { m.model_id = "\t"; }),
       "Model ID, provider model ID and name are required"},
      {"empty name before unknown provider",
       with_change(base,
                   [](Model& m) {
                     m.name = "";
                     m.provider_id = "nope";
                   }),
       "Model ID, provider model ID and name are required"},
      {"unknown provider before negative price",
       with_change(base,
                   [](Model& m) {
                     m.provider_id = "P1";
                     m.input_cost_per_million = -1;
                   }),
       "Select an existing provider"},
      {"same upstream id up to white space", with_change(base, [](Model& m) { m.model_id = " gpt-x"; }),
       "This model ID already exists for this provider."},
      {"duplicate before negative price",
       with_change(base,
                   [](Model& m) {
                     m.model_id = "gpt-x";
                     m.output_cost_per_million = -1;
                   }),
       "This model ID already exists for this provider."},
      {"same upstream id under another provider",
       with_change(base,
                   [](Model& m) {
                     m.provider_id = "p2";
                     m.model_id = "gpt-x";
                   }),
       "ok"},
      {"saving the model under its own id",
       with_change(base,
                   [](Model& m) {
                     m.id = "existing";
                     m.model_id = "gpt-x";
                   }),
       "ok"},
      {"upstream id differs by case", with_change(base, [](Model& m) { m.model_id = "GPT-X"; }), "ok"},
      {"zero prices", with_change(base, [](Model& m) { m.input_cost_per_million = 0; }), "ok"},
      {"negative zero", with_change(base, [](Model& m) { m.output_cost_per_million = -0.0; }), "ok"},
      {"negative input price", with_change(base, [](Model& m) { m.input_cost_per_million = -0.01; }),
       "Model pricing cannot be negative"},
      {"negative cache price", with_change(base, [](Model& m) { m.cache_cost_per_million = -0.01; }),
       "Model pricing cannot be negative"},
      {"not a number", with_change(base, [nan](Model& m) { m.output_cost_per_million = nan; }),
       "Model pricing cannot be negative"},
      {"infinite", with_change(base, [inf](Model& m) { m.input_cost_per_million = inf; }),
       "Model pricing cannot be negative"},
      {"price flags are not examined",
       with_change(base,
                   [](Model& m) {
                     m.input_price_known = true;
                     m.input_cost_per_million = 0;
                   }),
       "ok"},
  };
  const AppConfig before = config;
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(apply_model_save(config, c.model)), c.message) << c.label;
  }
  EXPECT_TRUE(same_saved_parts(config, before));
}

TEST(RemoveFilters, RemoveMatchingElementsAndKeepOrder) {
  std::vector<Provider> providers = {make_provider("a"), make_provider("b"), make_provider("a"), make_provider("c")};
  remove_provider(providers, "a");
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ(providers[0].id, "b");
  EXPECT_EQ(providers[1].id, "c");
  remove_provider(providers, "B");
  EXPECT_EQ(providers.size(), 2u);

  std::vector<Model> models = {make_model("m1", "a", "x"), make_model("m2", "b", "y"), make_model("m3", "a", "z"),
                               make_model("m4", "c", "w")};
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
  EXPECT_EQ(config.routes[0].model_ids, (std::vector<std::string>{"m1", "m2"}));
}

}  // namespace
}  // namespace velmora::config
