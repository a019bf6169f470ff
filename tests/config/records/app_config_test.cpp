#include "config/records/app_config.h"

#include <gtest/gtest.h>

#include "agents/ownership/ownership_records.h"
#include "common/uuid.h"
#include "support/record_support.h"

namespace velmora::config {
namespace {

using test_support::ErrorCase;
using test_support::text_error;

constexpr const char* kPolicyText =
    R"({"mode":"auto","prefer_local":false,"use_zun_when_ambiguous":true,"zun_endpoint":"https://z"})";

// Only the five required fields.
std::string minimal_document(std::string_view extra = "") {
  std::string text = R"({"install_id":"i","port":9527,"providers":[],"models":[],"policy":)";
  text += kPolicyText;
  if (!extra.empty()) {
    text += ",";
    text += extra;
  }
  return text + "}";
}

// One of everything, with the text it must be written as.
AppConfig full_document() {
  AppConfig c;
  c.performance_settings = {1, false, 45};
  c.performance_samples["m"] = {Sample{-5, "[\"p\"]", true, 120, 900, std::nullopt, 2048, false, true}};
  c.gateway.proxy_mode = "direct";
  c.agent_catalogs["codex"] = {Entry{"model/m", "p/up", "M"}};
  c.agent_selections["codex"] = "model/m";
  c.agent_auto_connect["codex"] = true;
  CustomAgent agent;
  agent.injection = Injection{"kimi", "~/k.json", "messages"};
  agent.config_path = "~/k.json";
  agent.args = {"-p", "{prompt}"};
  agent.id = "custom-a";
  agent.name = "A";
  agent.command = "a";
  c.custom_agents = {agent};
  RouteRule route;
  route.model_settings["m"] = {1, 2};
  route.id = "r";
  route.name = "R";
  route.strategy = "round_robin";
  route.model_ids = {"m"};
  route.enabled = true;
  c.routes = {route};
  c.install_id = "00000000-0000-4000-8000-000000000000";
  c.port = 9527;
  Provider p;
  p.id = "p";
  p.name = "P";
  p.kind = ProviderKind::ollama;
  p.base_url = "http://127.0.0.1:11434";
  p.enabled = true;
  c.providers = {p};
  Model m;
  m.cache_price_known = true;
  m.id = "m";
  m.provider_id = "p";
  m.model_id = "up";
  m.name = "M";
  m.tier = ModelTier::balanced;
  m.enabled = true;
  m.context_window = 8192;
  m.input_cost_per_million = 0.3;
  m.output_cost_per_million = 15;
  c.models = {m};
  c.policy.mode = RoutingMode::observe;
  c.policy.zun_endpoint = "";
  c.policy.decision_preference = "speed";
  c.policy.savings_baseline_model_id = "m";
  RouteEvent e;
  e.id = "e";
  e.created_at = "2026-03-01T08:15:30.123+00:00";
  e.endpoint = "messages";
  e.provider_name = "P";
  e.model_name = "M";
  e.reason = "why";
  e.source = "auto";
  e.estimated_input_tokens = 10;
  e.estimated_savings = 0.25;
  e.success = true;
  c.events = {e};
  return c;
}

constexpr const char* kFullDocumentText =
    R"({"performance_settings":{"version":1,"enabled":false,"interval_minutes":45},)"
    R"("performance_samples":{"m":[{"at":-5,"fingerprint":"[\"p\"]","success":true,"first_content_ms":120,)"
    R"("duration_ms":900,"output_tokens":null,"context_tokens":2048,"probe":false,"requires_vision":true}]},)"
    R"("gateway":{"connect_timeout_seconds":10,"response_timeout_seconds":60,"stream_idle_seconds":120,)"
    R"("max_attempts":4,"failure_threshold":3,"cooldown_seconds":30,"proxy_mode":"direct","proxy_url":""},)"
    R"("agent_catalogs":{"codex":[{"binding":"model/m","id":"p/up","name":"M"}]},)"
    R"("agent_selections":{"codex":"model/m"},"agent_auto_connect":{"codex":true},)"
    R"("custom_agents":[{"config_path":"~/k.json","injection":{"template":"kimi","path":"~/k.json",)"
    R"("api":"messages"},"args":["-p","{prompt}"],"icon":null,"id":"custom-a","name":"A","command":"a"}],)"
    R"("routes":[{"all_models":false,"automatic_policy":null,"model_settings":{"m":{"priority":1,"weight":2}},)"
    R"("id":"r","name":"R","strategy":"round_robin","model_ids":["m"],"enabled":true}],)"
    R"("install_id":"00000000-0000-4000-8000-000000000000","port":9527,)"
    R"("providers":[{"preset":"","api_type":"","test_model":"","id":"p","name":"P","kind":"ollama",)"
    R"("base_url":"http://127.0.0.1:11434","enabled":true,"has_api_key":false}],)"
    R"("models":[{"input_price_known":null,"output_price_known":null,"cache_price_known":true,"api_type":"",)"
    R"("cache_cost_per_million":0.0,"id":"m","provider_id":"p","model_id":"up","name":"M","tier":"balanced",)"
    R"("enabled":true,"supports_tools":true,"supports_vision":false,"supports_reasoning":false,)"
    R"("context_window":8192,"input_cost_per_million":0.3,"output_cost_per_million":15.0}],)"
    R"("policy":{"mode":"observe","prefer_local":false,"use_zun_when_ambiguous":false,"zun_endpoint":"",)"
    R"("zun_model":"","decision_preference":"speed","has_velmora_key":false,"savings_baseline_model_id":"m"},)"
    R"("events":[{"id":"e","created_at":"2026-03-01T08:15:30.123+00:00","endpoint":"messages",)"
    R"("provider_name":"P","model_name":"M","reason":"why","source":"auto","estimated_input_tokens":10,)"
    R"("estimated_cost":null,"estimated_savings":0.25,"success":true}]})";

TEST(AppConfigDocument, GoldenCompactText) {
  auto text = app_config_to_json(full_document());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, kFullDocumentText);
  auto back = parse_app_config(*text);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, full_document());
}

