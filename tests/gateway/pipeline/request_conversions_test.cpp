/*
 * Checks how a request body is turned into the format each candidate model speaks. check()
 * resolves a model and its provider to a format and reports whether the body can cross to it, and
 * take() hands out the converted text for that format. The result is tied to the format rather
 * than to the model, so check() has to come first and a successful take() uses the result up. When
 * the resolved format is the client's own there is nothing to convert and nothing to take.
 */
#include "gateway/pipeline/request_conversions.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::gateway {
namespace {

using nlohmann::json;

// The id is copied, not moved, because it is read again to build the upstream id: "b" gives
// "up-b". An empty api_type leaves the format to the provider.
config::Model model(std::string id, std::string api_type) {
  config::Model m;
  m.id = id;
  m.provider_id = "p";
  m.model_id = "up-" + id;
  m.api_type = std::move(api_type);
  return m;
}

config::Provider provider(std::string api_type) {
  config::Provider p;
  p.id = "p";
  p.api_type = std::move(api_type);
  return p;
}

const json kChat = {{"model", "velmora/auto"}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

TEST(RequestConversions, OneConversionServesEveryModelOfItsFormat) {
  RequestConversions conversions(kChat, config::ApiFormat::chat_completions);
  // Model a takes "messages" from the provider and model b names it itself, so both checks land on
  // the same format.
  ASSERT_TRUE(conversions.check(model("a", ""), provider("messages")).ok());
  ASSERT_TRUE(conversions.check(model("b", "messages"), provider("")).ok());

  std::optional<translation::ConvertedText> taken = conversions.take(model("b", "messages"), provider(""));
  ASSERT_TRUE(taken.has_value());
  // The upstream id is filled in when the text is taken, which lets one conversion serve several
  // models. The outcome must equal a direct conversion made for "up-b".
  const json sent = json::parse(taken->with_model("up-b"));
  EXPECT_EQ(sent["model"], "up-b");
  EXPECT_EQ(sent, translation::convert_request(kChat, config::ApiFormat::chat_completions, config::ApiFormat::messages,
                                               "up-b")
                      ->body);
  // Moved out: a second take, or one for a format never checked, has nothing.
  EXPECT_FALSE(conversions.take(model("b", "messages"), provider("")).has_value());
  EXPECT_FALSE(conversions.take(model("c", "responses"), provider("")).has_value());
}

TEST(RequestConversions, TheClientsOwnFormatConvertsNothing) {
  RequestConversions conversions(kChat, config::ApiFormat::chat_completions);
  // With both api types empty the format falls back to the one the client used.
  EXPECT_TRUE(conversions.check(model("a", ""), provider("")).ok());
  EXPECT_TRUE(conversions.check(model("b", "chat_completions"), provider("messages")).ok());
  EXPECT_FALSE(conversions.take(model("b", "chat_completions"), provider("")).has_value());

  // A default-constructed json is null. Without a format change null is accepted, while the array
  // below is refused.
  const json null_body;
  RequestConversions from_null(null_body, config::ApiFormat::chat_completions);
  EXPECT_TRUE(from_null.check(model("a", ""), provider("")).ok());

  const json array = json::array();
  RequestConversions from_array(array, config::ApiFormat::chat_completions);
  const Status refused = from_array.check(model("a", ""), provider(""));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Request body must be a JSON object");
}

TEST(RequestConversions, ErrorsBelongToTheirFormat) {
  json several = kChat;
  several["n"] = 2;  // no crossing carries several choices
  RequestConversions conversions(several, config::ApiFormat::chat_completions);
  const Status first = conversions.check(model("a", "messages"), provider(""));
  ASSERT_FALSE(first.ok());
  EXPECT_NE(first.error().message.find("n > 1"), std::string::npos);
  // Model b reaches "messages" through its provider, so it must get the same error that model a
  // got.
  const Status second = conversions.check(model("b", ""), provider("messages"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, first.error().message);
  // A failed conversion leaves nothing to take.
  EXPECT_FALSE(conversions.take(model("a", "messages"), provider("")).has_value());

  EXPECT_TRUE(conversions.check(model("c", ""), provider("")).ok());  // the same format carries it
  // The type name that did not parse is quoted in the error.
  const Status unknown = conversions.check(model("d", ""), provider("grpc"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Unsupported API protocol: grpc");
}

TEST(RequestConversions, TheModelsFormatComesBeforeTheProvidersAndABodyThatDoesNotConvertIsRefused) {
  RequestConversions conversions(kChat, config::ApiFormat::chat_completions);
  // The provider's valid "messages" does not rescue the model's unknown type, because the model's
  // own non-empty type decides.
  const Status bad = conversions.check(model("a", "openai"), provider("messages"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Unsupported API protocol: openai");

  const json array = json::array();  // referenced, not copied
  RequestConversions not_an_object(array, config::ApiFormat::chat_completions);
  EXPECT_FALSE(not_an_object.check(model("b", "messages"), provider("")).ok());
}

}  // namespace
}  // namespace velmora::gateway
