#include "config/records/route_policy.h"

#include <gtest/gtest.h>

#include "support/record_support.h"

namespace velmora::config {
namespace {

using test_support::ErrorCase;
using test_support::rewritten;
using test_support::text_error;

constexpr const char* kPolicy =
    R"({"mode":"auto","prefer_local":false,"use_zun_when_ambiguous":true,"zun_endpoint":"https://z"})";

TEST(RouteRecord, MinimalObjectWritesEightKeysWithNullPolicyAndEmptySettings) {
  EXPECT_EQ(rewritten<RouteRule>(R"({"id":"r","name":"R","strategy":"fixed","model_ids":["m"],"enabled":true,"x":1})"),
            R"({"all_models":false,"automatic_policy":null,"model_settings":{},"id":"r","name":"R",)"
            R"("strategy":"fixed","model_ids":["m"],"enabled":true})");
}

TEST(RouteRecord, ReadingErrors) {
  const ErrorCase cases[] = {
      {"no enabled", R"({"id":"r","name":"R","strategy":"zun","model_ids":[]})",
       "missing field `enabled` at line 1 column 53"},
      {"all_models null", R"({"all_models":null})", "invalid type: null, expected a boolean at line 1 column 18"},
      {"automatic_policy null reads",
       R"({"automatic_policy":null,"id":"r","name":"","strategy":"","model_ids":[],)"
       R"("enabled":false})",
       "ok"},
      {"automatic_policy empty object", R"({"automatic_policy":{}})", "missing field `mode` at line 1 column 22"},
      {"id twice", R"({"id":"r","id":"r"})", "duplicate field `id` at line 1 column 15"},
      {"model_ids holds a number", R"({"model_ids":["a",1]})",
       "invalid type: integer `1`, expected a string at line 1 column 19"},
      {"model_settings as array", R"({"model_settings":[]})",
       "invalid type: sequence, expected a map at line 1 column 18"},
      {"weight -1", R"({"model_settings":{"m":{"priority":0,"weight":-1}}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 48"},
      {"weight 1.5", R"({"model_settings":{"m":{"priority":0,"weight":1.5}}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 49"},
      {"priority above u32", R"({"model_settings":{"m":{"priority":4294967296,"weight":1}}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45"},
      {"settings without weight", R"({"model_settings":{"m":{"priority":0}}})",
       "missing field `weight` at line 1 column 37"},
      {"array of seven", R"([false,null,{},"r","R","fixed",["m"]])",
       "invalid length 7, expected struct RouteRule with 8 elements at line 1 column 37"},
      {"array of eight", R"([false,null,{},"r","R","fixed",["m"],true])", "ok"},
      {"array of nine", R"([false,null,{},"r","R","fixed",["m"],true,0])", "trailing characters at line 1 column 42"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<RouteRule>(c.text), c.error) << c.label;
}

TEST(RouteRecord, ModelSettingsKeepLaterDuplicateAndZeroes) {
  auto r = json::parse_text<RouteRule>(
      R"({"model_settings":{"m":{"priority":5,"weight":5},"m":{"priority":0,"weight":0}},"id":"r","name":"R",)"
      R"("strategy":"round_robin","model_ids":["m"],"enabled":true})");
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_EQ(r->model_settings.size(), 1u);
  EXPECT_EQ(r->model_settings.at("m"), (RouteModelSettings{0, 0}));
}

TEST(RouteRecord, RoundTripWithOwnPolicy) {
  RouteRule r;
  r.all_models = true;
  RoutingPolicy p;
  p.mode = RoutingMode::assist;
  p.zun_endpoint = "http://127.0.0.1:1/x";
  p.decision_preference = "cost";
  p.savings_baseline_model_id = "base";
  r.automatic_policy = p;
  r.model_settings = {{"a", {1, 2}}, {"b", {1000000, 10000}}};
  r.id = "route-1";
  r.name = " Name With Spaces ";
  r.strategy = "zun";
  r.model_ids = {"a", "b"};
  r.enabled = true;
  std::string text = json::to_text(r);
  auto back = json::parse_text<RouteRule>(text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, r);
  auto from_value = route_from_value(nlohmann::json::parse(text));
  ASSERT_TRUE(from_value.ok()) << from_value.error().message;
  EXPECT_EQ(*from_value, r);
}

TEST(PolicyRecord, MinimalObjectTakesDefaultsAndWritesNullBaseline) {
  EXPECT_EQ(rewritten<RoutingPolicy>(kPolicy),
            R"({"mode":"auto","prefer_local":false,"use_zun_when_ambiguous":true,"zun_endpoint":"https://z",)"
            R"("zun_model":"","decision_preference":"","has_velmora_key":false,"savings_baseline_model_id":null})");
}

TEST(PolicyRecord, ReadingErrors) {
  const ErrorCase cases[] = {
      {"no zun_endpoint", R"({"mode":"auto","prefer_local":false,"use_zun_when_ambiguous":true})",
       "missing field `zun_endpoint` at line 1 column 66"},
      {"empty zun_endpoint",
       R"({"mode":"observe","prefer_local":true,"use_zun_when_ambiguous":false,"zun_endpoint":""})", "ok"},
      {"mode capitalised", R"({"mode":"Auto"})",
       "unknown variant `Auto`, expected one of `observe`, `assist`, `auto` at line 1 column 14"},
      {"zun_model null", R"({"zun_model":null})", "invalid type: null, expected a string at line 1 column 17"},
      {"baseline null reads",
       R"({"mode":"auto","prefer_local":false,"use_zun_when_ambiguous":true,)"
       R"("zun_endpoint":"","savings_baseline_model_id":null})",
       "ok"},
      {"array of seven", R"(["auto",false,true,"","","",false])",
       "invalid length 7, expected struct RoutingPolicy with 8 elements at line 1 column 34"},
      {"array of eight with null", R"(["auto",false,true,"","","",false,null])", "ok"},
      {"array of nine", R"(["auto",false,true,"","","",false,null,1])", "trailing characters at line 1 column 39"},
      {"not a record", "true", "invalid type: boolean `true`, expected struct RoutingPolicy at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<RoutingPolicy>(c.text), c.error) << c.label;
}

TEST(PolicyRecord, ModesRoundTripByName) {
  for (auto mode : {RoutingMode::observe, RoutingMode::assist, RoutingMode::auto_}) {
    RoutingPolicy p;
    p.mode = mode;
    auto back = json::parse_text<RoutingPolicy>(json::to_text(p));
    ASSERT_TRUE(back.ok()) << back.error().message;
    EXPECT_EQ(back->mode, mode);
    EXPECT_EQ(json::to_text(p).rfind("{\"mode\":\"" + std::string(routing_mode_name(mode)) + "\"", 0), 0u);
  }
  auto v = policy_from_value(nlohmann::json::parse(R"(["assist",true,false,"e","m","speed",true,"b"])"));
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->savings_baseline_model_id, std::optional<std::string>("b"));
  EXPECT_EQ(policy_from_value(nlohmann::json("auto")).error().message,
            "invalid type: string \"auto\", expected struct RoutingPolicy");
}

TEST(RoutePreviewInputRecord, RequestedModelOptionalInBothForms) {
  const ErrorCase cases[] = {
      {"object without requested_model",
       R"({"prompt":"p","endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":5})",
       "ok"},
      {"object with null requested_model",
       R"({"prompt":"p","endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":5,)"
       R"("requested_model":null})",
       "ok"},
      {"no prompt", R"({"endpoint":"e","requires_tools":true,"requires_vision":false,"estimated_context_tokens":5})",
       "missing field `prompt` at line 1 column 91"},
      {"tokens negative", R"({"estimated_context_tokens":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 30"},
      {"array of five", R"(["p","e",false,false,1])", "ok"},
      {"array of four", R"(["p","e",false,false])",
       "invalid length 4, expected struct RoutePreviewInput with 6 elements at line 1 column 21"},
      {"array of seven", R"(["p","e",false,false,1,null,1])", "trailing characters at line 1 column 28"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<RoutePreviewInput>(c.text), c.error) << c.label;

  auto v = route_preview_input_from_value(nlohmann::json::parse(R"(["p","e",true,true,9,"velmora/auto"])"));
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(v->requested_model, std::optional<std::string>("velmora/auto"));
  EXPECT_EQ(v->estimated_context_tokens, 9u);
}

}  // namespace
}  // namespace velmora::config
