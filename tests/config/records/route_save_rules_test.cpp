#include "config/records/route_save_rules.h"

#include <gtest/gtest.h>

#include "save_rules_support.h"

namespace velmora::config {
namespace {

using test_support::make_model;
using test_support::make_route;
using test_support::message_of;
using test_support::route_ids;
using test_support::same_saved_parts;

class RouteSave : public ::testing::Test {
 protected:
  void SetUp() override {
    config.models = {make_model("m1", "p", "x"), make_model("m2", "p", "y"), make_model("m3", "p", "z")};
    config.routes = {make_route("a", "fixed", {"m1"}), make_route("b", "round_robin", {"m1", "m2"}),
                     make_route("c", "fixed", {"m3"})};
    config.agent_selections = {{"codex", "a"}, {"claude", "c"}, {"kimi", "model/m1"}};
    config.agent_catalogs["codex"] = {Entry{"a", "velmora/a", "A"}, Entry{"model/m1", "p/x", "X"}};
    config.agent_catalogs["claude"] = {Entry{"a", "velmora/a", "A"}, Entry{"c", "velmora/c", "C"}};
  }

  void expect_refused(RouteRule route, std::optional<std::string> previous, bool creating, const char* message) {
    const AppConfig before = config;
    EXPECT_EQ(message_of(apply_route_save(config, std::move(route), previous, creating)), message);
    EXPECT_TRUE(same_saved_parts(config, before));
  }

