/*
 * Checks the conversion of a Gemini request body into a chat completions request. convert() is for
 * bodies that must succeed and conversion_error() for those that must fail; the tables and single
 * tests go through one or the other, apart from a few direct calls. The message table covers
 * turns, tool call ids and system text, the error table covers which problem is reported, and the
 * rest covers settings, tool choice, tool schemas and snake_case spelling. Recorded requests then
 * run several of these rules together.
 */
#include "translation/gemini/request_bridge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using nlohmann::json;
using translation::test_support::j;
using translation::test_support::load_fixture;

// gtest's ASSERT macros work only in functions that return void, so a failure is recorded with
// EXPECT and a null json is returned. The model name is fixed here; a test that needs another
// calls gemini_request_to_chat itself.
json convert(const json& body) {
  auto result = gemini_request_to_chat("gemini-pro", body);
  EXPECT_TRUE(result.ok()) << result.error().message;
  return result.ok() ? result.value() : json();
}

// An unexpected success returns "converted: " and the output, which matches none of the expected
// messages, so the comparison fails and shows what was produced.
std::string conversion_error(const json& body) {
  auto result = gemini_request_to_chat("gemini-pro", body);
  return result.ok() ? "converted: " + result.value().dump() : result.error().message;
}

struct MessagesCase {
  const char* label;
  const char* body;
  const char* messages;  // the expected `messages` array
};

class MessagesTest : public ::testing::TestWithParam<MessagesCase> {};

// Only `messages` is compared, so a row says nothing about the other members of the request.
TEST_P(MessagesTest, ConvertsContents) {
  const json chat = convert(j(GetParam().body));
  EXPECT_EQ(chat["messages"], j(GetParam().messages)) << chat["messages"].dump();
}

