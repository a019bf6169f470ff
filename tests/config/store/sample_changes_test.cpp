// Samples added to one document in a row: the same lists as the rule applied
// to each sample on its own.

#include "config/store/sample_changes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/records/performance_fingerprint.h"
#include "config/store/config_changes.h"
#include "support/store_support.h"

namespace velmora::config::test_support {
namespace {

Sample sample_at(std::int64_t at, std::string fingerprint) {
  Sample s;
  s.at = at;
  s.fingerprint = std::move(fingerprint);
  s.success = at % 3 != 0;
  s.duration_ms = static_cast<std::uint64_t>(at) * 7;
  if (at % 2 == 0) s.first_content_ms = static_cast<std::uint64_t>(at);
  return s;
}

std::vector<Sample> samples_of(const std::string& fingerprint, int count, std::int64_t from) {
  std::vector<Sample> list;
  for (int i = 0; i < count; ++i) list.push_back(sample_at(from + i, fingerprint));
  return list;
}

std::string fingerprint_of(const AppConfig& c, const std::string& model_id) {
  for (const Model& m : c.models) {
    if (m.id != model_id) continue;
    for (const Provider& p : c.providers) {
      if (p.id == m.provider_id) return performance_fingerprint(m, p);
    }
  }
  return "[\"no such model\"]";
}

// Lists short of the cap, at it and past it (a stored document may hold
// more), a model without its provider, an unknown model, a stale fingerprint
// and the list of a model no longer configured.
AppConfig sampled_config() {
  AppConfig c = fresh_app_config();
  c.providers = {provider("p1"), provider("p2", "https://other.example.com/v1")};
  c.models = {model("m1", "p1"), model("m2", "p2", "big"), model("m3", "missing"), model("m4", "p1", "wide")};
  c.performance_samples["m1"] = samples_of(fingerprint_of(c, "m1"), 29, 100);
  c.performance_samples["m2"] = samples_of(fingerprint_of(c, "m2"), 30, 200);
  c.performance_samples["m4"] = samples_of(fingerprint_of(c, "m4"), 33, 300);
  c.performance_samples["gone"] = samples_of("[\"gone\"]", 4, 400);
  return c;
}

TEST(SampleAdder, EqualsTheRuleAppliedToEachSampleOnItsOwn) {
  const AppConfig base = sampled_config();
  struct Step {
    std::string model_id;
    std::string fingerprint;
  };
  const std::string m1 = fingerprint_of(base, "m1");
  const std::string m2 = fingerprint_of(base, "m2");
  const std::string m4 = fingerprint_of(base, "m4");
  const std::vector<Step> steps = {
      {"m3", "[\"m3\"]"},  // no provider: refused before anything is dropped
      {"m1", m2},          // another model's fingerprint
      {"m1", m1},         {"m1", m1}, {"m1", m1}, {"m2", m2}, {"unknown", m1},
      {"m4", m4},         {"m2", m2}, {"m1", m1}, {"m4", m4},
  };
  AppConfig expected = base;
  AppConfig added = base;
  SampleAdder adder;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Sample s = sample_at(1000 + static_cast<std::int64_t>(i), steps[i].fingerprint);
    const bool kept = add_performance_sample(expected, steps[i].model_id, s);
    EXPECT_EQ(adder.add(added, steps[i].model_id, s), kept) << "step " << i;
    EXPECT_EQ(added.performance_samples, expected.performance_samples) << "step " << i;
  }
  EXPECT_FALSE(expected.performance_samples.contains("gone"));
  EXPECT_EQ(expected.performance_samples["m4"].size(), kMaxSamplesPerModel);

  // Another change of the models, told with forget(): a moved provider makes
  // the old fingerprint stale and the new one count; a removed model's list
  // goes at the next sample.
  for (AppConfig* c : {&expected, &added}) {
    c->providers[0].base_url = "https://moved.example.com/v1";
    std::erase_if(c->models, [](const Model& m) { return m.id == "m2"; });
  }
  adder.forget();
  const std::string moved = fingerprint_of(expected, "m1");
  ASSERT_NE(moved, m1);
  for (const Step& step : std::vector<Step>{{"m1", m1}, {"m1", moved}, {"m4", m4}, {"m2", m2}}) {
    const Sample s = sample_at(2000, step.fingerprint);
    const bool kept = add_performance_sample(expected, step.model_id, s);
    EXPECT_EQ(adder.add(added, step.model_id, s), kept) << step.model_id << " " << step.fingerprint;
  }
  EXPECT_FALSE(expected.performance_samples.contains("m2"));
  EXPECT_EQ(added.performance_samples, expected.performance_samples);
}

TEST(AppendSample, KeepsTheNewestUpToTheCapOldestFirst) {
  for (int before : {0, 1, 29, 30, 31, 45}) {
    std::vector<Sample> list = samples_of("[\"f\"]", before, 0);
    std::vector<Sample> expected = list;
    const Sample added = sample_at(999, "[\"a longer fingerprint than the others\"]");
    expected.push_back(added);
    if (expected.size() > kMaxSamplesPerModel) {
      expected.erase(expected.begin(), expected.end() - static_cast<std::ptrdiff_t>(kMaxSamplesPerModel));
    }
    append_sample(list, added);
    EXPECT_EQ(list, expected) << before << " before";
  }
}

}  // namespace
}  // namespace velmora::config::test_support
