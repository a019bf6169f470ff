/*
 * Checks how a routing decision is remembered for a session: a fingerprint of the routing
 * configuration goes into the session key, and the key finds a stored binding. The fingerprint has
 * to change with routes, models, providers and policy but not with telemetry or gateway settings,
 * so edits to routing lead to new keys. SessionMap also answers fingerprints for shared snapshots,
 * and those answers are compared with a fresh routing_fingerprint in various orders of snapshots.
 * The last tests cover replacing, copying out and emptying at the size limit.
 */
#include "gateway/pipeline/session_map.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>

#include "common/siphash.h"
#include "support/router_fixtures_support.h"

namespace velmora::gateway {
namespace {

using namespace velmora::routing::test_support;

// Builds a binding that can be recognised later: the model id goes into both the candidate and the
// recommendation.
SessionBinding choice_of(const std::string& model_id) {
  SessionBinding b;
  b.candidate = candidate(model_id);
  b.recommendation.model_id = model_id;
  b.recommendation.reason = "chosen";
  return b;
}

TEST(RoutingFingerprint, HashesTheCompactRoutingText) {
  config::AppConfig cfg;
  cfg.policy.mode = config::RoutingMode::observe;
  cfg.policy.zun_endpoint = "";
  // Routes, models, providers (all empty) and the policy in its stored form,
  // then one 0xFF byte.
  const std::string text =
      "[[],[],[],{\"mode\":\"observe\",\"prefer_local\":false,\"use_zun_when_ambiguous\":false,"
      "\"zun_endpoint\":\"\",\"zun_model\":\"\",\"decision_preference\":\"\",\"has_velmora_key\":false,"
      "\"savings_baseline_model_id\":null}]\xff";
  // The hash is taken with both key halves zero and written in decimal. Changing the order,
  // spelling or set of fields in the text changes the fingerprint.
  EXPECT_EQ(routing_fingerprint(cfg), std::to_string(siphash13(0, 0, text)));
}

// One provider, one model, one route over it.
config::AppConfig one_route_config() {
  config::AppConfig c;
  c.providers = {provider("p")};
  c.models = {model("a", "p", "x")};
  c.routes = {make_route("r", "round_robin", {"a"})};
  return c;
}

TEST(RoutingFingerprint, FollowsRoutingChangesOnly) {
  const config::AppConfig base = one_route_config();
  const std::string before = routing_fingerprint(base);
  // Asking twice for one config must give one answer, or a session's key would change between
  // requests.
  EXPECT_EQ(routing_fingerprint(base), before);

  // The change is a plain function pointer, which works because the lambdas capture nothing.
  struct Row {
    const char* label;
    void (*change)(config::AppConfig&);
    bool changes;
  } rows[] = {
      {"route edited", [](config::AppConfig& c) { c.routes[0].strategy = "fixed"; }, true},
      {"model edited", [](config::AppConfig& c) { c.models[0].supports_vision = true; }, true},
      {"provider edited", [](config::AppConfig& c) { c.providers[0].base_url = "http://other"; }, true},
      {"policy edited", [](config::AppConfig& c) { c.policy.decision_preference = "cost"; }, true},
      {"gateway settings", [](config::AppConfig& c) { c.gateway.max_attempts = 2; }, false},
      {"route events", [](config::AppConfig& c) { c.events.push_back({}); }, false},
      {"install id", [](config::AppConfig& c) { c.install_id = "other"; }, false},
  };
  for (const Row& row : rows) {
    // Each row starts from a fresh copy of the base, so an edit from one row can't hide or cause a
    // difference in the next.
    config::AppConfig changed = base;
    row.change(changed);
    EXPECT_EQ(routing_fingerprint(changed) != before, row.changes) << row.label;
  }
}

TEST(SessionMap, FingerprintFollowsTheSnapshotAsked) {
  const config::AppConfig base = one_route_config();
  config::AppConfig edited = base;
  edited.routes[0].strategy = "fixed";
  const auto first = std::make_shared<const config::AppConfig>(base);
  const auto second = std::make_shared<const config::AppConfig>(edited);
  // Equal content in a separate object: its fingerprint must match that of the first snapshot
  // although the pointers differ.
  const auto copy_of_first = std::make_shared<const config::AppConfig>(base);
  // Precondition for the steps below: if both fingerprints were equal, an answer left over from
  // the wrong snapshot would go unnoticed.
  ASSERT_NE(routing_fingerprint(base), routing_fingerprint(edited));

  SessionMap map;
  // Each step asks for a snapshot other than the one before, then the same again.
  const std::shared_ptr<const config::AppConfig> order[] = {first, first, second, second, first, copy_of_first};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(map.fingerprint(order[i]), routing_fingerprint(*order[i])) << "step " << i;
  }
  // The key written with the fingerprint in place is the key of the parts
  // joined, whether its snapshot was fingerprinted before or not.
  SessionMap keyed;
  for (std::size_t i = 0; i < std::size(order); ++i) {
    EXPECT_EQ(keyed.key_for("user_session_of_some_length", "messages", "velmora/route-1", order[i]),
              session_key("user_session_of_some_length", "messages", "velmora/route-1", routing_fingerprint(*order[i])))
        << "step " << i;
  }
  // Empty parts keep their separators, so three colons stand before the fingerprint.
  EXPECT_EQ(keyed.key_for("", "", "", first), ":::" + routing_fingerprint(base));
  // A snapshot released and another published in its place is not mistaken for it.
  std::weak_ptr<const config::AppConfig> gone;
  {
    // The inner scope holds the one strong reference made here. After it ends, the allocator may
    // give the successor the same address, so comparing bare addresses could return the old
    // fingerprint.
    auto released = std::make_shared<const config::AppConfig>(base);
    gone = released;
    EXPECT_EQ(map.fingerprint(released), routing_fingerprint(base));
  }
  // Also shows that asking for a fingerprint doesn't keep the snapshot alive: a strong reference
  // held by the map would leave this false.
  ASSERT_TRUE(gone.expired());
  const auto successor = std::make_shared<const config::AppConfig>(edited);
  EXPECT_EQ(map.fingerprint(successor), routing_fingerprint(edited));
}

TEST(SessionMap, FingerprintOfANewSnapshotWithTheSameRoutingParts) {
  const config::AppConfig base = one_route_config();
  config::AppConfig telemetry = base;
  // Events and performance samples are not routing parts, so this copy should share the base's
  // fingerprint while being a different config.
  telemetry.events.emplace_back().id = "e1";
  telemetry.performance_samples["a"].emplace_back().at = 5;
  config::AppConfig negative_zero = base;
  // Negative zero compares equal to 0.0 but is written differently. Deciding by == that the models
  // are unchanged could therefore reuse a fingerprint that no longer fits.
  negative_zero.models[0].input_cost_per_million = -0.0;
  ASSERT_NE(routing_fingerprint(negative_zero), routing_fingerprint(base));

  SessionMap map;
  const config::AppConfig* order[] = {&base, &telemetry, &negative_zero, &telemetry, &base};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    // A new snapshot is made at each step and released at the end of the statement, so the same
    // pointer is never passed on purpose; the content has to decide.
    EXPECT_EQ(map.fingerprint(std::make_shared<const config::AppConfig>(*order[i])), routing_fingerprint(*order[i]))
        << "step " << i;
  }
}

