/*
 * Checks the small decisions made around routing a request. One group finds the session id and
 * tests whether the model remembered for that session may be used again, given the request and the
 * current configuration. The other fills the request log with the model, provider and route that
 * the binding names. A remembered choice is a copy, so it can disagree with the configuration, and
 * the tests change each side on its own to show which one is consulted.
 */
#include "gateway/pipeline/routing_step.h"

#include <gtest/gtest.h>

#include "support/router_fixtures_support.h"

namespace velmora::gateway {
namespace {

using namespace velmora::routing::test_support;
using nlohmann::json;

TEST(ExtractSessionId, SourcesInOrder) {
  // The spelling differs from the lower-case headers below, so the lookup has to ignore case.
  const http::Headers with_header = {{"X-Velmora-Session-Id", "h"}};
  const http::Headers empty_header = {{"x-velmora-session-id", ""}};
  // A control character makes the header value unreadable, and the search moves on to the body as
  // if the header were missing.
  const http::Headers unreadable = {{"x-velmora-session-id", "bad\x01"}};
  const json all = {{"metadata", {{"user_id", "u"}}},
                    {"conversation", "c"},
                    {"prompt_cache_key", "p"},
                    {"previous_response_id", "r"}};
  // The order is header, metadata.user_id, conversation, prompt_cache_key, previous_response_id. A
  // value of the wrong type is passed over, but an empty string is a real id and ends the search:
  // an empty header wins over a body that has every source. The expected value is optional so that
  // "" and no id stay distinct.
  struct Row {
    const char* label;
    http::Headers headers;
    json body;
    std::optional<std::string> id;
  } rows[] = {
      {"header first", with_header, all, "h"},
      {"empty header is an id", empty_header, all, ""},
      {"unreadable header is absent", unreadable, all, "u"},
      {"metadata user id", {}, all, "u"},
      {"user id must be text", {}, {{"metadata", {{"user_id", 5}}}, {"conversation", "c"}}, "c"},
      {"conversation", {}, {{"conversation", "c"}, {"prompt_cache_key", "p"}}, "c"},
      {"prompt cache key", {}, {{"conversation", json::object()}, {"prompt_cache_key", "p"}}, "p"},
      {"previous response", {}, {{"previous_response_id", "r"}}, "r"},
      {"empty body text is an id", {}, {{"prompt_cache_key", ""}}, ""},
      {"none", {}, {{"model", "m"}}, std::nullopt},
      {"body not an object", {}, json::array({1}), std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(extract_session_id(row.headers, row.body), row.id) << row.label;
}

TEST(FindCandidateForModel, Table) {
  const std::vector<config::Model> models = {model("a", "p", "x"), model("b", "p", "y")};
  config::RouteRule zun_all = make_route("zall", "zun", {});
  // The member list is empty, so the row for this route passes only if all_models is honoured.
  zun_all.all_models = true;
  const std::vector<config::RouteRule> routes = {make_route("r", "round_robin", {"b"}),
                                                 make_route("other", "fixed", {"z"}),
                                                 make_route("off", "fixed", {"a"}, false), zun_all};
  // The question is whether any remaining model could serve the id. A disabled route still answers
  // by its members, and an unknown route id or no id is satisfied by any model at all.
  // "model/model/b" counts as b, so the prefix is removed repeatedly.
  struct Row {
    const char* label;
    std::vector<config::Model> models;
    std::optional<std::string> id;
    bool found;
  } rows[] = {
      {"no models", {}, std::nullopt, false},
      {"no virtual id", models, std::nullopt, true},
      {"direct model present", models, "model/a", true},
      {"repeated model prefix", models, "model/model/b", true},
      {"direct model gone", models, "model/c", false},
      {"route member present", models, "r", true},
      {"route member gone", models, "other", false},
      {"disabled route counts", models, "off", true},
      {"zun with all models", models, "zall", true},
      {"unknown route id", models, "nowhere", true},
  };
  for (const Row& row : rows) {
    // The pointers refer to the row's own models, which outlive this list.
    std::vector<const config::Model*> refs;
    for (const config::Model& m : row.models) refs.push_back(&m);
    EXPECT_EQ(find_candidate_for_model(refs, row.id, routes), row.found) << row.label;
  }
}

config::AppConfig log_config() {
  config::AppConfig cfg;
  // Only provider p exists, so the model orphan, which points to "gone", has no provider to look
  // up.
  cfg.providers = {provider("p")};
  cfg.models = {model("a", "p", "up-a"), model("nameless", "p", "up-n"), model("orphan", "gone", "up-o")};
  cfg.models[1].name = "";
  config::RouteRule zun = make_route("z", "zun", {"a"});
  config::RouteRule zun_own = make_route("zown", "zun", {"a"});
  zun_own.automatic_policy = config::RoutingPolicy{};
  zun_own.automatic_policy->decision_preference = "speed";
  // The disabled auto route must stay last, because a later test removes it with pop_back.
  cfg.routes = {make_route("rr", "round_robin", {"a"}), zun, zun_own, make_route("auto", "fixed", {"a"}, false)};
  return cfg;
}

TEST(RecordDirectModel, FillsNamesOnce) {
  const config::AppConfig cfg = log_config();
  struct Row {
    const char* label;
    std::string binding;
    std::string preset_model_name;
    std::string model_name;
    std::string provider_name;
  } rows[] = {
      {"named model", "velmora/model/a", "", "Model a", "Provider p"},
      {"empty name uses model id", "velmora/model/nameless", "", "up-n", "Provider p"},
      {"no provider leaves it empty", "velmora/model/orphan", "", "Model orphan", ""},
      {"unknown model", "velmora/model/zz", "", "", ""},
      {"route binding", "velmora/rr", "", "", ""},
      {"already chosen", "velmora/model/a", "earlier", "earlier", ""},
  };
  for (const Row& row : rows) {
    config::RequestLog log;
    // A name that is already set blocks the whole update: in the last row the provider name stays
    // empty although model a has a provider.
    log.model_name = row.preset_model_name;
    record_direct_model(log, cfg, row.binding);
    EXPECT_EQ(log.model_name, row.model_name) << row.label;
    EXPECT_EQ(log.provider_name, row.provider_name) << row.label;
  }
}

TEST(RecordRequestedModel, RouteFields) {
  config::AppConfig cfg = log_config();
  // A preference is logged for zun routes only: the route's own policy comes first, then the
  // shared policy, then "balanced" if that is empty. An unknown route keeps its id but has no
  // strategy.
  struct Row {
    const char* label;
    std::string policy_preference;
    std::string binding;
    std::string route_id;
    std::string strategy;
    std::string preference;
  } rows[] = {
      {"round robin route", "", "velmora/rr", "rr", "round_robin", ""},
      {"zun with empty policy preference", "", "velmora/z", "z", "zun", "balanced"},
      {"zun with the policy's preference", "cost", "velmora/z", "z", "zun", "cost"},
      {"zun with its own policy", "cost", "velmora/zown", "zown", "zun", "speed"},
      {"auto named by a disabled route", "", "velmora/auto", "auto", "fixed", ""},
      {"unknown route id", "", "velmora/ghost", "ghost", "", ""},
      {"direct model", "", "velmora/model/a", "", "", ""},
      {"bare prefix", "", "velmora/", "", "", ""},
      {"no prefix", "", "gpt-4o", "", "", ""},
  };
  for (const Row& row : rows) {
    cfg.policy.decision_preference = row.policy_preference;
    config::RequestLog log;
    // Old values show that all three fields are overwritten, and emptied when the binding names no
    // route.
    log.route_id = "stale";
    log.route_strategy = "stale";
    log.route_preference = "stale";
    record_route_fields(log, cfg, row.binding);
    EXPECT_EQ(log.route_id, row.route_id) << row.label;
    EXPECT_EQ(log.route_strategy, row.strategy) << row.label;
    EXPECT_EQ(log.route_preference, row.preference) << row.label;
  }
  config::AppConfig no_auto = log_config();
  no_auto.routes.pop_back();
  config::RequestLog log;
  record_route_fields(log, no_auto, "velmora/auto");
  EXPECT_EQ(log.route_id, "auto");
  // With no route of that name, auto is reported as its own strategy, whereas the unknown "ghost"
  // gets an empty one.
  EXPECT_EQ(log.route_strategy, "auto");
}

// A remembered choice of model a on a round_robin route, usable as built.
struct SessionCase {
  SessionCase() {
    working.config.providers = {provider("p")};
    working.config.models = {model("a", "p", "up-a"), model("b", "p", "up-b")};
    // A second route with a speed policy, there for the tool rule. The binding set below is rr, so
    // a test has to switch to "velmora/fast" to reach it.
    config::RouteRule speedy = make_route("fast", "zun", {"a", "b"});
    speedy.automatic_policy = config::RoutingPolicy{};
    speedy.automatic_policy->decision_preference = "speed";
    working.config.routes = {speedy, make_route("rr", "round_robin", {"a", "b"})};
    // Taken from the configured entries as they are now; later edits to working do not reach this
    // copy.
    remembered.candidate = {working.config.models[0], working.config.providers[0]};
    features = request();
    features.requested_model = "velmora/rr";
  }

  bool usable() const { return session_binding_usable(remembered, features, working); }

  RoutingSetup working;
  SessionBinding remembered;
  RequestFeatures features;
};

TEST(SessionUsable, PlainReuse) {
  EXPECT_TRUE(SessionCase().usable());
}

TEST(SessionUsable, ModelDroppedFromTheWorkingList) {
  SessionCase t;
  // Model b moves to index 0, but the remembered choice is matched by model and not by position,
  // so it is no longer usable.
  t.working.config.models.erase(t.working.config.models.begin());  // attempted or cooling down
  EXPECT_FALSE(t.usable());
}

TEST(SessionUsable, ModelStates) {
  struct Row {
    const char* label;
    // A plain function pointer is enough because these lambdas capture nothing.
    void (*change)(SessionCase&);
  } rows[] = {
      {"remembered copy disabled", [](SessionCase& t) { t.remembered.candidate.model.enabled = false; }},
      {"configured model disabled", [](SessionCase& t) { t.working.config.models[0].enabled = false; }},
      {"vision required, configured model lacks it", [](SessionCase& t) { t.features.requires_vision = true; }},
      {"endpoint does not parse", [](SessionCase& t) { t.features.endpoint = "embeddings"; }},
      {"upstream API type does not parse", [](SessionCase& t) { t.remembered.candidate.model.api_type = "grpc"; }},
      {"provider disabled", [](SessionCase& t) { t.working.config.providers[0].enabled = false; }},
      {"provider gone", [](SessionCase& t) { t.working.config.providers[0].id = "q"; }},
      {"speed route needs tools the model lacks",
       [](SessionCase& t) {
         t.features.requested_model = "velmora/fast";
         t.features.requires_tools = true;
         t.remembered.candidate.model.supports_tools = false;
       }},
  };
  for (const Row& row : rows) {
    // A fresh case for each row means the refusal comes from that single change.
    SessionCase copy;
    row.change(copy);
    EXPECT_FALSE(copy.usable()) << row.label;
  }
}

TEST(SessionUsable, ToolRuleOnlyOnSpeedRoutes) {
  SessionCase t;
  t.features.requires_tools = true;
  t.remembered.candidate.model.supports_tools = false;
  EXPECT_TRUE(t.usable());  // round_robin route: the tool rule does not apply
  t.features.requested_model = "velmora/fast";
  t.features.requires_tools = false;
  EXPECT_TRUE(t.usable());  // speed route without tools
  // Only the configured model gains vision; the remembered copy is left as it was.
  t.working.config.models[0].supports_vision = true;
  t.features.requires_vision = true;
  EXPECT_TRUE(t.usable());  // vision taken from the configured model
}

}  // namespace
}  // namespace velmora::gateway