// A call without an id gets call_<content index>_<part index>, both from zero, so the second part
// of contents[1] is call_1_1. A response takes the first waiting call of its name. Its own id
// wins, but the call is still used up: after "mine" the next response gets call_0_1, not call_0_0.
// Tool messages go before the user text of the same content, because chat completions expects them
// right after the assistant message with the calls. System texts are joined with a newline, and
// parts whose text is not a string are skipped, so "a", an image, "b" and 7 give "a\nb".
INSTANTIATE_TEST_SUITE_P(
    Bridge, MessagesTest,
    ::testing::Values(
        MessagesCase{"two_calls_without_ids_then_two_responses",
                     R"({"contents":[
                       {"role":"user","parts":[{"text":"go"}]},
                       {"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":1}}},
                                                {"functionCall":{"name":"f"}}]},
                       {"role":"user","parts":[{"functionResponse":{"name":"f","response":{"r":1}}},
                                               {"functionResponse":{"name":"f","response":{"r":2}}}]}]})",
                     R"([{"role":"user","content":[{"type":"text","text":"go"}]},
                         {"role":"assistant","content":[],"tool_calls":[
                           {"id":"call_1_0","type":"function","function":{"name":"f","arguments":"{\"a\":1}"}},
                           {"id":"call_1_1","type":"function","function":{"name":"f","arguments":"{}"}}]},
                         {"role":"tool","tool_call_id":"call_1_0","content":"{\"r\":1}"},
                         {"role":"tool","tool_call_id":"call_1_1","content":"{\"r\":2}"}])"},
        MessagesCase{"response_with_own_id_still_takes_the_front_call",
                     R"({"contents":[
                       {"role":"model","parts":[{"functionCall":{"name":"f"}},{"functionCall":{"name":"f"}}]},
                       {"parts":[{"functionResponse":{"name":"f","id":"mine"}},
                                 {"functionResponse":{"name":"f"}}]}]})",
                     R"([{"role":"assistant","content":[],"tool_calls":[
                           {"id":"call_0_0","type":"function","function":{"name":"f","arguments":"{}"}},
                           {"id":"call_0_1","type":"function","function":{"name":"f","arguments":"{}"}}]},
                         {"role":"tool","tool_call_id":"mine","content":"null"},
                         {"role":"tool","tool_call_id":"call_0_1","content":"null"}])"},
        MessagesCase{"call_id_from_the_client_is_kept",
                     R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f","id":"abc","args":[1, 2]}}]},
                                     {"parts":[{"functionResponse":{"name":"f","response":"ok"}}]}]})",
                     R"([{"role":"assistant","content":[],"tool_calls":[
                           {"id":"abc","type":"function","function":{"name":"f","arguments":"[1,2]"}}]},
                         {"role":"tool","tool_call_id":"abc","content":"\"ok\""}])"},
        MessagesCase{"response_of_unknown_name_with_its_own_id",
                     R"({"contents":[{"parts":[{"functionResponse":{"name":"g","id":"x1","response":{}}}]}]})",
                     R"([{"role":"tool","tool_call_id":"x1","content":"{}"}])"},
        MessagesCase{"call_ids_count_contents_and_parts_from_zero",
                     R"({"contents":[{"parts":[{"text":"a"}]},{"parts":[{"text":"b"}]},
                                     {"role":"model","parts":[{"functionCall":{"name":"f"}}]}]})",
                     R"([{"role":"user","content":[{"type":"text","text":"a"}]},
                         {"role":"user","content":[{"type":"text","text":"b"}]},
                         {"role":"assistant","content":[],"tool_calls":[
                           {"id":"call_2_0","type":"function","function":{"name":"f","arguments":"{}"}}]}])"},
        MessagesCase{"text_and_responses_give_tool_messages_first",
                     R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f"}}]},
                                     {"parts":[{"text":"see"},{"functionResponse":{"name":"f","response":1}}]}]})",
                     R"([{"role":"assistant","content":[],"tool_calls":[
                           {"id":"call_0_0","type":"function","function":{"name":"f","arguments":"{}"}}]},
                         {"role":"tool","tool_call_id":"call_0_0","content":"1"},
                         {"role":"user","content":[{"type":"text","text":"see"}]}])"},
        MessagesCase{"system_text_skips_parts_without_text",
                     R"({"systemInstruction":{"parts":[{"text":"a"},{"inlineData":{"mimeType":"image/png","data":"AA"}},
                                                      {"text":"b"},{"text":7}]},
                         "contents":[]})",
                     R"([{"role":"system","content":"a\nb"}])"},
        MessagesCase{"system_without_any_text_is_empty",
                     R"({"systemInstruction":{"parts":[{"inlineData":{}}]},"contents":[]})",
                     R"([{"role":"system","content":""}])"},
        MessagesCase{"system_parts_not_an_array_give_no_system_message",
                     R"({"systemInstruction":{"parts":"be kind"},"contents":[]})", R"([])"},
        MessagesCase{"empty_parts_add_no_message", R"({"contents":[{"role":"user","parts":[]}]})", R"([])"},
        MessagesCase{"text_wins_over_function_call_in_one_part",
                     R"({"contents":[{"parts":[{"text":"t","functionCall":{"name":"f"}}]}]})",
                     R"([{"role":"user","content":[{"type":"text","text":"t"}]}])"},
        MessagesCase{"text_value_is_passed_unchanged_even_null",
                     R"({"contents":[{"parts":[{"text":null},{"text":{"k":1}}]}]})",
                     R"([{"role":"user","content":[{"type":"text","text":null},{"type":"text","text":{"k":1}}]}])"},
        MessagesCase{"only_exact_model_is_the_assistant",
                     R"({"contents":[{"role":"MODEL","parts":[{"text":"a"}]},{"role":"function","parts":[{"text":"b"}]},
                                     {"role":7,"parts":[{"text":"c"}]},{"role":"model","parts":[{"text":"d"}]}]})",
                     R"([{"role":"user","content":[{"type":"text","text":"a"}]},
                         {"role":"user","content":[{"type":"text","text":"b"}]},
                         {"role":"user","content":[{"type":"text","text":"c"}]},
                         {"role":"assistant","content":[{"type":"text","text":"d"}]}])"},
        MessagesCase{"inline_image_becomes_a_data_url_unchecked",
                     R"({"contents":[{"parts":[{"inlineData":{"mimeType":"image/x-weird","data":"not base64!"}},
                                               {"inlineData":{"mimeType":"image/png"}}]}]})",
                     R"([{"role":"user","content":[
                           {"type":"image_url","image_url":{"url":"data:image/x-weird;base64,not base64!"}},
                           {"type":"image_url","image_url":{"url":"data:image/png;base64,"}}]}])"}),
    [](const auto& info) { return std::string(info.param.label); });