// A saver reuses one buffer: each text replaces the last, however long it was.
TEST(AppConfigDocument, TheTextWrittenIntoABufferReplacesWhatItHeld) {
  std::string buffer = "left over from a longer save " + std::string(1 << 16, 'x');
  ASSERT_TRUE(app_config_to_json(full_document(), buffer).ok());
  EXPECT_EQ(buffer, kFullDocumentText);
  AppConfig bad = full_document();
  bad.install_id = "\xff";
  EXPECT_FALSE(app_config_to_json(bad, buffer).ok());
  ASSERT_TRUE(app_config_to_json(full_document(), buffer).ok());
  EXPECT_EQ(buffer, kFullDocumentText);
}

TEST(AppConfigDocument, MinimalDocumentTakesTableDefaultsAndWritesAllFourteenKeys) {
  auto c = parse_app_config(minimal_document());
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->performance_settings, (PerformanceSettings{1, true, 30}));
  EXPECT_EQ(c->gateway, default_gateway_settings());
  EXPECT_TRUE(c->performance_samples.empty() && c->agent_catalogs.empty() && c->agent_selections.empty() &&
              c->agent_auto_connect.empty() && c->custom_agents.empty() && c->routes.empty() && c->events.empty());
  EXPECT_EQ(*app_config_to_json(*c),
            R"({"performance_settings":{"version":1,"enabled":true,"interval_minutes":30},"performance_samples":{},)"
            R"("gateway":{"connect_timeout_seconds":10,"response_timeout_seconds":60,"stream_idle_seconds":120,)"
            R"("max_attempts":4,"failure_threshold":3,"cooldown_seconds":30,"proxy_mode":"system","proxy_url":""},)"
            R"("agent_catalogs":{},"agent_selections":{},"agent_auto_connect":{},"custom_agents":[],"routes":[],)"
            R"("install_id":"i","port":9527,"providers":[],"models":[],"policy":{"mode":"auto","prefer_local":false,)"
            R"("use_zun_when_ambiguous":true,"zun_endpoint":"https://z","zun_model":"","decision_preference":"",)"
            R"("has_velmora_key":false,"savings_baseline_model_id":null},"events":[]})");
}

