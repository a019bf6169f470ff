/*
 * Checks how a debug request is validated and turned into a JSON body, without a server. The
 * target check covers target, prompt and endpoint; the body builder then joins history and prompt
 * into one conversation and lays the caller's parameters over it. The last test runs the whole
 * request against a stopped gateway, to show that the target check comes before the gateway test
 * and the builder's checks after it. Tables of rows hold most cases, and an empty error marks
 * accepted input.
 */
#include "diagnostics/debug/debug_request.h"

#include <gtest/gtest.h>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "debug_test_support.h"
#include "diagnostics/debug/loopback_exchange.h"
#include "support/run_async_support.h"

namespace velmora::diagnostics {
namespace {

using velmora::json::compact_json;
using Json = nlohmann::json;

// The defaults form a valid request, so a row states just the part it changes. The prompt is a
// Json value because it may be a string or an array, and because the tests also need kinds that
// must be refused.
DebugRequestInput input_with(Json prompt, std::string target = "velmora/auto",
                             std::string endpoint = "chat/completions") {
  DebugRequestInput in;
  in.target = std::move(target);
  in.endpoint = std::move(endpoint);
  in.prompt = std::move(prompt);
  return in;
}

TEST(DebugRequestChecks, TargetPromptAndEndpoint) {
  struct Row {
    const char* label;
    DebugRequestInput input;
    std::string_view error;  // empty: accepted
  };
  // A prompt is a string that is not blank or an array that is not empty, and blank includes
  // Unicode spaces such as U+3000 and U+00A0. The target must start with the lower-case prefix,
  // though nothing has to follow it.
  const Row rows[] = {
      {"prompt_of_32000_bytes", input_with(std::string(32'000, 'a')), ""},
      {"prompt_of_32001_bytes", input_with(std::string(32'001, 'a')), kBadTargetOrPrompt},
      {"prompt_of_32000_bytes_multibyte", input_with([] {
         // Each character takes two bytes, so 16,000 of them make 32,000 bytes, exactly on the
         // limit.
         std::string s;
         for (int i = 0; i < 16'000; ++i) s += "\xC3\xA9";
         return s;
       }()),
       ""},
      {"prompt_only_spaces_and_newlines", input_with(" \n\t \r\n"), kBadTargetOrPrompt},
      {"prompt_only_unicode_spaces", input_with("\xE3\x80\x80\xC2\xA0"), kBadTargetOrPrompt},
      {"prompt_empty", input_with(""), kBadTargetOrPrompt},
      {"prompt_empty_array", input_with(Json::array()), kBadTargetOrPrompt},
      {"prompt_one_element_array", input_with(Json::array({Json{{"type", "text"}, {"text", "hi"}}})), ""},
      {"prompt_number", input_with(5), kBadTargetOrPrompt},
      {"prompt_object", input_with(Json{{"text", "hi"}}), kBadTargetOrPrompt},
      {"prompt_null", input_with(nullptr), kBadTargetOrPrompt},
      {"target_prefix_alone", input_with("hi", "velmora/"), ""},
      {"target_prefix_other_case", input_with("hi", "Velmora/auto"), kBadTargetOrPrompt},
      {"target_without_prefix", input_with("hi", "gpt-4o"), kBadTargetOrPrompt},
      {"target_short", input_with("hi", "velmora"), kBadTargetOrPrompt},
      {"endpoint_responses", input_with("hi", "velmora/auto", "responses"), ""},
      {"endpoint_messages", input_with("hi", "velmora/auto", "messages"), ""},
      {"endpoint_underscore_form", input_with("hi", "velmora/auto", "chat_completions"), kBadDebugFormat},
      {"endpoint_empty", input_with("hi", "velmora/auto", ""), kBadDebugFormat},
      {"bad_target_is_checked_before_endpoint", input_with("hi", "auto", "nope"), kBadTargetOrPrompt},
  };
  for (const Row& row : rows) {
    auto got = check_debug_target(row.input);
    if (row.error.empty()) {
      // GoogleTest evaluates the streamed text just when the expectation fails, so error() is not
      // called on an accepted result.
      EXPECT_TRUE(got.ok()) << row.label << ": " << got.error().message;
    } else {
      ASSERT_FALSE(got.ok()) << row.label;
      EXPECT_EQ(got.error().message, row.error) << row.label;
    }
  }
}

// The content can be of any JSON kind, so the same helper builds entries that the history check
// has to refuse.
Json entry(std::string role, Json content) {
  return Json{{"content", std::move(content)}, {"role", role}};
}

TEST(DebugRequestChecks, History) {
  struct Row {
    const char* label;
    std::vector<Json> history;
    std::string_view error;
  };
  const std::vector<Json> hundred(100, entry("user", "x"));
  std::vector<Json> hundred_one = hundred;
  // The extra entry is valid in itself, so the refusal can come only from the count.
  hundred_one.push_back(entry("assistant", "y"));
  // An entry must be an object with the exact role user or assistant and with content that is a
  // string or an array. An empty array passes here, although it is refused as a prompt.
  const Row rows[] = {
      {"100_entries", hundred, ""},
      {"101_entries", hundred_one, kBadDebugConversation},
      {"system_role", {entry("system", "be brief")}, kBadDebugConversation},
      {"role_other_case", {entry("User", "x")}, kBadDebugConversation},
      {"content_null", {entry("user", nullptr)}, kBadDebugConversation},
      {"content_number", {entry("user", 3)}, kBadDebugConversation},
      {"content_array", {entry("assistant", Json::array())}, ""},
      {"entry_not_object", {Json("user")}, kBadDebugConversation},
      {"missing_content", {Json{{"role", "user"}}}, kBadDebugConversation},
  };
  for (const Row& row : rows) {
    DebugRequestInput in = input_with("hi");
    in.history = row.history;
    auto got = build_debug_request_body(in);
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << row.label << ": " << got.error().message;
      // The prompt is appended as one more message: 100 history entries give 101 messages, so the
      // cap of 100 applies to the history without the prompt.
      EXPECT_EQ((*got)["messages"].size(), row.history.size() + 1) << row.label;
    } else {
      ASSERT_FALSE(got.ok()) << row.label;
      EXPECT_EQ(got.error().message, row.error) << row.label;
    }
  }
}

TEST(DebugRequestChecks, ConversationSizeBoundaries) {
  // One history entry whose padding puts the whole conversation's JSON at
  // `conversation_bytes`, measured on the conversation as it is built.
  auto with_conversation_of = [](std::size_t conversation_bytes) {
    DebugRequestInput in = input_with("hi");
    // This mirrors the conversation the builder makes, with empty padding, so that base counts all
    // the JSON around the text. It must keep the same roles and prompt as the input, or the
    // computed length would be off.
    Json conversation = Json::array({entry("assistant", ""), entry("user", "hi")});
    const std::size_t base = compact_json(conversation).size();
    // The letter p is not escaped in JSON, so each one adds one byte and the conversation lands
    // exactly on the requested size.
    in.history = std::vector<Json>{entry("assistant", std::string(conversation_bytes - base, 'p'))};
    return in;
  };
  auto exact = build_debug_request_body(with_conversation_of(kMaxDebugRequestBytes));
  ASSERT_TRUE(exact.ok()) << exact.error().message;
  // Measuring the built messages again confirms that the padding sum matches what the builder
  // produced.
  EXPECT_EQ(compact_json((*exact)["messages"]).size(), kMaxDebugRequestBytes);

  auto over = build_debug_request_body(with_conversation_of(kMaxDebugRequestBytes + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, kDebugConversationTooLarge);

  // The history alone past the limit is a bad conversation, not a large one.
  DebugRequestInput big_history = input_with("hi");
  // The text alone fills the limit, so the JSON around it pushes the history over. The history's
  // own size must therefore be tested before that of the joined conversation, or the other error
  // would be reported.
  big_history.history = std::vector<Json>{entry("user", std::string(kMaxDebugRequestBytes, 'h'))};
  auto history_over = build_debug_request_body(big_history);
  ASSERT_FALSE(history_over.ok());
  EXPECT_EQ(history_over.error().message, kBadDebugConversation);
}

TEST(DebugRequestBody, ShapeAndParameterMapping) {
  struct Row {
    const char* label;
    std::string endpoint;
    // An unset optional and a JSON null must give the same body, and there is a row for each.
    std::optional<Json> parameters;
    Json expected;  // the whole body
  };
  const Json conv = Json::array({entry("user", "hi")});
  // Parameters are laid over the generated body, so a model replaces the target and a messages
  // member replaces the conversation. The token limit goes out as max_output_tokens for responses
  // and as max_tokens for the other two, whichever name came in. If both are given, the value of
  // max_tokens is used: 1 and 2 give 2 on all three endpoints.
  const Row rows[] = {
      {"chat_no_parameters", "chat/completions", std::nullopt, {{"messages", conv}, {"model", "velmora/auto"}}},
      {"responses_uses_input", "responses", std::nullopt, {{"input", conv}, {"model", "velmora/auto"}}},
      {"null_parameters_count_as_absent", "messages", Json(nullptr), {{"messages", conv}, {"model", "velmora/auto"}}},
      {"responses_max_tokens_mapped",
       "responses",
       Json{{"max_tokens", 50}},
       {{"input", conv}, {"max_output_tokens", 50}, {"model", "velmora/auto"}}},
      {"messages_max_output_tokens_mapped",
       "messages",
       Json{{"max_output_tokens", 50}},
       {{"max_tokens", 50}, {"messages", conv}, {"model", "velmora/auto"}}},
      {"chat_max_output_tokens_mapped",
       "chat/completions",
       Json{{"max_output_tokens", 7}},
       {{"max_tokens", 7}, {"messages", conv}, {"model", "velmora/auto"}}},
      {"chat_both_keys_max_tokens_wins",
       "chat/completions",
       Json{{"max_output_tokens", 1}, {"max_tokens", 2}},
       {{"max_tokens", 2}, {"messages", conv}, {"model", "velmora/auto"}}},
      {"responses_both_keys_max_tokens_wins",
       "responses",
       Json{{"max_output_tokens", 1}, {"max_tokens", 2}},
       {{"input", conv}, {"max_output_tokens", 2}, {"model", "velmora/auto"}}},
      {"messages_both_keys_max_tokens_wins",
       "messages",
       Json{{"max_output_tokens", 1}, {"max_tokens", 2}},
       {{"max_tokens", 2}, {"messages", conv}, {"model", "velmora/auto"}}},
      {"model_parameter_replaces_target",
       "chat/completions",
       Json{{"model", "velmora/route-a"}},
       {{"messages", conv}, {"model", "velmora/route-a"}}},
      {"stream_and_others_copied",
       "chat/completions",
       Json{{"stream", true}, {"temperature", 0.5}},
       {{"messages", conv}, {"model", "velmora/auto"}, {"stream", true}, {"temperature", 0.5}}},
      {"messages_member_replaced",
       "chat/completions",
       Json{{"messages", Json::array()}},
       {{"messages", Json::array()}, {"model", "velmora/auto"}}},
      {"key_compared_exactly",
       "responses",
       Json{{"Max_Tokens", 3}},
       {{"Max_Tokens", 3}, {"input", conv}, {"model", "velmora/auto"}}},
  };
  for (const Row& row : rows) {
    DebugRequestInput in = input_with("hi", "velmora/auto", row.endpoint);
    in.parameters = row.parameters;
    auto got = build_debug_request_body(in);
    ASSERT_TRUE(got.ok()) << row.label << ": " << got.error().message;
    // The whole body is compared, so a token key left behind under its old name would fail the row
    // as well.
    EXPECT_EQ(*got, row.expected) << row.label << ": " << got->dump();
  }
}

TEST(DebugRequestBody, ParametersMustBeAnObject) {
  // Null is absent from this list because it counts as no parameters at all.
  for (const Json& bad : {Json::array({1}), Json("x"), Json(5), Json(true)}) {
    DebugRequestInput in = input_with("hi");
    in.parameters = bad;
    auto got = build_debug_request_body(in);
    ASSERT_FALSE(got.ok()) << bad.dump();
    EXPECT_EQ(got.error().message, kParametersNotObject) << bad.dump();
  }
}

TEST(DebugRequestRun, CheckOrderAroundTheGatewayTest) {
  // The gateway is stopped and each row is refused before an exchange, so the port needs no server
  // behind it.
  test_support::FakeGateway gateway(1);
  gateway.set_running(false);
  struct Row {
    const char* label;
    DebugRequestInput input;
    std::string_view error;
  };
  DebugRequestInput bad_params = input_with("hi");
  bad_params.parameters = Json::array();
  DebugRequestInput bad_history = input_with("hi");
  bad_history.history = std::vector<Json>{Json(1)};
  // The first two rows fail although the gateway is down, so their checks come first. The last two
  // hold input the builder would refuse, yet they report the gateway, because the body is not
  // built until the gateway is known to run.
  const Row rows[] = {
      {"bad_prompt_before_gateway", input_with(""), kBadTargetOrPrompt},
      {"bad_endpoint_before_gateway", input_with("hi", "velmora/auto", "x"), kBadDebugFormat},
      {"gateway_before_history", bad_history, kGatewayNotStarted},
      {"gateway_before_parameters", bad_params, kGatewayNotStarted},
  };
  for (const Row& row : rows) {
    auto got = velmora::test_support::run_async(run_debug_request(gateway.env(), row.input, nullptr));
    ASSERT_FALSE(got.ok()) << row.label;
    EXPECT_EQ(got.error().message, row.error) << row.label;
  }
}

}  // namespace
}  // namespace velmora::diagnostics
