/*
 * Checks the statistics computed from stored samples and the choice of the fastest candidate that
 * is built on them. Samples pass through several filters before any median is taken: matching
 * fingerprint, freshness, image requirement, context size and finally the five most recent. The
 * tests vary one filter at a time, mostly with distinct durations, so the resulting median shows
 * which samples survived. The current time is a fixed argument throughout.
 */
#include "routing/performance/performance_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/records/performance_fingerprint.h"

namespace velmora::routing {
namespace {

// In milliseconds, the unit of the sample stamps and ages in these tests.
constexpr std::int64_t kNow = 1'700'000'000'000;

config::Provider test_provider(const std::string& id) {
  config::Provider p;
  p.id = id;
  p.name = id;
  p.base_url = "https://" + id + ".example/v1";
  p.enabled = true;
  return p;
}

config::Model test_model(const std::string& id, const std::string& provider_id) {
  config::Model m;
  m.id = id;
  m.provider_id = provider_id;
  // The upstream id differs from the model's own id, so code that looks up samples by the wrong
  // one finds nothing.
  m.model_id = "up-" + id;
  m.name = id;
  m.enabled = true;
  return m;
}

// Builds samples for one model, fingerprinted for its current configuration.
struct SampleBuilder {
  config::Sample s;
  SampleBuilder(const config::Model& m, const config::Provider& p, std::int64_t age_ms = 1000) {
    s.at = kNow - age_ms;
    // Computed from the same model and provider the statistics are asked for. Without a matching
    // fingerprint a sample would be ignored altogether.
    s.fingerprint = config::performance_fingerprint(m, p);
    s.success = true;
    s.duration_ms = 1000;
    s.context_tokens = 100;
  }
  SampleBuilder& failed() {
    s.success = false;
    return *this;
  }
  SampleBuilder& probe() {
    s.probe = true;
    return *this;
  }
  SampleBuilder& context(std::uint64_t tokens) {
    s.context_tokens = tokens;
    return *this;
  }
  SampleBuilder& duration(std::uint64_t ms) {
    s.duration_ms = ms;
    return *this;
  }
  SampleBuilder& first_content(std::uint64_t ms) {
    s.first_content_ms = ms;
    return *this;
  }
  SampleBuilder& output(std::uint64_t tokens) {
    s.output_tokens = tokens;
    return *this;
  }
  SampleBuilder& vision() {
    s.requires_vision = true;
    return *this;
  }
  // The implicit conversion lets a chain of setters be passed straight to functions that take a
  // sample.
  operator config::Sample() const { return s; }
};

class StatsTest : public ::testing::Test {
 protected:
  StatsTest() {
    cfg.providers = {provider};
    cfg.models = {model};
  }
  SampleBuilder sample(std::int64_t age_ms = 1000) { return SampleBuilder(model, provider, age_ms); }
  void add(const config::Sample& s) { cfg.performance_samples[model.id].push_back(s); }
  PerformanceStats stats(std::optional<std::uint64_t> context = std::nullopt,
                         std::optional<bool> vision = std::nullopt) {
    // Passes the fixture's own model and provider, not the copies stored in cfg. Changing the
    // provider member in a test therefore changes the current fingerprint while the stored samples
    // keep the old one.
    return compute_model_stats(cfg, model, provider, context, vision, kNow);
  }