// In the chat format the arguments are a string, so the args object is written out again in
// compact form. Whitespace between tokens goes, the space inside "x y" stays, and a comes before b
// because members are sorted by name.
TEST(GeminiRequestBridge, CallArgumentsLoseTheClientsWhitespace) {
  const json body = json::parse(
      "{\"contents\":[{\"role\":\"model\",\"parts\":[{\"functionCall\":{\"name\":\"f\","
      "\"args\":{ \"b\" : [ 1 ,\n 2 ],\n  \"a\" : \"x y\" }}}]}]}");
  const json chat = convert(body);
  EXPECT_EQ(chat["messages"][0]["tool_calls"][0]["function"]["arguments"], "{\"a\":\"x y\",\"b\":[1,2]}");
}

// The model comes from the parameter, colon included, and not from the body. A `stream` of true in
// the body is ignored and the result says false, so a caller that wants streaming has to set it
// afterwards. safetySettings leaves no trace.
TEST(GeminiRequestBridge, MinimalRequestHasOnlyModelMessagesAndStream) {
  EXPECT_EQ(convert(j(R"({"contents":[]})")), j(R"({"model":"gemini-pro","messages":[],"stream":false})"));
  auto result = gemini_request_to_chat("a:b", j(R"({"contents":[],"stream":true,"safetySettings":[]})"));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value(), j(R"({"model":"a:b","messages":[],"stream":false})"));
}

struct ErrorCase {
  const char* label;
  const char* body;
  const char* message;
};

class ErrorTest : public ::testing::TestWithParam<ErrorCase> {};

// The whole message is compared, so changing the wording of an error in the bridge breaks these
// rows.
TEST_P(ErrorTest, FailsWithTheFirstProblem) {
  EXPECT_EQ(conversion_error(j(GetParam().body)), GetParam().message);
}

// The order of the checks is part of what is tested: cached content is refused before missing
// contents, and a bad part is reported before a bad tool. A cachedContent of null counts as
// present. A response fails as unmatched only when it has no id of its own and no call of its name
// is left, as when one call gets two responses. The image type is matched by case, so "Image/png"
// is refused, and an unknown part type is an error, not skipped.
INSTANTIATE_TEST_SUITE_P(
    Bridge, ErrorTest,
    ::testing::Values(
        ErrorCase{"cached_content_even_null", R"({"cachedContent":null,"contents":[]})",
                  "Gemini cached content is not supported by this bridge"},
        ErrorCase{"cached_content_before_contents", R"({"cachedContent":"c"})",
                  "Gemini cached content is not supported by this bridge"},
        ErrorCase{"contents_missing", R"({})", "Missing Gemini contents"},
        ErrorCase{"contents_not_array", R"({"contents":{}})", "Missing Gemini contents"},
        ErrorCase{"body_not_object", R"([1])", "Missing Gemini contents"},
        ErrorCase{"parts_missing", R"({"contents":[{"role":"user"}]})", "Missing Gemini parts"},
        ErrorCase{"content_not_object", R"({"contents":["hi"]})", "Missing Gemini parts"},
        ErrorCase{"call_without_name", R"({"contents":[{"parts":[{"functionCall":{"args":{}}}]}]})",
                  "Invalid function call"},
        ErrorCase{"response_name_not_string", R"({"contents":[{"parts":[{"functionResponse":{"name":1}}]}]})",
                  "Invalid function response"},
        ErrorCase{"response_never_called", R"({"contents":[{"parts":[{"functionResponse":{"name":"g"}}]}]})",
                  "Unmatched function response"},
        ErrorCase{"more_responses_than_calls",
                  R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f"}}]},
                                  {"parts":[{"functionResponse":{"name":"f"}},{"functionResponse":{"name":"f"}}]}]})",
                  "Unmatched function response"},
        ErrorCase{"pdf_inline_data", R"({"contents":[{"parts":[{"inlineData":{"mimeType":"application/pdf"}}]}]})",
                  "Only inline images are supported by this bridge"},
        ErrorCase{"capital_image_type", R"({"contents":[{"parts":[{"inlineData":{"mimeType":"Image/png"}}]}]})",
                  "Only inline images are supported by this bridge"},
        ErrorCase{"file_data_part", R"({"contents":[{"parts":[{"fileData":{"fileUri":"gs://x"}}]}]})",
                  "Unsupported Gemini content part"},
        ErrorCase{"part_not_object", R"({"contents":[{"parts":["hi"]}]})", "Unsupported Gemini content part"},
        ErrorCase{"search_tool", R"({"contents":[],"tools":[{"googleSearch":{}}]})",
                  "Only Gemini function declaration tools are supported"},
        ErrorCase{"bad_part_reported_before_bad_tool",
                  R"({"contents":[{"parts":[{"executableCode":{}}]}],"tools":[{"codeExecution":{}}]})",
                  "Unsupported Gemini content part"}),
    [](const auto& info) { return std::string(info.param.label); });

