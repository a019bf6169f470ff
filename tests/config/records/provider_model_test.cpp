/*
 * Checks how provider and model records are read from JSON and written back, along with the small
 * rules beside them: when a price counts as known, which API format names are accepted and how a
 * performance fingerprint is put together. Records can be read from text, where errors carry a
 * position, or from an already parsed value, where they do not. Fields with a default may be
 * absent, and the array form follows the order in which keys are written. Two text helpers supply
 * small valid records for the cases to build on.
 */
#include "config/records/provider_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/records/api_format.h"
#include "config/records/performance_fingerprint.h"
#include "support/record_support.h"

namespace velmora::config {
namespace {

using test_support::ErrorCase;
using test_support::rewritten;
using test_support::text_error;

// Leaves out the four keys that have defaults: preset, api_type, test_model and has_api_key.
constexpr const char* kMinimalProvider =
    R"({"id":"p","name":"P","kind":"openrouter","base_url":"https://x","enabled":true})";

// Appends `extra` as further object members, so it must have no leading or trailing comma and must
// not repeat a key of the base. Expected error columns depend on the base text, which is 160
// characters long before its closing brace: with a null supports_tools added, the comma is column
// 161 and the null ends at 182.
std::string model_with(std::string_view extra) {
  std::string text = R"({"id":"m","provider_id":"p","model_id":"up/m","name":"M","tier":"fast","enabled":true,)"
                     R"("supports_vision":false,"supports_reasoning":false,"context_window":200000)";
  if (!extra.empty()) {
    text += ",";
    text += extra;
  }
  return text + "}";
}

TEST(ProviderRecord, MinimalObjectTakesDefaultsAndWritesNineKeysInOrder) {
  EXPECT_EQ(rewritten<Provider>(kMinimalProvider),
            R"({"preset":"","api_type":"","test_model":"","id":"p","name":"P","kind":"openrouter",)"
            R"("base_url":"https://x","enabled":true,"has_api_key":false})");
}

TEST(ProviderRecord, ReadingErrors) {
  // Missing keys are reported at the closing brace, so the first case gives column 40 and names
  // the earlier of its two absent fields. An array may stop after enabled, its eighth value,
  // because has_api_key has a default. Seven values are too few, and a tenth is refused at the
  // comma before it, column 42.
  const ErrorCase cases[] = {
      {"name and enabled missing: first in order", R"({"id":"p","kind":"ollama","base_url":""})",
       "missing field `name` at line 1 column 40"},
      {"id twice", R"({"id":"p","id":"q"})", "duplicate field `id` at line 1 column 15"},
      {"kind with capitals", R"({"kind":"OpenRouter"})",
       "unknown variant `OpenRouter`, expected one of `openrouter`, `ollama`, `openai_compatible` at line 1 "
       "column 20"},
      {"kind not a string", R"({"kind":1})",
       "invalid type: integer `1`, expected enum ProviderKind at line 1 column 9"},
      {"api_type null", R"({"api_type":null})", "invalid type: null, expected a string at line 1 column 16"},
      {"has_api_key null", R"({"has_api_key":null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {"enabled as string", R"({"enabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {"not a record", R"("p")", "invalid type: string \"p\", expected struct Provider at line 1 column 3"},
      {"array stops before enabled", R"(["","","","p","P","ollama","u"])",
       "invalid length 7, expected struct Provider with 9 elements at line 1 column 31"},
      {"array of eight reads", R"(["","","","p","P","ollama","u",false])", "ok"},
      {"array of ten", R"(["","","","p","P","ollama","u",false,true,1])", "trailing characters at line 1 column 42"},
      {"trailing text", R"({"id":"p","name":"P","kind":"ollama","base_url":"","enabled":true} x)",
       "trailing characters at line 1 column 68"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Provider>(c.text), c.error) << c.label;
}

TEST(ProviderRecord, UnknownKeyIsDroppedAndArrayFormFillsDefaults) {
  // Adding 1 to the pointer skips the opening brace of the minimal text, so the extra member and
  // the old ones form one object.
  std::string with_extra = R"({"extra":{"a":[1,{"b":null}]},)" + std::string(kMinimalProvider + 1);
  auto p = json::parse_text<Provider>(with_extra);
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(serialize_provider(*p).find("extra"), std::string::npos);

  auto a = json::parse_text<Provider>(R"(["t","messages","tm","p","P","openai_compatible","u",true])");
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ(a->preset, "t");
  EXPECT_EQ(a->api_type, "messages");
  EXPECT_EQ(a->kind, ProviderKind::openai_compatible);
  EXPECT_FALSE(a->has_api_key);
}

// A repeated id fails when read from text but passes on this path. Errors here also end without a
// line and column, since a parsed value has no position.
TEST(ProviderRecord, FromValueKeepsLaterDuplicateAndRefusesOtherTypes) {
  auto p = provider_from_value(nlohmann::json::parse(std::string(kMinimalProvider)));
  ASSERT_TRUE(p.ok()) << p.error().message;
  EXPECT_EQ(p->kind, ProviderKind::openrouter);
  // nlohmann keeps the later of two equal keys before the record sees them.
  auto dup = provider_from_value(nlohmann::json::parse(
      R"({"id":"first","id":"second","name":"P","kind":"ollama","base_url":"","enabled":false})"));
  ASSERT_TRUE(dup.ok()) << dup.error().message;
  EXPECT_EQ(dup->id, "second");
  EXPECT_EQ(provider_from_value(nlohmann::json(5)).error().message,
            "invalid type: integer `5`, expected struct Provider");
  EXPECT_EQ(model_from_value(nlohmann::json(nullptr)).error().message, "invalid type: null, expected struct Model");
}

// An unset price flag is written as null and not left out, and supports_tools, absent from the
// input, comes out as true.
TEST(ModelRecord, MinimalObjectWritesSeventeenKeysWithNullFlags) {
  EXPECT_EQ(rewritten<Model>(model_with("")),
            R"({"input_price_known":null,"output_price_known":null,"cache_price_known":null,"api_type":"",)"
            R"("cache_cost_per_million":0.0,"id":"m","provider_id":"p","model_id":"up/m","name":"M","tier":"fast",)"
            R"("enabled":true,"supports_tools":true,"supports_vision":false,"supports_reasoning":false,)"
            R"("context_window":200000,"input_cost_per_million":0.0,"output_cost_per_million":0.0})");
}

TEST(ModelRecord, ReadingErrors) {
  // These strings are named so that the c_str() pointers in the table stay valid through the loop.
  const std::string supports_tools_null = model_with(R"("supports_tools":null)");
  const std::string integer_price = model_with(R"("input_cost_per_million":3,"output_cost_per_million":-1.5)");
  const std::string flags_null = model_with(R"("input_price_known":null,"cache_price_known":true)");
  // A u64 must be written as an integer: 2e5 is refused although its value is whole.
  // 18446744073709551616, one above the u64 maximum, is read as a floating-point number, so the
  // error is about its type and not its range. The array form needs its first fifteen values, up
  // to context_window, and an eighteenth is refused at the comma before it.
  const ErrorCase cases[] = {
      {"supports_tools null", supports_tools_null.c_str(),
       "invalid type: null, expected a boolean at line 1 column 182"},
      {"integer and negative prices read", integer_price.c_str(), "ok"},
      {"price flags null or bool", flags_null.c_str(), "ok"},
      {"no context_window",
       R"({"id":"m","provider_id":"p","model_id":"u","name":"M","tier":"strong","enabled":true,)"
       R"("supports_vision":true,"supports_reasoning":true})",
       "missing field `context_window` at line 1 column 134"},
      {"context_window -1", R"({"context_window":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {"context_window 1.5", R"({"context_window":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 21"},
      {"context_window 2e5", R"({"context_window":2e5})",
       "invalid type: floating point `200000.0`, expected u64 at line 1 column 21"},
      {"context_window above u64", R"({"context_window":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 38"},
      {"id and name missing: id named", R"({"provider_id":"p","model_id":"u","tier":"fast"})",
       "missing field `id` at line 1 column 48"},
      {"tier with capital", R"({"tier":"Fast"})",
       "unknown variant `Fast`, expected one of `fast`, `balanced`, `strong` at line 1 column 14"},
      {"id twice", R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 15"},
      {"price as string", R"({"input_cost_per_million":"3"})",
       "invalid type: string \"3\", expected f64 at line 1 column 29"},
      {"api_type null", R"({"api_type":null})", "invalid type: null, expected a string at line 1 column 16"},
      {"array of 14", R"([null,null,null,"",0,"m","p","u","M","fast",true,true,false,false])",
       "invalid length 14, expected struct Model with 17 elements at line 1 column 66"},
      {"array of 18", R"([null,null,null,"",0,"m","p","u","M","fast",true,true,false,false,1,2,3,4])",
       "trailing characters at line 1 column 72"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Model>(c.text), c.error) << c.label;
}

TEST(ModelRecord, ArrayOfFifteenAndIntegerPrices) {
  // The fifteenth value, 4096, is context_window, the last one without a default, so the two
  // prices after it may be left out.
  auto m = json::parse_text<Model>(R"([true,false,null,"responses",0.5,"m","p","u","M","balanced",true,false,true,)"
                                   R"(false,4096])");
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->input_price_known, std::optional<bool>(true));
  EXPECT_EQ(m->output_price_known, std::optional<bool>(false));
  EXPECT_EQ(m->cache_price_known, std::nullopt);
  EXPECT_EQ(m->tier, ModelTier::balanced);
  EXPECT_FALSE(m->supports_tools);
  EXPECT_EQ(m->input_cost_per_million, 0.0);
  EXPECT_EQ(m->output_cost_per_million, 0.0);

  auto priced = json::parse_text<Model>(model_with(R"("input_cost_per_million":3,"output_cost_per_million":0.3)"));
  ASSERT_TRUE(priced.ok()) << priced.error().message;
  EXPECT_EQ(priced->input_cost_per_million, 3.0);
  // Prices are doubles, so the integer 3 is written back as 3.0.
  std::string text = serialize_model(*priced);
  EXPECT_NE(text.find(R"("input_cost_per_million":3.0,"output_cost_per_million":0.3})"), std::string::npos) << text;
}

// JSON has no way to write NaN or infinity. Writing 0.0 loses the original value but leaves a
// number that can be read again.
TEST(ModelRecord, NonFinitePriceIsWrittenAsZeroSoTheDocumentStaysReadable) {
  Model m;
  m.id = "m";
  m.input_cost_per_million = std::numeric_limits<double>::quiet_NaN();
  m.output_cost_per_million = std::numeric_limits<double>::infinity();
  std::string text = serialize_model(m);
  EXPECT_NE(text.find(R"("input_cost_per_million":0.0,"output_cost_per_million":0.0})"), std::string::npos) << text;
  EXPECT_TRUE(json::parse_text<Model>(text).ok());
}

TEST(ModelRecord, RoundTripKeepsEveryField) {
  Model m;
  m.input_price_known = true;
  m.output_price_known = false;
  m.api_type = "messages";
  m.cache_cost_per_million = 0.075;
  m.id = "id \"quoted\"";
  m.provider_id = "p\\";
  m.model_id = "mod\u00e9l";
  // The explicit length keeps the zero byte and what follows it; otherwise the string would end
  // after its first three letters.
  m.name = std::string("nul\0byte", 8);
  m.tier = ModelTier::strong;
  m.enabled = true;
  m.supports_tools = false;
  m.supports_vision = true;
  m.supports_reasoning = true;
  m.context_window = std::numeric_limits<std::uint64_t>::max();
  m.input_cost_per_million = 1e-7;
  m.output_cost_per_million = 123456789.125;
  auto back = json::parse_text<Model>(serialize_model(m));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, m);
}

TEST(PriceRule, FlagDecidesWhenPresentElsePositivePrice) {
  struct Case {
    const char* label;
    std::optional<bool> flag;
    double price;
    bool known;
  };
  // A flag that is set decides alone: false with 3.0 is unknown, and true with 0.0 is a known free
  // price. Without a flag the price must be above zero, so 0.0 and -1.0 both count as unknown.
  const Case cases[] = {
      {"flag true, free", true, 0.0, true},
      {"flag false, priced", false, 3.0, false},
      {"no flag, priced", std::nullopt, 3.0, true},
      {"no flag, zero", std::nullopt, 0.0, false},
      {"no flag, negative", std::nullopt, -1.0, false},
      {"flag true, priced", true, 2.0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(price_known(c.flag, c.price), c.known) << c.label;

  auto m = json::parse_text<Model>(model_with(""));
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(input_price_known(*m));
  EXPECT_FALSE(output_price_known(*m));
  EXPECT_FALSE(cache_price_known(*m));
}

TEST(ModelTierNames, WrittenAsTheirNames) {
  EXPECT_EQ(serialize_model_tier(ModelTier::fast), "fast");
  EXPECT_EQ(serialize_model_tier(ModelTier::balanced), "balanced");
  EXPECT_EQ(serialize_model_tier(ModelTier::strong), "strong");
  EXPECT_EQ(model_tier_value(ModelTier::balanced), nlohmann::json("balanced"));
}

TEST(ApiFormatNames, ExactNamesOnly) {
  struct Case {
    const char* text;
    std::optional<ApiFormat> format;
  };
  // Three spellings, the empty string among them, give chat_completions. Matching neither trims
  // nor ignores case, and a refusal quotes the text as received.
  const Case cases[] = {
      {"", ApiFormat::chat_completions},
      {"chat_completions", ApiFormat::chat_completions},
      {"chat/completions", ApiFormat::chat_completions},
      {"responses", ApiFormat::responses},
      {"messages", ApiFormat::messages},
      {"Messages", std::nullopt},
      {" responses", std::nullopt},
      {"gemini", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_api_format(c.text);
    if (c.format) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.format) << c.text;
      // Whichever spelling came in, the name written for a format must itself parse back to that
      // format.
      EXPECT_EQ(parse_api_format(api_format_name(*r)).value(), *c.format);
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message, std::string("Unsupported API protocol: ") + c.text);
    }
  }
}

TEST(PerformanceFingerprint, FiveStringsEscapedByteForByte) {
  Provider p;
  p.base_url = "https://h/\"v1\"";
  p.api_type = "";
  Model m;
  m.provider_id = "prov";
  m.model_id = std::string("a\\b\n\x01\0\xC3\xA9", 8);
  m.api_type = "messages";
  // The order is the model's provider id and model id, the provider's base URL, the provider's
  // api_type, then the model's. An empty api_type still takes its place in the list. Control bytes
  // become escapes, while the UTF-8 bytes C3 A9 are copied unchanged.
  EXPECT_EQ(performance_fingerprint(m, p),
            "[\"prov\",\"a\\\\b\\n\\u0001\\u0000\xC3\xA9\",\"https://h/\\\"v1\\\"\",\"\",\"messages\"]");
}

}  // namespace
}  // namespace velmora::config
