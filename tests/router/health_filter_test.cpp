/*
 * Checks that filtering drops both the models already tried and those put into cooldown by a
 * recorded failure, while the survivors keep their order.
 */
#include "router/health_filter.h"

#include <gtest/gtest.h>

#include "router/router_fixtures.h"

namespace velmora::router {
namespace {

using namespace testing;

TEST(RetainHealthyCandidates, DropsAttemptedAndCoolingModels) {
  resilience::HealthRegistryHandle registry = resilience::new_health_registry();
  std::optional<resilience::AttemptPermit> permit = resilience::acquire_attempt_permit(registry, "cool");
  ASSERT_TRUE(permit);
  // The permit is moved in and is spent after this call. The 429 result is what removes "cool"
  // from the list below.
  resilience::record_attempt_result(std::move(*permit), 429, 60, {});

  std::vector<config::Model> models = {model("tried", "p", "a"), model("cool", "p", "b"),
                                       model("fresh", "p", "c"), model("ok", "p", "d")};
  retain_healthy_candidates(models, {"tried"}, *registry);
  EXPECT_EQ(ids_of(models), (std::vector<std::string>{"fresh", "ok"}));
}

}  // namespace
}  // namespace velmora::router
