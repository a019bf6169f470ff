/*
 * Checks the steps that narrow a list of models to those a request may use. Some build candidates
 * from the configuration, which needs an enabled model, an enabled provider and known API types;
 * others trim an existing list in place by route, id, tools or priority. When nothing is left, a
 * separate function picks the message that explains why. The trimming steps work on pointers or
 * candidate copies, so the tests refill the list before each independent check. Survivors keep the
 * order of the list being trimmed, not that of the filter.
 */
#include "routing/router/candidate_filters.h"

#include <gtest/gtest.h>

#include "support/router_fixtures_support.h"

namespace velmora::routing {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// Each row changes one condition of a pair that would otherwise build, so a failure points at that
// condition.
TEST(BuildRouteCandidate, Table) {
  struct Row {
    const char* label;
    std::vector<config::Provider> providers;
    config::Model model;
    std::string endpoint;
    bool built;
  };
  config::Model disabled = model("m", "p", "up", false);
  config::Model bad_api = model("m", "p", "up");
  bad_api.api_type = "embeddings";
  // Gives the model a usable API type of its own, so the row with an unknown provider type can
  // show that the model's setting is used first.
  config::Model own_api = model("m", "p", "up");
  own_api.api_type = "messages";
  const std::vector<Row> rows = {
      {"enabled pair", {provider("p")}, model("m", "p", "up"), "chat/completions", true},
      {"responses endpoint", {provider("p")}, model("m", "p", "up"), "responses", true},
      {"disabled model", {provider("p")}, disabled, "chat/completions", false},
      {"provider missing", {provider("q")}, model("m", "p", "up"), "chat/completions", false},
      {"provider disabled", {provider("p", false)}, model("m", "p", "up"), "chat/completions", false},
      {"unknown endpoint", {provider("p")}, model("m", "p", "up"), "embeddings", false},
      {"model api type unknown", {provider("p")}, bad_api, "chat/completions", false},
      {"provider api type unknown", {provider("p", true, "grpc")}, model("m", "p", "up"), "chat/completions", false},
      {"model api type wins over provider's", {provider("p", true, "grpc")}, own_api, "chat/completions", true},
  };
  for (const Row& row : rows) {
    config::AppConfig c;
    c.providers = row.providers;
    const auto built = build_route_candidate(c, request(row.endpoint), row.model);
    EXPECT_EQ(built.has_value(), row.built) << row.label;
    // The presence check above does not stop the test, so this guard keeps a failing row from
    // reading an empty optional.
    if (built) {
      EXPECT_EQ(built->model, row.model) << row.label;
      EXPECT_EQ(built->provider.id, row.model.provider_id) << row.label;
    }
  }
}

// Two providers share the id. The disabled one comes first and must be passed over rather than end
// the search.
TEST(BuildRouteCandidate, TakesTheFirstEnabledProviderWithTheId) {
  config::AppConfig c;
  config::Provider second = provider("p");
  second.name = "second";
  c.providers = {provider("p", false), second};
  const auto built = build_route_candidate(c, request(), model("m", "p", "up"));
  ASSERT_TRUE(built);
  EXPECT_EQ(built->provider.name, "second");
}

TEST(FilterCapableCandidates, SkipsDisabledAndVisionlessForImageRequests) {
  config::AppConfig c;
  c.providers = {provider("p")};
  config::Model seeing = model("seeing", "p", "v");
  seeing.supports_vision = true;
  // Each unwanted model fails for a different reason: "off" is disabled and "orphan" names
  // provider "q", which is not configured. "blind" fails only when the request carries images.
  c.models = {model("blind", "p", "b"), model("off", "p", "o", false), seeing, model("orphan", "q", "x")};
  config::RoutePreviewInput text = request();
  config::RoutePreviewInput image = request();
  image.requires_vision = true;
  EXPECT_EQ(ids_of(filter_capable_candidates(refs_of(c.models), text, c)), (Strings{"blind", "seeing"}));
  EXPECT_EQ(ids_of(filter_capable_candidates(refs_of(c.models), image, c)), (Strings{"seeing"}));
  EXPECT_TRUE(filter_capable_candidates({}, text, c).empty());
}

// The checks run from the most basic need upwards: an enabled pair, then a supported API, then
// image support, then the generic text. Several rows lack more than one thing, and the earliest in
// that order decides the message. With no models and an image request, for example, the answer is
// about the missing pair.
TEST(CandidateUnavailableError, NamesTheMostBasicMissingThing) {
  const std::string no_pair = "No enabled model with an enabled provider. Add or enable a model in Velmora → Models.";
  // The endpoint is part of the message, so the expected text is built for each row.
  const auto no_api = [](const std::string& endpoint) {
    return "No model has a supported upstream API configuration for /v1/" + endpoint +
           ". Select Chat Completions, Responses or Messages in Velmora → Models.";
  };
  const std::string no_image =
      "No image-capable model is available for this route. Enable image support on a compatible "
      "model or choose another route.";
  // The last resort, used when a pair, an API and the needed image support are all present.
  const std::string generic = "No enabled model with a supported upstream API is available for this route.";
  config::Model bad_api = model("m", "p", "up");
  bad_api.api_type = "grpc";

  struct Row {
    const char* label;
    std::vector<config::Provider> providers;
    std::vector<config::Model> models;
    std::string endpoint;
    bool vision;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"no models, even for images", {provider("p")}, {}, "chat/completions", true, no_pair},
      {"only a disabled model", {provider("p")}, {model("m", "p", "up", false)}, "chat/completions", false, no_pair},
      {"provider disabled", {provider("p", false)}, {model("m", "p", "up")}, "chat/completions", true, no_pair},
      {"upstream api unknown", {provider("p")}, {bad_api}, "responses", true, no_api("responses")},
      {"endpoint unknown", {provider("p")}, {model("m", "p", "up")}, "embeddings", false, no_api("embeddings")},
      {"image request", {provider("p")}, {model("m", "p", "up")}, "chat/completions", true, no_image},
      {"otherwise", {provider("p")}, {model("m", "p", "up")}, "messages", false, generic},
  };
  for (const Row& row : rows) {
    config::AppConfig c;
    c.providers = row.providers;
    c.models = row.models;
    config::RoutePreviewInput in = request(row.endpoint);
    in.requires_vision = row.vision;
    EXPECT_EQ(candidate_unavailable_error(refs_of(c.models), c, in).message, row.message) << row.label;
  }
}