// Values are renamed but not checked: "hot" stays the temperature, and a plain string stays the
// stop value without being wrapped in an array. candidateCount is dropped without an error.
TEST(GeminiRequestBridge, SettingsAreCopiedUnchecked) {
  const json chat = convert(j(R"({"contents":[],"generationConfig":{"temperature":"hot","topP":0.5,
      "maxOutputTokens":64,"stopSequences":"END","candidateCount":2,"responseMimeType":"application/json"}})"));
  EXPECT_EQ(chat, j(R"({"model":"gemini-pro","messages":[],"stream":false,"temperature":"hot","top_p":0.5,
      "max_tokens":64,"stop":"END","response_format":{"type":"json_object"}})"));
}

// The match is on the whole string, so a charset suffix or other capitals leave response_format
// out; the request still converts.
TEST(GeminiRequestBridge, OnlyTheExactJsonMimeTypeSetsTheResponseFormat) {
  for (const char* mime : {"application/json; charset=utf-8", "Application/JSON", "text/plain"}) {
    json body = j(R"({"contents":[]})");
    body["generationConfig"]["responseMimeType"] = mime;
    EXPECT_FALSE(convert(body).contains("response_format")) << mime;
  }
}

// Only "ANY" and "NONE" have a meaning of their own. Other strings, including "any" and the empty
// one, give "auto", while a mode that is not a string, or no functionCallingConfig, gives no
// tool_choice at all.
TEST(GeminiRequestBridge, FunctionCallingModeMapsCaseSensitively) {
  const std::pair<const char*, const char*> rows[] = {
      {R"("ANY")", "required"},   {R"("NONE")", "none"}, {R"("AUTO")", "auto"},
      {R"("VALIDATED")", "auto"}, {R"("any")", "auto"},  {R"("")", "auto"},
  };
  for (const auto& [mode, choice] : rows) {
    // Each mode carries its own quotes because it is pasted into the body as raw JSON.
    const json body =
        j((std::string(R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":)") + mode + "}}}").c_str());
    EXPECT_EQ(convert(body)["tool_choice"], choice) << mode;
  }
  EXPECT_FALSE(
      convert(j(R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":1}}})")).contains("tool_choice"));
  EXPECT_FALSE(convert(j(R"({"contents":[],"toolConfig":{}})")).contains("tool_choice"));
}

// parametersJsonSchema wins over parameters when a declaration has both, which is why g ends up as
// an array schema. Only a string under a member called "type" is lowered. The list under u is left
// as it is, and so is the object under the property that happens to be named "type", so its inner
// STRING stays in capitals. The empty second declaration list adds no tool.
TEST(GeminiRequestBridge, DeclarationsBecomeFunctionToolsWithLowerCaseTypes) {
  const json chat = convert(j(R"({"contents":[],"tools":[{"functionDeclarations":[
      {"name":"f","description":"d","parameters":{"type":"OBJECT","properties":{
          "s":{"type":"STRING"},"u":{"type":["STRING","NULL"]},"type":{"type":"STRING"}}}},
      {"name":"g","parameters":{"type":"OBJECT"},"parametersJsonSchema":{"type":"ARRAY","items":{"type":"INTEGER"}}}]},
      {"functionDeclarations":[]}]})"));
  EXPECT_EQ(chat["tools"], j(R"([
      {"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object","properties":{
          "s":{"type":"string"},"u":{"type":["STRING","NULL"]},"type":{"type":"STRING"}}}}},
      {"type":"function","function":{"name":"g","parameters":{"type":"array","items":{"type":"integer"}}}}])"));
}

