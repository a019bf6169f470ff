/*
 * Runs validate_route over one table of routes and compares its answer, as text, with an expected
 * message or "ok". The rows are grouped in the order in which the checks must take effect, and
 * several rows break two rules at once, so the message that comes back shows which check comes
 * first. The rows share one configuration with two models.
 */
#include "config/records/route_validation.h"

#include <gtest/gtest.h>

#include "save_rules_support.h"

namespace velmora::config {
namespace {

using test_support::make_model;
using test_support::make_route;
using test_support::message_of;
using test_support::with_change;

// The messages are compared as whole strings, so a change of wording in the validator has to be
// made here too.
constexpr const char* kPreference = "Unknown decision preference";
constexpr const char* kId = "Use lowercase letters, numbers, hyphens or underscores for the route ID";
constexpr const char* kStrategy = "Unknown routing strategy";
constexpr const char* kCount = "Select one model for a fixed route, or multiple candidates for other strategies";
constexpr const char* kSettings = "Weight must be between 1 and 10000; priority between 0 and 1000000";
constexpr const char* kCandidate = "Invalid candidate model";

// Sets the preference alone and leaves the rest of the policy at its defaults, so that a refusal
// can be put down to the preference.
RoutingPolicy policy_with_preference(std::string preference) {
  RoutingPolicy p;
  p.decision_preference = std::move(preference);
  return p;
}

TEST(ValidateRoute, ChecksInOrder) {
  AppConfig config;
  // Only "m1" and "m2" are set up as models, so "ghost" and "M1" in the rows below name no model.
  config.models = {make_model("m1", "p", "x"), make_model("m2", "p", "y")};

  struct Case {
    const char* label;
    RouteRule route;
    const char* message;
  };
  // with_change takes its record by value, so the rows built from these two bases leave them as
  // they are and cannot affect each other.
  const RouteRule rr = make_route("route_1", "round_robin", {"m1", "m2"});
  const RouteRule zun = make_route("z", "zun", {"m1"});
  const Case cases[] = {
      {"valid round robin", rr, "ok"},
      {"valid fixed", make_route("a", "fixed", {"m2"}), "ok"},
      {"64-character id", make_route(std::string(64, 'a'), "fixed", {"m1"}), "ok"},
      {"id with hyphen and digits", make_route("my-route-2", "fixed", {"m1"}), "ok"},
      // 1: a zun route's own preference, before anything else.
      {"zun own preference unknown, bad id too",
       with_change(zun,
                   [](RouteRule& r) {
                     // "Bad Id" has capitals and a space and would give kId by itself; kPreference
                     // is expected, so the preference has to be checked first.
                     r.id = "Bad Id";
                     r.automatic_policy = policy_with_preference("fastest");
                   }),
       kPreference},
      {"zun own preference is case-sensitive",
       with_change(zun, [](RouteRule& r) { r.automatic_policy = policy_with_preference("Cost"); }), kPreference},
      {"zun own preference empty",
       with_change(zun, [](RouteRule& r) { r.automatic_policy = policy_with_preference(""); }), "ok"},
      {"zun own preference quality",
       with_change(zun, [](RouteRule& r) { r.automatic_policy = policy_with_preference("quality"); }), "ok"},
      {"other strategies skip the preference",
       with_change(rr, [](RouteRule& r) { r.automatic_policy = policy_with_preference("fastest"); }), "ok"},
      // 2: the id.
      {"capital letter in id", make_route("My-Route", "fixed", {"m1"}), kId},
      {"empty id", make_route("", "fixed", {"m1"}), kId},
      {"65-character id", make_route(std::string(65, 'a'), "fixed", {"m1"}), kId},
      {"dot in id", make_route("a.b", "fixed", {"m1"}), kId},
      {"bad id before unknown strategy", make_route("A", "nope", {}), kId},
      // 3: strategy and candidate count.
      {"strategy with capital", make_route("a", "Fixed", {"m1"}), kStrategy},
      {"unknown strategy with no models", make_route("a", "random", {}), kStrategy},
      {"fixed with two models", make_route("a", "fixed", {"m1", "m2"}), kCount},
      {"fixed with none", make_route("a", "fixed", {}), kCount},
      {"round robin with none", make_route("a", "round_robin", {}), kCount},
      {"zun with none", make_route("a", "zun", {}), kCount},
      {"zun all models with none", with_change(make_route("a", "zun", {}), [](RouteRule& r) { r.all_models = true; }),
       "ok"},
      // 4: settings, except for zun.
      {"weight zero",
       with_change(rr,
                   [](RouteRule& r) {
                     // The first number is the priority and the second the weight: priority 0 is
                     // allowed, while weight 0 is one below the minimum.
                     r.model_settings["m1"] = RouteModelSettings{0, 0};
                   }),
       kSettings},
      {"weight above",
       with_change(rr,
                   [](RouteRule& r) {
                     // One above the highest weight, with an allowed priority.
                     r.model_settings["m1"] = RouteModelSettings{0, 10001};
                   }),
       kSettings},
      {"priority above",
       with_change(rr,
                   [](RouteRule& r) {
                     // The weight 1 is allowed, so only the priority, one above 1000000, can cause
                     // the refusal.
                     r.model_settings["m1"] = RouteModelSettings{1000001, 1};
                   }),
       kSettings},
      {"settings of an unlisted model",
       with_change(rr,
                   [](RouteRule& r) {
                     // The entry is refused although rr does not list "other": settings are
                     // checked for keys beyond the route's own models. Its priority 5 is in range,
                     // its weight 0 is not.
                     r.model_settings["other"] = RouteModelSettings{5, 0};
                   }),
       kSettings},
      {"bounds included",
       with_change(rr,
                   [](RouteRule& r) {
                     // With the next line this covers both ends of both ranges: priority 1000000
                     // and 0, weight 10000 and 1.
                     r.model_settings["m1"] = RouteModelSettings{1000000, 10000};
                     r.model_settings["m2"] = RouteModelSettings{0, 1};
                   }),
       "ok"},
      {"zun settings unchecked",
       with_change(zun,
                   [](RouteRule& r) {
                     // Both numbers are out of range, yet a zun route passes, because its settings
                     // are not checked.
                     r.model_settings["m1"] = RouteModelSettings{1000001, 0};
                   }),
       "ok"},
      {"bad settings before bad candidate",
       with_change(rr,
                   [](RouteRule& r) {
                     // "ghost" would fail as a candidate too; getting kSettings shows that the
                     // settings are judged before the candidates.
                     r.model_ids = {"ghost"};
                     r.model_settings["ghost"] = RouteModelSettings{0, 0};
                   }),
       kSettings},
      // 5: candidates.
      {"model listed twice", make_route("a", "round_robin", {"m1", "m2", "m1"}), kCandidate},
      {"unknown model", make_route("a", "round_robin", {"m1", "ghost"}), kCandidate},
      {"model id compared exactly", make_route("a", "fixed", {"M1"}), kCandidate},
      {"zun without all models checks candidates", make_route("a", "zun", {"ghost"}), kCandidate},
      {"zun all models ignores stale ids",
       with_change(make_route("a", "zun", {"ghost", "ghost"}), [](RouteRule& r) { r.all_models = true; }), "ok"},
      {"round robin all models flag does not help",
       with_change(make_route("a", "round_robin", {"ghost"}), [](RouteRule& r) { r.all_models = true; }), kCandidate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of(validate_route(config, c.route)), c.message) << c.label;
  }
}

}  // namespace
}  // namespace velmora::config