TEST(CandidatesMeetingTier, TierAndTools) {
  // The helper's models support tools unless changed, which is why only the last entry is switched
  // off below.
  std::vector<RouteCandidate> list = candidates({"fast", "balanced", "strong", "strong-no-tools"});
  list[0].model.tier = config::ModelTier::fast;
  list[1].model.tier = config::ModelTier::balanced;
  list[2].model.tier = config::ModelTier::strong;
  list[3].model.tier = config::ModelTier::strong;
  list[3].model.supports_tools = false;
  config::RoutePreviewInput tools = request();
  tools.requires_tools = true;
  // The tier is a floor, not an exact match: balanced admits balanced and strong and drops only
  // fast. Without a tools requirement, the strong model lacking tools stays.
  EXPECT_EQ(ids_of(candidates_meeting_tier(list, request(), config::ModelTier::balanced)),
            (Strings{"balanced", "strong", "strong-no-tools"}));
  EXPECT_EQ(ids_of(candidates_meeting_tier(list, tools, config::ModelTier::balanced)), (Strings{"balanced", "strong"}));
  EXPECT_EQ(ids_of(candidates_meeting_tier(list, request(), config::ModelTier::fast)).size(), 4u);
}

TEST(RetainKnownModelIds, DropsUnknownAndRepeatedIds) {
  config::AppConfig c;
  // Model "b" is disabled yet its id is kept, since only presence in the configuration counts
  // here.
  c.models = {model("a", "p", "x"), model("b", "p", "y", false)};
  Strings ids = {"a", "ghost", "b", "a", "ghost", "b"};
  // Both input and output: ids already in the set are treated as repeats, and newly kept ids are
  // added. Reusing one set removes duplicates across several lists.
  std::unordered_set<std::string> kept;
  retain_known_model_ids(ids, c, kept);
  EXPECT_EQ(ids, (Strings{"a", "b"}));
  // The unknown id must not enter the set either, or this would be 3.
  EXPECT_EQ(kept.size(), 2u);

  Strings more = {"b", "a"};  // already kept by the caller's set
  retain_known_model_ids(more, c, kept);
  EXPECT_TRUE(more.empty());
}

TEST(RetainRouteCandidates, Membership) {
  std::vector<config::Model> all = {model("a", "p", "x"), model("b", "p", "y"), model("c", "p", "z")};
  struct Row {
    const char* label;
    config::RouteRule route;
    Strings kept;
  };
  config::RouteRule zun_all = make_route("z", "zun", {});
  // Stands for every configured model, so the empty id list does not empty the result.
  zun_all.all_models = true;
  config::RouteRule rr_all = make_route("r", "round_robin", {});
  rr_all.all_models = true;  // only meaningful for zun
  const std::vector<Row> rows = {
      {"listed models", make_route("r", "round_robin", {"c", "a"}), {"a", "c"}},
      {"zun with all_models and no ids", zun_all, {"a", "b", "c"}},
      {"zun without all_models", make_route("z", "zun", {"b"}), {"b"}},
      {"empty model_ids", make_route("r", "round_robin", {}), {}},
      {"all_models on round_robin", rr_all, {}},
  };
  for (const Row& row : rows) {
    // Pointers are taken afresh for each row because the call shrinks the vector. They point into
    // the list above, which must stay alive and unresized meanwhile.
    std::vector<const config::Model*> models = refs_of(all);
    retain_route_candidates(models, row.route);
    EXPECT_EQ(ids_of(models), row.kept) << row.label;
  }
}

