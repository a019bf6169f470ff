/*
 * Checks that filtering drops a model already tried and one cooling down after a 429, and keeps
 * the others in order.
 */
#include "routing/router/health_filter.h"

#include <gtest/gtest.h>

#include "support/router_fixtures_support.h"

namespace velmora::routing {
namespace {

using namespace test_support;

TEST(RetainHealthyCandidates, DropsAttemptedAndCoolingModels) {
  routing::HealthRegistryHandle registry = routing::new_health_registry();
  std::optional<routing::AttemptPermit> permit = routing::acquire_attempt_permit(registry, "cool");
  ASSERT_TRUE(permit);
  // The permit is consumed by the move, so it has to be acquired first.
  routing::record_attempt_result(std::move(*permit), 429, 60, {});

  std::vector<config::Model> models = {model("tried", "p", "a"), model("cool", "p", "b"), model("fresh", "p", "c"),
                                       model("ok", "p", "d")};
  std::vector<const config::Model*> refs = refs_of(models);
  retain_healthy_candidates(refs, {"tried"}, *registry);
  ASSERT_EQ(refs.size(), 2u);
  // Compares addresses: the list holds pointers into models, which must outlive it.
  EXPECT_EQ(refs[0], &models[2]);
  EXPECT_EQ(refs[1], &models[3]);
}

}  // namespace
}  // namespace velmora::routing