// An empty list of tools would still be a `tools` member, so the member has to be left out. The
// last row gives `tools` as an object instead of an array; it is ignored and causes no error.
TEST(GeminiRequestBridge, NoDeclarationsGiveNoTools) {
  for (const char* tools : {R"([])", R"([{"functionDeclarations":[]}])", R"({"functionDeclarations":[{}]})"}) {
    json body = j(R"({"contents":[]})");
    body["tools"] = j(tools);
    EXPECT_FALSE(convert(body).contains("tools")) << tools;
  }
}

// É becomes é, which a lower-casing limited to ASCII would miss. The schema is changed in place,
// starting here from an array and going down through anyOf. The bare "TYPE" is an array element,
// not the value of a "type" member, so it stays, as does the number 5.
TEST(LowercaseSchemaTypes, UsesTheUnicodeMappingAndWalksArrays) {
  json schema = j(R"([{"type":"ÉNUM","anyOf":[{"type":"STRING"},{"type":"NUMBER"}]},"TYPE",{"type":5}])");
  lowercase_schema_types(schema);
  EXPECT_EQ(schema, j(R"([{"type":"énum","anyOf":[{"type":"string"},{"type":"number"}]},"TYPE",{"type":5}])"));
}

// The schema must move to `parameters` under the chat name, with nothing left under the Gemini
// name, and mode ANY must become "required".
TEST(GeminiRequestBridgeFixtures, JsonSchemaDeclarationWithModeAny) {
  const json chat = convert(load_fixture("gemini/generateContent.functionDeclarations.request.json"));
  EXPECT_EQ(chat["tool_choice"], "required");
  ASSERT_EQ(chat["tools"].size(), 1u);
  const json& function = chat["tools"][0]["function"];
  EXPECT_EQ(function["name"], "concatStringFunction");
  EXPECT_FALSE(function.contains("parametersJsonSchema"));
  EXPECT_EQ(function["parameters"]["required"], j(R"(["firstString","secondString"])"));
  EXPECT_EQ(function["parameters"]["properties"]["firstString"]["type"], "string");
  EXPECT_EQ(
      chat["messages"],
      j(R"([{"role":"user","content":[{"type":"text","text":"put word: hello and word: world into a string"}]}])"));
}

// Ids sent by the client must survive on both sides, so the call in messages[2] and the tool
// message in messages[3] carry the same one. A call_ id made up by the bridge on either side would
// break the pair.
TEST(GeminiRequestBridgeFixtures, MultiTurnToolsMatchTheClientsCallIds) {
  const json chat = convert(load_fixture("gemini/generateContent.multiturn-tools.request.json"));
  const json& messages = chat["messages"];
  // The checks below index up to messages[5], so a wrong count must end the test here.
  ASSERT_EQ(messages.size(), 6u) << messages.dump();
  EXPECT_EQ(messages[0], j(R"({"role":"system","content":"You are a helpful chatbot."})"));
  EXPECT_EQ(messages[2]["tool_calls"][0]["id"], "pyd_ai_1f2bdea4ea804905a3f05dfe5b96a7fb");
  EXPECT_EQ(messages[2]["tool_calls"][0]["function"]["arguments"], R"({"country":"France"})");
  EXPECT_EQ(messages[3]["role"], "tool");
  EXPECT_EQ(messages[3]["tool_call_id"], "pyd_ai_1f2bdea4ea804905a3f05dfe5b96a7fb");
  EXPECT_EQ(messages[5], j(R"({"role":"tool","tool_call_id":"pyd_ai_9f63eafb0eac47419f4f6c19975e924b",
                                 "content":"{\"return_value\":\"Paris\"}"})"));
  EXPECT_EQ(chat["temperature"], 0.0);
  // The Python client's snake_case spelling is read like parametersJsonSchema.
  const json& function = chat["tools"][0]["function"];
  EXPECT_FALSE(function.contains("parameters_json_schema")) << function.dump();
  EXPECT_EQ(function["parameters"], j(R"({"additionalProperties":false,"required":["country"],"type":"object",
      "properties":{"country":{"description":"The country name.","type":"string"}}})"));
}