TEST(SessionKey, JoinsFourPartsWithColons) {
  EXPECT_EQ(session_key("s1", "responses", "velmora/auto", "42"), "s1:responses:velmora/auto:42");
  // With the first and third parts empty the colons stay, which keeps each part in its position.
  EXPECT_EQ(session_key("", "messages", "", "7"), ":messages::7");
}

TEST(SessionMap, StoresReplacesAndCopies) {
  SessionMap map;
  EXPECT_FALSE(map.find("k").has_value());
  map.store("k", choice_of("a"));
  // A second store under the same key replaces the binding, so the size stays at 1.
  map.store("k", choice_of("b"));
  ASSERT_TRUE(map.find("k").has_value());
  EXPECT_EQ(map.find("k")->candidate.model.id, "b");
  EXPECT_EQ(map.size(), 1u);

  // find hands out a copy: changing it must leave the stored binding as it was, which the next
  // lookup confirms.
  std::optional<SessionBinding> copy = map.find("k");
  copy->recommendation.reason = "changed by the caller";
  EXPECT_EQ(map.find("k")->recommendation.reason, "chosen");
}

TEST(SessionMap, EmptiedWhenFull) {
  SessionMap map;
  // Fills the map to one below the limit, so the next store of an existing key and the next new
  // key can be told apart.
  for (std::size_t i = 0; i < kSessionMapLimit - 1; ++i) map.store("k" + std::to_string(i), choice_of("a"));
  map.store("k0", choice_of("b"));  // a replacement below the limit keeps everything
  EXPECT_EQ(map.size(), kSessionMapLimit - 1);
  // This insert brings the map exactly to the limit without emptying it; the check looks at the
  // size before the insert.
  map.store("last", choice_of("a"));
  EXPECT_EQ(map.size(), kSessionMapLimit);
  // At the limit any insert, even under a key already there, empties it first.
  map.store("k1", choice_of("c"));
  // Just the binding stored after the emptying is left; "last" went with the others even though it
  // was the newest.
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(map.find("k1")->candidate.model.id, "c");
  EXPECT_FALSE(map.find("last").has_value());
}

}  // namespace
}  // namespace velmora::gateway