  AppConfig config;
};

TEST_F(RouteSave, EditInPlaceUnderTheSameId) {
  RouteRule edited = make_route("a", "fixed", {"m2"});
  edited.name = "Edited";
  ASSERT_TRUE(apply_route_save(config, edited, std::string("a"), false).ok());
  EXPECT_EQ(route_ids(config), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(config.routes[0].name, "Edited");
  EXPECT_EQ(config.routes[0].model_ids, (std::vector<std::string>{"m2"}));
}

TEST_F(RouteSave, RenameRebindsSelectionsAndCatalogsAndKeepsPosition) {
  ASSERT_TRUE(apply_route_save(config, make_route("d", "fixed", {"m1"}), std::string("a"), false).ok());
  EXPECT_EQ(route_ids(config), (std::vector<std::string>{"d", "b", "c"}));
  EXPECT_EQ(config.agent_selections.at("codex"), "d");
  EXPECT_EQ(config.agent_selections.at("claude"), "c");
  EXPECT_EQ(config.agent_selections.at("kimi"), "model/m1");
  EXPECT_EQ(config.agent_catalogs.at("codex")[0].binding, "d");
  // Only the binding follows; the entry's name and id stay as written.
  EXPECT_EQ(config.agent_catalogs.at("codex")[0].id, "velmora/a");
  EXPECT_EQ(config.agent_catalogs.at("codex")[1].binding, "model/m1");
  EXPECT_EQ(config.agent_catalogs.at("claude")[0].binding, "d");
  EXPECT_EQ(config.agent_catalogs.at("claude")[1].binding, "c");
}

TEST_F(RouteSave, RefusalsLeaveTheCopyUntouched) {
  expect_refused(make_route("a", "fixed", {"m1"}), std::nullopt, true, "Route ID already exists");
  expect_refused(make_route("c", "fixed", {"m1"}), std::string("a"), false, "Route ID already exists");
  expect_refused(make_route("b", "fixed", {"m1"}), std::string("a"), true, "Route ID already exists");
  expect_refused(make_route("d", "fixed", {"m1"}), std::string("gone"), false, "Route no longer exists");
  expect_refused(make_route("d", "fixed", {"m1"}), std::string("gone"), true, "Route no longer exists");
  expect_refused(make_route("d", "fixed", {"m1"}), std::string("A"), false, "Route no longer exists");
  expect_refused(make_route("a", "fixed", {"m1", "m2"}), std::string("a"), false,
                 "Select one model for a fixed route, or multiple candidates for other strategies");
}

TEST_F(RouteSave, CreatingWithPreviousIdReplacesThatRoute) {
  ASSERT_TRUE(apply_route_save(config, make_route("a", "fixed", {"m3"}), std::string("a"), false).ok());
  ASSERT_TRUE(apply_route_save(config, make_route("e", "fixed", {"m3"}), std::string("c"), true).ok());
  EXPECT_EQ(route_ids(config), (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_EQ(config.agent_selections.at("claude"), "e");
}

TEST_F(RouteSave, WithoutPreviousIdAddsOrReplaces) {
  ASSERT_TRUE(apply_route_save(config, make_route("d", "fixed", {"m1"}), std::nullopt, false).ok());
  EXPECT_EQ(route_ids(config), (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_TRUE(apply_route_save(config, make_route("b", "fixed", {"m3"}), std::nullopt, false).ok());
  EXPECT_EQ(route_ids(config), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(config.routes[1].model_ids, (std::vector<std::string>{"m3"}));
}

TEST_F(RouteSave, DropsUnknownModelsAndTheirSettings) {
  RouteRule r = make_route("b", "round_robin", {"ghost", "m2", "m1", "m2"});
  r.model_settings["m1"] = RouteModelSettings{5, 2};
  r.model_settings["ghost"] = RouteModelSettings{5, 2};
  r.model_settings["m3"] = RouteModelSettings{0, 0};  // not listed: dropped before the weight check
  // m2 is listed twice, which the candidate check refuses after the filtering.
  expect_refused(r, std::string("b"), false, "Invalid candidate model");

  r.model_ids = {"ghost", "m2", "m1"};
  ASSERT_TRUE(apply_route_save(config, r, std::string("b"), false).ok());
  EXPECT_EQ(config.routes[1].model_ids, (std::vector<std::string>{"m2", "m1"}));
  ASSERT_EQ(config.routes[1].model_settings.size(), 1u);
  EXPECT_EQ(config.routes[1].model_settings.at("m1"), (RouteModelSettings{5, 2}));
}

TEST_F(RouteSave, FixedRouteLeftWithoutModelsIsRefused) {
  expect_refused(make_route("a", "fixed", {"ghost"}), std::string("a"), false,
                 "Select one model for a fixed route, or multiple candidates for other strategies");
}

TEST(RemoveRoute, RemovesEveryRouteWithTheIdAndNothingElse) {
  AppConfig config;
  config.routes = {make_route("a", "fixed", {}), make_route("b", "fixed", {}), make_route("a", "zun", {})};
  config.agent_selections = {{"codex", "a"}};
  remove_route(config.routes, "a");
  EXPECT_EQ(route_ids(config), (std::vector<std::string>{"b"}));
  EXPECT_EQ(config.agent_selections.at("codex"), "a");
  remove_route(config.routes, "missing");
  EXPECT_EQ(route_ids(config), (std::vector<std::string>{"b"}));
}

TEST(RemoveString, RemovesEveryEqualElement) {
  std::vector<std::string> ids = {"m1", "m2", "m1", "M1", "m3"};
  remove_string(ids, "m1");
  EXPECT_EQ(ids, (std::vector<std::string>{"m2", "M1", "m3"}));
  remove_string(ids, "none");
  EXPECT_EQ(ids.size(), 3u);
}

TEST(ValidatePolicy, ZunEndpoints) {
  constexpr const char* kInvalid = "Invalid Zun endpoint";
  constexpr const char* kRule = "Zun endpoint must use HTTPS or loopback HTTP without embedded credentials";
  struct Case {
    const char* label;
    const char* endpoint;
    const char* message;
  };
  const Case cases[] = {
      {"https any host", "https://decisions.example.com/api/alpha/decisions", "ok"},
      {"http localhost", "http://localhost", "ok"},
      {"http localhost with port and path", "http://localhost:8080/v1/chat/completions", "ok"},
      {"http loopback address", "http://127.0.0.1:9000/decide", "ok"},
      {"http ipv6 loopback", "http://[::1]:9000/", "ok"},
      {"ipv6 loopback written long", "http://[0:0:0:0:0:0:0:1]/", "ok"},
      {"scheme in upper case", "HTTP://localhost/", "ok"},
      {"host in upper case", "http://LOCALHOST:1/", "ok"},
      {"https in upper case", "HTTPS://Example.com", "ok"},
      {"loopback in hex form", "http://0x7f.0.0.1/", "ok"},
      {"http other host", "http://decisions.example.com/", kRule},
      {"http 127.0.0.2", "http://127.0.0.2/", kRule},
      {"http localhost subdomain", "http://localhost.example.com/", kRule},
      {"https with user", "https://user@example.com/", kRule},
      {"https with password", "https://:secret@example.com/", kRule},
      {"https with both", "https://user:secret@example.com/", kRule},
      {"http loopback with user", "http://user@localhost/", kRule},
      {"other scheme", "ftp://example.com/", kRule},
      {"host name as scheme", "localhost:8080", kRule},
      {"empty", "", kInvalid},
      {"no url at all", "not a url", kInvalid},
      {"address without scheme", "127.0.0.1:8080", kInvalid},
      {"bad port", "https://example.com:99999/", kInvalid},
  };
  for (const auto& c : cases) {
    RoutingPolicy p;
    p.zun_endpoint = c.endpoint;
    EXPECT_EQ(message_of(validate_policy(p)), c.message) << c.label;
    EXPECT_EQ(p.zun_endpoint, c.endpoint);
  }
}

}  // namespace
}  // namespace velmora::config
