/*
 * Tests which models remain after trial conversion of a request body for the models its target
 * could select. A model the target cannot select is left in the list unchecked; a selectable one
 * needs a configured provider and a successful conversion. The fixture runs the filter with a fake
 * converter and keeps the last error, so tests can see both the survivors and why others went.
 */
#include "routing/router/candidate_matching.h"

#include <gtest/gtest.h>

#include <set>

#include "support/router_fixtures_support.h"

namespace velmora::routing {
namespace {

using namespace test_support;
using Strings = std::vector<std::string>;

// A converter that refuses the models named in `refused`, and counts its calls.
struct FakeConverter {
  std::set<std::string> refused;
  int calls = 0;

  // The returned function points back at this object, which must therefore outlive it and stay in
  // place.
  RequestConverter fn() {
    return [this](const nlohmann::json&, config::ApiFormat, const config::Model& m, const config::Provider&) -> Status {
      // Counted before the refusal, so refused models are included.
      ++calls;
      if (refused.contains(m.id)) return make_error("cannot convert for " + m.id);
      return ok_status();
    };
  }
};

class MatchTest : public ::testing::Test {
 protected:
  MatchTest() {
    cfg.providers = {provider("p")};
    // "orphan" refers to a provider that is not configured, so it disappears whenever it is
    // checked.
    cfg.models = {model("a", "p", "x"), model("b", "p", "y"), model("orphan", "gone", "z")};
    config::RouteRule zun = make_route("zun-all", "zun", {});
    zun.all_models = true;
    cfg.routes = {make_route("ra", "round_robin", {"a"}), make_route("empty", "round_robin", {}), zun};
  }

  // The ids kept for `target`, and the recorded error.
  Strings kept(std::optional<std::string> target) {
    const RequestConverter convert = converter.fn();
    MatchContext ctx{std::move(target), cfg.routes,  cfg.providers, body, config::ApiFormat::chat_completions,
                     convert,           std::nullopt};
    std::vector<const config::Model*> refs = refs_of(cfg.models);
    retain_matching_candidates(refs, ctx);
    // The filter writes the error into the context, which is local, so it is copied out here.
    last_error = ctx.last_conversion_error;
    return ids_of(refs);
  }

  config::AppConfig cfg;
  nlohmann::json body = {{"model", "x"}};
  FakeConverter converter;
  std::optional<std::string> last_error;
};

TEST_F(MatchTest, TargetsDecideWhichModelsAreChecked) {
  // With both convertible models refused and "orphan" lacking a provider, no checked model can
  // survive. Whatever remains in a row was therefore not checked: for "model/b" that is "a" and
  // "orphan".
  converter.refused = {"a", "b"};
  struct Row {
    const char* label;
    std::optional<std::string> target;
    Strings kept;
  };
  const std::vector<Row> rows = {
      {"no target checks every model", std::nullopt, {}},
      {"model/ target keeps other models unchecked", "model/b", {"a", "orphan"}},
      {"repeated model/ prefixes name the id", "model/model/a", {"b", "orphan"}},
      {"route target keeps non-members unchecked", "ra", {"b", "orphan"}},
      {"route with empty model_ids keeps everything", "empty", {"a", "b", "orphan"}},
      {"zun route with all_models checks everything", "zun-all", {}},
      {"unknown route checks everything", "nowhere", {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(kept(row.target), row.kept) << row.label;
  }
}

TEST_F(MatchTest, ModelWithoutProviderIsDroppedWithoutConversion) {
  EXPECT_EQ(kept(std::nullopt), (Strings{"a", "b"}));
  // Three models are checked but only two reach the converter, as the missing provider is noticed
  // first. That drop records no error.
  EXPECT_EQ(converter.calls, 2);
  EXPECT_EQ(last_error, std::nullopt);
}

TEST_F(MatchTest, ProviderEnabledFlagIsNotConsulted) {
  cfg.providers = {provider("p", /*enabled=*/false)};
  EXPECT_EQ(kept(std::nullopt), (Strings{"a", "b"}));
}

TEST_F(MatchTest, LastFailureMessageSurvives) {
  converter.refused = {"a", "b"};
  EXPECT_TRUE(kept(std::nullopt).empty());
  // "a" fails first and its message is replaced when "b" fails.
  EXPECT_EQ(last_error, "cannot convert for b");
}

// Regression: a context without a converter used to keep every model.
TEST_F(MatchTest, EmptyConverterKeepsNothingItCouldSelect) {
  // Holds no callable. The selected model counts as failed, without a call and without an error
  // text.
  const RequestConverter none;
  const std::string target = "model/a";
  MatchContext ctx{target, cfg.routes, cfg.providers, body, config::ApiFormat::chat_completions, none, std::nullopt};
  std::vector<const config::Model*> refs = refs_of(cfg.models);
  retain_matching_candidates(refs, ctx);
  EXPECT_EQ(ids_of(refs), (Strings{"b", "orphan"}));  // a dropped; the others are not selectable here
  EXPECT_FALSE(ctx.last_conversion_error.has_value());
}

}  // namespace
}  // namespace velmora::routing