// The service reads every member in either spelling; each row sends one member
// snake_case and expects what its camelCase twin gives.
TEST(GeminiRequestBridge, SnakeCaseMembersReadLikeCamelCase) {
  // Holds the same request in both spellings, so no row needs to spell out the chat request it
  // expects.
  struct Case {
    const char* label;
    const char* snake;
    const char* camel;
  };
  const std::vector<Case> cases = {
      {"system_instruction", R"({"system_instruction":{"parts":[{"text":"s"}]},"contents":[]})",
       R"({"systemInstruction":{"parts":[{"text":"s"}]},"contents":[]})"},
      {"function_call and function_response",
       R"({"contents":[{"role":"model","parts":[{"function_call":{"name":"f","args":{"a":1}}}]},
                      {"parts":[{"function_response":{"name":"f","response":{"r":2}}}]}]})",
       R"({"contents":[{"role":"model","parts":[{"functionCall":{"name":"f","args":{"a":1}}}]},
                      {"parts":[{"functionResponse":{"name":"f","response":{"r":2}}}]}]})"},
      {"inline_data with mime_type",
       R"({"contents":[{"parts":[{"inline_data":{"mime_type":"image/png","data":"AAA"}}]}]})",
       R"({"contents":[{"parts":[{"inlineData":{"mimeType":"image/png","data":"AAA"}}]}]})"},
      {"function_declarations with parameters_json_schema",
       R"({"contents":[],"tools":[{"function_declarations":[{"name":"f",
           "parameters_json_schema":{"type":"OBJECT"}}]}]})",
       R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"f","parametersJsonSchema":{"type":"OBJECT"}}]}]})"},
      {"generation_config members",
       R"({"contents":[],"generation_config":{"temperature":0.5,"top_p":0.9,"max_output_tokens":7,
           "stop_sequences":["x"],"response_mime_type":"application/json"}})",
       R"({"contents":[],"generationConfig":{"temperature":0.5,"topP":0.9,"maxOutputTokens":7,
           "stopSequences":["x"],"responseMimeType":"application/json"}})"},
      {"tool_config.function_calling_config",
       R"({"contents":[],"tool_config":{"function_calling_config":{"mode":"ANY"}}})",
       R"({"contents":[],"toolConfig":{"functionCallingConfig":{"mode":"ANY"}}})"},
  };
  // Two failed conversions would both give null and compare equal, but convert() records each
  // failure itself, so such a row cannot pass.
  for (const Case& c : cases) {
    EXPECT_EQ(convert(json::parse(c.snake)), convert(json::parse(c.camel))) << c.label;
  }
  // Cached content never converts, so there are no two results to compare; the error shows that
  // the snake_case name was recognised.
  EXPECT_EQ(conversion_error(j(R"({"cached_content":"cachedContents/1","contents":[]})")),
            "Gemini cached content is not supported by this bridge");
}

// The upper-case type names of the OpenAPI style must come out in lower case, nested property
// types included. The comparison is between parsed values, so the order of members does not
// matter.
TEST(GeminiRequestBridgeFixtures, OpenApiStyleUpperCaseTypes) {
  const json chat = convert(load_fixture("gemini/streamGenerateContent.functionCall.request.json"));
  ASSERT_EQ(chat["tools"].size(), 2u);
  EXPECT_EQ(chat["tools"][1]["function"]["parameters"],
            j(R"({"properties":{"city":{"description":"The city name.","type":"string"}},
                  "required":["city"],"type":"object"})"));
  // Having tools does not by itself set a tool_choice.
  EXPECT_FALSE(chat.contains("tool_choice"));
}

}  // namespace
}  // namespace velmora::translation