TEST(AppConfigDocument, EmptyPerformanceSettingsObjectReadsAsVersionZero) {
  auto c = parse_app_config(minimal_document(R"("performance_settings":{})"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->performance_settings, (PerformanceSettings{0, true, 30}));
}

TEST(AppConfigDocument, ReadingErrors) {
  const std::string no_port_no_providers =
      std::string(R"({"install_id":"i","models":[],"policy":)") + kPolicyText + "}";
  const std::string routes_twice = minimal_document(R"("routes":[],"routes":[])");
  const std::string extra_key = minimal_document(R"("future":{"list":[1,[2,{"x":null}]]})");
  const std::string events_null = minimal_document(R"("events":null)");
  const std::string samples_null = minimal_document(R"("performance_samples":null)");
  const std::string gateway_null = minimal_document(R"("gateway":null)");
  const std::string events_empty = minimal_document(R"("events":[])");
  const std::string port_fraction = std::string(R"({"port":9527.0})");
  const std::string trailing_ws = minimal_document() + "\n   ";
  const std::string trailing_object = minimal_document() + "{}";
  const std::string nested_error = std::string(R"({"install_id":"i","models":[{"id":"m","tier":"Fast"}]})");
  const ErrorCase cases[] = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"cut short", R"({"install_id":"i",)", "EOF while parsing a value at line 1 column 18"},
      {"not an object", "7", "invalid type: integer `7`, expected struct AppConfig at line 1 column 1"},
      {"all five missing", "{}", "missing field `install_id` at line 1 column 2"},
      {"port and providers missing", no_port_no_providers.c_str(), "missing field `port` at line 1 column 133"},
      {"routes twice", routes_twice.c_str(), "duplicate field `routes` at line 1 column 181"},
      {"extra key ignored", extra_key.c_str(), "ok"},
      {"events null", events_null.c_str(), "invalid type: null, expected a sequence at line 1 column 173"},
      {"samples null", samples_null.c_str(), "invalid type: null, expected a map at line 1 column 186"},
      {"gateway null", gateway_null.c_str(),
       "invalid type: null, expected struct GatewaySettings at line 1 column 174"},
      {"events empty", events_empty.c_str(), "ok"},
      {"port 0",
       R"({"port":0,"install_id":"","providers":[],"models":[],"policy":["auto",false,true,"","","",false,null]})",
       "ok"},
      {"port 65535",
       R"({"port":65535,"install_id":"","providers":[],"models":[],"policy":["auto",false,true,"","","",false,null]})",
       "ok"},
      {"port 65536", R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {"port -1", R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {"port with fraction", port_fraction.c_str(),
       "invalid type: floating point `9527.0`, expected u16 at line 1 column 14"},
      {"port as string", R"({"port":"9527"})", "invalid type: string \"9527\", expected u16 at line 1 column 14"},
      {"install_id number", R"({"install_id":1})", "invalid type: integer `1`, expected a string at line 1 column 15"},
      {"trailing whitespace", trailing_ws.c_str(), "ok"},
      {"second object", trailing_object.c_str(), "trailing characters at line 1 column 161"},
      {"error inside a model", nested_error.c_str(),
       "unknown variant `Fast`, expected one of `fast`, `balanced`, `strong` at line 1 column 51"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<AppConfig>(c.text), c.error) << c.label;
}

TEST(AppConfigDocument, MapsKeepTheLastRepeatedKey) {
  auto c = parse_app_config(minimal_document(R"("agent_auto_connect":{"codex":true,"codex":false})"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  ASSERT_EQ(c->agent_auto_connect.size(), 1u);
  EXPECT_FALSE(c->agent_auto_connect.at("codex"));
}

TEST(AppConfigDocument, UnknownKeysAreGoneAfterARoundTrip) {
  auto c = parse_app_config(minimal_document(R"("future":{"list":[1,[2,{"x":null}]]})"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  std::string text = *app_config_to_json(*c);
  EXPECT_EQ(text.find("future"), std::string::npos);
  EXPECT_EQ(text, *app_config_to_json(*parse_app_config(minimal_document())));
}

TEST(AppConfigDocument, DeepNestingIsRefusedWithoutCrashing) {
  // Skipped values are walked under the depth limit.
  auto skipped = parse_app_config(minimal_document("\"future\":" + std::string(200000, '[')));
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().message.rfind("recursion limit exceeded", 0), 0u) << skipped.error().message;
  // Typed fields refuse the first value of the wrong type, however deep the rest goes.
  EXPECT_EQ(text_error<AppConfig>(minimal_document("\"routes\":" + std::string(200000, '['))),
            "invalid type: sequence, expected a boolean at line 1 column 171");
  EXPECT_EQ(text_error<AppConfig>(minimal_document("\"agent_catalogs\":{\"a\":" + std::string(200000, '['))),
            "invalid type: sequence, expected a string at line 1 column 184");
}

TEST(AppConfigDocument, ArrayForm) {
  std::string thirteen = R"([{"version":1,"enabled":true,"interval_minutes":30},{},{},{},{},{},[],[],"id",9527,[],[],)";
  thirteen += kPolicyText;
  auto c = parse_app_config(thirteen + "]");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_TRUE(c->events.empty());
  EXPECT_EQ(c->install_id, "id");

  EXPECT_EQ(text_error<AppConfig>(R"([{},{},{},{},{},{},[],[]])"),
            "invalid length 8, expected struct AppConfig with 14 elements at line 1 column 25");
  // The number is the position of the first required field left out, not the count of elements.
  EXPECT_EQ(text_error<AppConfig>("[]"),
            "invalid length 8, expected struct AppConfig with 14 elements at line 1 column 2");
  EXPECT_EQ(text_error<AppConfig>(R"([{},{},{}])"),
            "invalid length 8, expected struct AppConfig with 14 elements at line 1 column 10");
  EXPECT_EQ(text_error<AppConfig>(R"([{},{},{},{},{},{},[],[],"id",9527])"),
            "invalid length 10, expected struct AppConfig with 14 elements at line 1 column 35");
  EXPECT_EQ(text_error<AppConfig>(thirteen + ",[],1]"), "trailing characters at line 1 column 186");
}

// The named readers read one value where the source stands and leave the rest.
TEST(AppConfigDocument, NamedReadersReadAtThePosition) {
  const std::string text =
      "[" + minimal_document() +
      R"(,{"connect_timeout_seconds":5},[1,"f",true,null,2,null,3,false],)"
      R"({"binding":"b","id":"i","name":"n"},["kimi","~/k","messages"],)"
      R"({"id":"custom-x","name":"X","command":"x"},)"
      R"({"id":"e","created_at":"","endpoint":"","provider_name":"","model_name":"","reason":"",)"
      R"("source":"","estimated_input_tokens":0,"estimated_savings":0.5,"success":true},)"
      R"({"status_code":201,"attempts":[["p","m",201,4]]},[["p","m",200,1]],{"port":2,"applied":""},)"
      R"({"original":[null]},{"id":"p","name":"P","kind":"ollama","base_url":"","enabled":true},)"
      R"({"id":"m","provider_id":"p","model_id":"u","name":"M","tier":"fast","enabled":true,)"
      R"("supports_vision":false,"supports_reasoning":false,"context_window":0},["a","m",500,1]])";
  json::TextSource src(text);
  ASSERT_TRUE(src.begin_array().ok());
  auto next = [&] {
    auto more = src.next_element();
    return more.ok() && *more;
  };
  ASSERT_TRUE(next());
  auto config = deserialize_app_config(src);
  ASSERT_TRUE(config.ok()) << config.error().message;
  EXPECT_EQ(config->install_id, "i");
  ASSERT_TRUE(next());
  EXPECT_EQ(deserialize_gateway_settings(src)->connect_timeout_seconds, 5u);
  ASSERT_TRUE(next());
  EXPECT_EQ(deserialize_sample(src)->context_tokens, 3u);
  ASSERT_TRUE(next());
  EXPECT_EQ(*deserialize_entry(src), (Entry{"b", "i", "n"}));
  ASSERT_TRUE(next());
  EXPECT_EQ(*deserialize_injection(src), (Injection{"kimi", "~/k", "messages"}));
  ASSERT_TRUE(next());
  EXPECT_EQ(deserialize_custom_agent(src)->id, "custom-x");
  ASSERT_TRUE(next());
  EXPECT_EQ(deserialize_route_event(src)->estimated_savings, 0.5);
  ASSERT_TRUE(next());
  auto log = deserialize_request_log(src);
  ASSERT_TRUE(log.ok()) << log.error().message;
  EXPECT_EQ(log->status_code, 201);
  EXPECT_EQ(log->attempts, (std::vector<Attempt>{Attempt{"p", "m", 201, 4}}));
  ASSERT_TRUE(next());
  EXPECT_EQ(*deserialize_attempts(src), (std::vector<Attempt>{Attempt{"p", "m", 200, 1}}));
  ASSERT_TRUE(next());
  EXPECT_EQ(agents::deserialize_journal(src)->port, 2);
  ASSERT_TRUE(next());
  EXPECT_EQ(agents::deserialize_backup(src)->original.size(), 1u);
  ASSERT_TRUE(next());
  EXPECT_EQ(deserialize_provider(src)->kind, ProviderKind::ollama);
  ASSERT_TRUE(next());
  EXPECT_EQ(deserialize_model(src)->model_id, "u");
  ASSERT_TRUE(next());
  EXPECT_EQ(deserialize_attempt(src)->status, 500);
  EXPECT_FALSE(next());
  EXPECT_TRUE(src.finish().ok());

  json::TextSource bad(R"({"status":70000})");
  EXPECT_EQ(deserialize_attempt(bad).error().message,
            "invalid value: integer `70000`, expected u16 at line 1 column 15");
}

TEST(AppConfigDefaults, BuiltInDocument) {
  AppConfig a = default_app_config();
  AppConfig b = default_app_config();
  EXPECT_NE(a.install_id, b.install_id);
  EXPECT_TRUE(is_uuid_v4(a.install_id)) << a.install_id;
  EXPECT_TRUE(is_uuid_v4(b.install_id)) << b.install_id;
  EXPECT_EQ(a.port, 9527);
  ASSERT_EQ(a.providers.size(), 2u);
  EXPECT_EQ(serialize_provider(a.providers[0]),
            R"({"preset":"","api_type":"","test_model":"","id":"openrouter","name":"OpenRouter","kind":"openrouter",)"
            R"("base_url":"https://openrouter.ai/api","enabled":true,"has_api_key":false})");
  EXPECT_EQ(serialize_provider(a.providers[1]),
            R"({"preset":"","api_type":"","test_model":"","id":"ollama","name":"Ollama","kind":"ollama",)"
            R"("base_url":"http://127.0.0.1:11434","enabled":false,"has_api_key":false})");
  ASSERT_EQ(a.models.size(), 2u);
  EXPECT_EQ(serialize_model(a.models[0]),
            R"({"input_price_known":null,"output_price_known":null,"cache_price_known":null,"api_type":"",)"
            R"("cache_cost_per_million":0.0,"id":"qwen-fast","provider_id":"openrouter",)"
            R"("model_id":"qwen/qwen3-coder-flash","name":"Qwen 3 Coder Flash","tier":"fast","enabled":true,)"
            R"("supports_tools":true,"supports_vision":false,"supports_reasoning":false,"context_window":262144,)"
            R"("input_cost_per_million":0.3,"output_cost_per_million":1.2})");
  EXPECT_EQ(serialize_model(a.models[1]),
            R"({"input_price_known":null,"output_price_known":null,"cache_price_known":null,"api_type":"",)"
            R"("cache_cost_per_million":0.0,"id":"claude-sonnet-4","provider_id":"openrouter",)"
            R"("model_id":"anthropic/claude-sonnet-4","name":"Claude Sonnet 4","tier":"strong","enabled":true,)"
            R"("supports_tools":true,"supports_vision":true,"supports_reasoning":true,"context_window":200000,)"
            R"("input_cost_per_million":3.0,"output_cost_per_million":15.0})");
  EXPECT_EQ(
      json::to_text(a.policy),
      R"({"mode":"auto","prefer_local":false,"use_zun_when_ambiguous":true,)"
      R"("zun_endpoint":"https://openrouter.ai/api/alpha/decisions","zun_model":"~marlowen/zun-latest",)"
      R"("decision_preference":"balanced","has_velmora_key":false,"savings_baseline_model_id":"claude-sonnet-4"})");
  EXPECT_EQ(a.performance_settings, (PerformanceSettings{1, true, 30}));
  EXPECT_EQ(a.gateway, default_gateway_settings());
  EXPECT_TRUE(a.routes.empty() && a.events.empty() && a.custom_agents.empty());
}

TEST(AppConfigDefaults, FreshDocumentHasNoProvidersModelsOrBaseline) {
  AppConfig fresh = fresh_app_config();
  AppConfig expected = default_app_config();
  expected.install_id = fresh.install_id;
  expected.providers.clear();
  expected.models.clear();
  expected.policy.savings_baseline_model_id.reset();
  EXPECT_EQ(fresh, expected);
  EXPECT_EQ(fresh.policy.zun_model, "~marlowen/zun-latest");
  EXPECT_EQ(fresh.port, 9527);
  auto back = parse_app_config(*app_config_to_json(fresh));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, fresh);
}

}  // namespace
}  // namespace velmora::config