TEST(RetainByCandidates, IdIndexAndCandidateLists) {
  const std::vector<config::Model> all = {model("a", "p", "x"), model("b", "p", "y"), model("c", "p", "z")};
  // Listed in the opposite order to the models, so the results below show whose order wins.
  const std::vector<RouteCandidate> picked = candidates({"c", "a"});

  std::vector<const config::Model*> models = refs_of(all);
  retain_candidates_by_id(models, "b");
  EXPECT_EQ(ids_of(models), (Strings{"b"}));

  models = refs_of(all);
  // Gives a, c rather than c, a: the candidates serve as a membership test only.
  retain_models_of_candidates(models, picked);
  EXPECT_EQ(ids_of(models), (Strings{"a", "c"}));
  // An empty candidate list keeps nothing; it does not mean "no restriction".
  retain_models_of_candidates(models, {});
  EXPECT_TRUE(models.empty());

  models = refs_of(all);
  // The index counts within the candidates, not the models. Position 1 there is "a", while the
  // model at position 1 is "b".
  ASSERT_TRUE(retain_candidates_like_index(models, picked, 1).ok());
  EXPECT_EQ(ids_of(models), (Strings{"a"}));
}

TEST(RetainByCandidates, IndexOutsideTheListIsAnError) {
  const std::vector<config::Model> all = {model("a", "p", "x")};
  std::vector<const config::Model*> models = refs_of(all);
  const std::vector<RouteCandidate> picked = candidates({"a"});
  // One candidate makes 0 the only valid index, so 1 is the first value past the end.
  const Status beyond = retain_candidates_like_index(models, picked, 1);
  ASSERT_FALSE(beyond.ok());
  EXPECT_EQ(beyond.error().kind, ErrorKind::invalid_argument);
  EXPECT_EQ(ids_of(models), (Strings{"a"}));  // unchanged
  // With no candidates even index 0 is out of range.
  EXPECT_FALSE(retain_candidates_like_index(models, {}, 0).ok());
}

TEST(RetainToolCapable, OnlyWhenToolsAreRequired) {
  std::vector<RouteCandidate> list = candidates({"tools", "plain"});
  list[1].model.supports_tools = false;
  // The filter edits its argument, so the first call works on a copy and leaves the full list for
  // the second.
  std::vector<RouteCandidate> copy = list;
  retain_tool_capable_candidates(copy, request());
  EXPECT_EQ(copy.size(), 2u);
  config::RoutePreviewInput tools = request();
  tools.requires_tools = true;
  retain_tool_capable_candidates(list, tools);
  EXPECT_EQ(ids_of(list), (Strings{"tools"}));
}

TEST(RetainTopPriority, ComparesRoutePriorities) {
  config::RouteRule r = make_route("r", "round_robin", {"a", "b", "c"});
  // The first number is the priority being compared. "a" and "c" share 5 and both survive although
  // their second numbers differ.
  r.model_settings["a"] = {5, 1};
  r.model_settings["b"] = {1, 1};
  r.model_settings["c"] = {5, 2};

  std::vector<RouteCandidate> list = candidates({"a", "b", "c"});
  retain_top_priority_candidates(list, r, 5);
  EXPECT_EQ(ids_of(list), (Strings{"a", "c"}));

  list = candidates({"a", "b"});
  // No top priority means nothing can match, so the list is cleared rather than left alone.
  retain_top_priority_candidates(list, r, std::nullopt);
  EXPECT_TRUE(list.empty());

  // A route without settings: every priority is 0.
  list = candidates({"a", "b"});
  retain_top_priority_candidates(list, make_route("plain", "round_robin", {"a", "b"}), 0);
  EXPECT_EQ(ids_of(list), (Strings{"a", "b"}));
}

TEST(CloneRouteCandidate, IsAnIndependentCopy) {
  RouteCandidate original = candidate("a");
  RouteCandidate copy = clone_route_candidate(original);
  // The original is changed after the copy is made; shared data would show the new name in the
  // copy.
  original.model.name = "changed";
  original.provider.name = "changed";
  EXPECT_EQ(copy.model.name, "Model a");
  EXPECT_EQ(copy.provider.name, "Provider p");
  EXPECT_FALSE(is_local_candidate(copy));
  // Only the provider's kind changes between the two checks, so it alone turns the candidate
  // local.
  copy.provider.kind = config::ProviderKind::ollama;
  EXPECT_TRUE(is_local_candidate(copy));
}

}  // namespace
}  // namespace velmora::routing