  config::Provider provider = test_provider("p");
  config::Model model = test_model("m", "p");
  config::AppConfig cfg;
};

TEST(MedianF64, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* label;
    std::vector<double> values;
    std::optional<double> median;
  };
  // The inputs are unsorted on purpose. For the even case the order becomes 100, 200, 300, 400,
  // and the mean of 200 and 300 is 250.
  const std::vector<Row> rows = {
      {"empty", {}, std::nullopt},
      {"one", {7}, 7},
      {"odd count", {3, 1, 2}, 2},
      {"even count is the mean of the middle two", {100, 400, 200, 300}, 250},
      {"negative zero sorts before zero", {0.0, -0.0}, 0.0},
      {"infinity sorts last", {inf, 1, 2}, 2},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(median_f64(row.values), row.median) << row.label;
  }
  // NaN sorts after infinity in the total order, so it lands beyond the middle.
  EXPECT_EQ(median_f64({std::nan(""), 5, 1}), 5);
}

TEST(Freshness, BoundsAndNoOverflow) {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Row {
    const char* label;
    std::int64_t at;
    std::int64_t now;
    bool fresh;
  };
  // The 30-minute bound, 1,800,000 ms, is inclusive. The rows with the extreme stamps have a
  // difference that does not fit in 64 bits, so a plain subtraction would overflow.
  const std::vector<Row> rows = {
      {"just now", kNow, kNow, true},
      {"exactly 30 minutes", kNow - 1'800'000, kNow, true},
      {"one millisecond older", kNow - 1'800'001, kNow, false},
      {"from the future", kNow + 1, kNow, false},
      {"oldest stamp at the latest now", min, max, false},
      {"latest stamp at the oldest now", max, min, false},
      {"negative stamps", -5, -1, true},
  };
  for (const Row& row : rows) EXPECT_EQ(is_fresh(row.at, row.now), row.fresh) << row.label;
}

TEST(ExpectedOutputTokens, ShareOfContextWithinBounds) {
  EXPECT_EQ(expected_output_tokens(0), 16.0);
  EXPECT_EQ(expected_output_tokens(100000), 4096.0);
  // 18 percent of the context: 1,000 tokens give 180. The results above are the bounds, as 0 is
  // raised to 16 and 18,000 is cut to 4,096.
  EXPECT_EQ(expected_output_tokens(1000), 180.0);
}

TEST(ContextBucket, Boundaries) {
  // The buckets split at 4,096 and 32,768, and each of these values belongs to the upper bucket.
  EXPECT_EQ(context_bucket(0), 0);
  EXPECT_EQ(context_bucket(4095), 0);
  EXPECT_EQ(context_bucket(4096), 1);
  EXPECT_EQ(context_bucket(32767), 1);
  EXPECT_EQ(context_bucket(32768), 2);
}

TEST_F(StatsTest, NoSamples) {
  EXPECT_EQ(stats(), PerformanceStats{});
  EXPECT_EQ(stats().stale, true);
  EXPECT_EQ(performance_stats_to_json(stats()).dump(),
            R"({"first_content_ms":null,"duration_ms":null,"tokens_per_second":null,)"
            R"("success_rate":0.0,"samples":0,"last_test_at":null,"stale":true})");
}

TEST_F(StatsTest, ContextBucketsAndSpeedTestStandIns) {
  add(sample().context(4095).duration(1));
  add(sample().context(4096).duration(10));
  add(sample().context(32767).duration(20));
  add(sample().context(32768).duration(2));
  add(sample().probe().context(5000).duration(3));
  // 5,000 tokens fall into the middle bucket, which holds the durations 10 and 20, hence 15. The
  // speed test has that size too but is left out while real traffic exists; counting it would give
  // three samples and a median of 10.
  const PerformanceStats s = stats(5000);
  EXPECT_EQ(s.samples, 2u);
  EXPECT_EQ(s.duration_ms, 15.0);

  // Nothing of that size: the speed tests stand in, whatever their size.
  cfg.performance_samples.clear();
  add(sample().context(100).duration(1));
  add(sample().probe().context(32).duration(40));
  // The only traffic sample is in the smallest bucket, so the speed test with 32 tokens is used
  // although its size does not match either.
  EXPECT_EQ(stats(5000).duration_ms, 40.0);
  // Without a context count every fresh sample counts.
  EXPECT_EQ(stats().samples, 2u);
}

TEST_F(StatsTest, FreshnessAndLastTestAt) {
  add(sample(1'800'001).duration(1));  // stale but counts for last_test_at
  PerformanceStats s = stats();
  EXPECT_TRUE(s.stale);
  // The stale sample is still reported through last_test_at, but it adds nothing to the counted
  // samples.
  EXPECT_EQ(s.samples, 0u);
  EXPECT_EQ(s.last_test_at, kNow - 1'800'001);

  add(sample(-5).duration(2));         // from the future: newest, not fresh
  add(sample(1'800'000).duration(3));  // fresh at the bound
  s = stats();
  EXPECT_FALSE(s.stale);
  EXPECT_EQ(s.samples, 1u);
  EXPECT_EQ(s.duration_ms, 3.0);
  EXPECT_EQ(s.last_test_at, kNow + 5);
}

TEST_F(StatsTest, OnlyTheLastFiveCount) {
  add(sample().duration(9000));
  add(sample().duration(9000));
  add(sample().failed());
  add(sample().duration(100));
  add(sample().failed());
  add(sample().duration(300));
  add(sample().duration(200));
  // The five newest are failed, 100, failed, 300 and 200. Three of five succeeded, giving 0.6, and
  // the median covers the successes only: with the failures' default of 1000 it would be 300
  // instead of 200.
  const PerformanceStats s = stats();
  EXPECT_EQ(s.samples, 5u);
  EXPECT_DOUBLE_EQ(s.success_rate, 0.6);
  EXPECT_EQ(s.duration_ms, 200.0);
}

TEST_F(StatsTest, GenerationSpeedExclusions) {
  add(sample().first_content(100).duration(1100).output(11));  // 10 tokens in 1 s
  add(sample().first_content(100).duration(900).output(1));    // one token: no speed
  add(sample().first_content(400).duration(400).output(50));   // no generation time
  add(sample().duration(300).output(50));                      // no first content
  // A sample without a usable speed still feeds the other medians. The durations sort to 300, 400,
  // 900 and 1100, so the median is the mean of 400 and 900.
  const PerformanceStats s = stats();
  EXPECT_EQ(s.tokens_per_second, 10.0);
  EXPECT_EQ(s.first_content_ms, 100.0);  // median of 100, 100, 400
  EXPECT_EQ(s.duration_ms, 650.0);       // median of 1100, 900, 400, 300
}

TEST_F(StatsTest, VisionRequirementAndFingerprintChange) {
  add(sample().duration(10));
  add(sample().vision().duration(20));
  // A given requirement selects only samples of the same kind, in both directions; leaving it out
  // counts both.
  EXPECT_EQ(stats(std::nullopt, true).duration_ms, 20.0);
  EXPECT_EQ(stats(std::nullopt, false).duration_ms, 10.0);
  EXPECT_EQ(stats().samples, 2u);

  provider.base_url = "https://elsewhere.example/v1";
  const PerformanceStats s = stats();
  EXPECT_EQ(s.samples, 0u);
  // Samples of the old address are ignored completely. Unlike merely outdated ones, they do not
  // even set the last test time.
  EXPECT_EQ(s.last_test_at, std::nullopt);
  EXPECT_TRUE(s.stale);
}

TEST_F(StatsTest, CandidateStatsUsesTheRequestShape) {
  add(sample().context(40000).duration(10));
  add(sample().context(10).vision().duration(20));
  config::RoutePreviewInput in;
  in.estimated_context_tokens = 40000;
  // The two samples lie in different context buckets, so the size in the request alone decides
  // which one is found.
  EXPECT_EQ(candidate_stats(cfg, model, provider, in, kNow).duration_ms, 10.0);
  in.estimated_context_tokens = 10;
  in.requires_vision = true;
  EXPECT_EQ(candidate_stats(cfg, model, provider, in, kNow).duration_ms, 20.0);
}

class ThroughputTest : public ::testing::Test {
 protected:
  // Adds the candidate to the list in call order, which the tie test depends on. The returned copy
  // has the same configuration, so samples measured for it match the candidate in the list.
  config::RouteCandidate add_candidate(const std::string& id) {
    config::RouteCandidate c{test_model(id, "p"), test_provider("p")};
    cfg.models.push_back(c.model);
    list.push_back(c);
    return c;
  }
  // `n` traffic samples of `context` tokens with the given first content and speed.
  void measure(const config::RouteCandidate& c, std::uint64_t first, std::optional<double> tps, int successes,
               int failures, std::uint64_t context = 100) {
    for (int i = 0; i < successes + failures; ++i) {
      SampleBuilder b(c.model, c.provider);
      b.context(context).first_content(first);
      // 101 tokens mean 100 intervals after the first one, so 100,000 / tps is the generation time
      // in ms: at 50 tokens per second it is 2,000 ms. Without tps there is no output count and so
      // no speed.
      if (tps) b.output(101).duration(first + static_cast<std::uint64_t>(100'000 / *tps));
      // Failures are appended after the successes. The calls in these tests add at most five
      // samples per candidate, so none drops out of the five that count.
      if (i >= successes) b.failed();
      cfg.performance_samples[c.model.id].push_back(b);
    }
  }
  std::optional<std::string> fastest(std::uint64_t input_tokens) {
    return recent_throughput_stats(cfg, list, input_tokens, false, kNow);
  }

  config::AppConfig cfg;
  std::vector<config::RouteCandidate> list;
};

TEST_F(ThroughputTest, NoMeasurementsGiveNone) {
  add_candidate("a");
  EXPECT_EQ(fastest(100), std::nullopt);
}

TEST_F(ThroughputTest, SuccessRateThreshold) {
  const auto a = add_candidate("a");
  const auto b = add_candidate("b");
  // With a first content of 10 ms, a would win easily, so b can only come out ahead if a is
  // dropped for its success rate.
  measure(a, 10, std::nullopt, 2, 3);   // 0.4: dropped
  measure(b, 500, std::nullopt, 1, 1);  // 0.5: kept
  EXPECT_EQ(fastest(100), "b");
}

TEST_F(ThroughputTest, MissingSpeedRanksEveryoneByFirstContent) {
  const auto a = add_candidate("a");
  const auto b = add_candidate("b");
  measure(a, 300, 1000.0, 1, 0);  // would win on estimated duration
  measure(b, 200, std::nullopt, 1, 0);
  // Having no speed for b, the ranking falls back to first content for both: 200 beats 300.
  // Candidates with a speed are not compared by a different measure than those without.
  EXPECT_EQ(fastest(100), "b");
}

TEST_F(ThroughputTest, EstimatedOutputIsClamped) {
  // a: 10 ms per token after a slow start; b: 20 ms per token after a fast one.
  const auto a = add_candidate("a");
  const auto b = add_candidate("b");
  measure(a, 100'100, 100.0, 1, 0, 40'000);
  // At 4,096 tokens a takes 100,100 + 40,960 ms and b takes 100 + 81,920 ms, so b wins. At 18,000
  // tokens a would win with 280,100 ms against 360,100 ms.
  measure(b, 100, 50.0, 1, 0, 40'000);
  // 100,000 input tokens: 4,096 output (not 18,000), so b's fast start wins.
  EXPECT_EQ(fastest(100'000), "b");

  cfg.performance_samples.clear();
  // Fast start but 1 s per token vs slow start at 1 ms per token: 0 input
  // tokens still estimate 16 output tokens (16 s vs 1.016 s).
  measure(a, 1000, 1000.0, 1, 0, 10);
  // Without the minimum of 16 tokens, only the start times would count and b would win with 10 ms
  // against 1,000 ms.
  measure(b, 10, 1.0, 1, 0, 10);
  EXPECT_EQ(fastest(0), "a");
}

TEST_F(ThroughputTest, TiesGoToTheEarlierCandidate) {
  const auto a = add_candidate("a");
  const auto b = add_candidate("b");
  // b is measured first, so the order in which samples were stored cannot be what makes a win;
  // only the candidate list has a in front.
  measure(b, 100, std::nullopt, 1, 0);
  measure(a, 100, std::nullopt, 1, 0);
  EXPECT_EQ(fastest(100), "a");
}

}  // namespace
}  // namespace velmora::routing
