// The provider test's request without the network: URL rule, body per API
// type, headers and credentials, and which key is used.

#include "diagnostics/provider_test/provider_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::diagnostics {
namespace {

// The model name starts with a space on purpose. The expected bodies repeat it unchanged, so a
// builder that trims the model would fail, although the key is trimmed.
config::Provider provider_with(std::string api_type, std::string base_url = "https://api.example.com/v1") {
  config::Provider p;
  p.id = "p1";
  p.name = "P";
  p.base_url = std::move(base_url);
  p.api_type = std::move(api_type);
  p.test_model = " gpt-x";
  return p;
}

// Keeps order, spelling and duplicates, so comparing the result with a list also catches an extra,
// missing or moved header.
std::vector<std::string> names(const http::Headers& headers) {
  std::vector<std::string> out;
  for (const auto& h : headers) out.push_back(h.name);
  return out;
}

TEST(ProviderTestUrl, OneUrlForEveryWayOfWritingTheRoot) {
  struct Case {
    const char* label;
    std::string base;
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"ends in /v1", "https://h/v1", "chat/completions", "https://h/v1/chat/completions"},
      {"ends in /v1/", "https://h/v1/", "chat/completions", "https://h/v1/chat/completions"},
      {"ends in /v1 and three slashes", "https://h/v1///", "responses", "https://h/v1/responses"},
      {"no version", "https://h", "messages", "https://h/v1/messages"},
      {"no version with slash", "https://h/", "messages", "https://h/v1/messages"},
      {"other last segment", "https://h/api", "responses", "https://h/api/v1/responses"},
      {"v2 gets /v1 appended", "https://h/v2", "responses", "https://h/v2/v1/responses"},
      {"segment ending in v1 but not /v1", "https://h/apiv1", "responses", "https://h/apiv1/v1/responses"},
      {"nested /v1", "http://127.0.0.1:8080/openai/v1", "chat/completions",
       "http://127.0.0.1:8080/openai/v1/chat/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(provider_test_url(c.base, c.path), c.expected) << c.label;
}

// Bodies are compared as exact text with their keys in alphabetical order, so a change in key
// order or spacing fails as well as a changed value. Chat completions and messages share one body
// and differ in the URL; only the responses type uses "input" and "max_output_tokens".
TEST(BuildProviderTestCall, ShapesTheRequestByApiType) {
  struct Case {
    const char* label;
    std::string api_type;
    std::string url;
    std::string body;
  };
  const Case cases[] = {
      {"empty is chat completions", "", "https://api.example.com/v1/chat/completions",
       R"({"max_tokens":16,"messages":[{"content":"Say OK","role":"user"}],"model":" gpt-x","stream":false})"},
      {"chat_completions", "chat_completions", "https://api.example.com/v1/chat/completions",
       R"({"max_tokens":16,"messages":[{"content":"Say OK","role":"user"}],"model":" gpt-x","stream":false})"},
      {"responses", "responses", "https://api.example.com/v1/responses",
       R"({"input":"Say OK","max_output_tokens":16,"model":" gpt-x","stream":false})"},
      {"messages", "messages", "https://api.example.com/v1/messages",
       R"({"max_tokens":16,"messages":[{"content":"Say OK","role":"user"}],"model":" gpt-x","stream":false})"},
  };
  for (const Case& c : cases) {
    // Built without a key, which must not be an error: the missing credential only leaves out a
    // header.
    Result<ProviderTestCall> call = build_provider_test_call(provider_with(c.api_type), std::nullopt);
    ASSERT_TRUE(call.ok()) << c.label;
    EXPECT_EQ(call->url, c.url) << c.label;
    EXPECT_EQ(call->body, c.body) << c.label;
  }
  // API types match exactly. A capital letter, a leading space or the endpoint's path in place of
  // the type's name is refused, not corrected. Only the empty string has a default.
  for (const char* unsupported : {"chat/completions", "Messages", "gemini", " responses"}) {
    Result<ProviderTestCall> call = build_provider_test_call(provider_with(unsupported), std::string("k"));
    ASSERT_FALSE(call.ok()) << unsupported;
    EXPECT_EQ(call.error().message, "Unsupported API type") << unsupported;
  }
}

// Two checks work together. The list of names proves what is absent, such as a bearer header on a
// messages call, and the pairs in values prove what the credential headers contain. The version
// header belongs to the messages format, not to the key, so it is sent even when there is no key.
TEST(BuildProviderTestCall, CredentialHeaderFollowsTheFormat) {
  struct Case {
    const char* label;
    std::string api_type;
    std::optional<std::string> key;
    std::vector<std::string> header_names;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const std::vector<std::string> common = {"user-agent", "HTTP-Referer", "X-Title", "content-type"};
  // Puts the extra names after the shared ones, because the headers are expected in that order:
  // the four common headers first, then whatever the format adds.
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = common;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const Case cases[] = {
      {"chat with key: bearer, trimmed",
       "",
       std::string(" sk-1 "),
       with({"authorization"}),
       {{"authorization", "Bearer sk-1"}}},
      {"responses with key",
       "responses",
       std::string("sk-2"),
       with({"authorization"}),
       {{"authorization", "Bearer sk-2"}}},
      {"chat without key", "chat_completions", std::nullopt, with({}), {}},
      {"messages with key: x-api-key, never bearer",
       "messages",
       std::string("sk-3\t"),
       with({"anthropic-version", "x-api-key"}),
       {{"x-api-key", "sk-3"}, {"anthropic-version", "2023-06-01"}}},
      {"messages without key keeps the version",
       "messages",
       std::nullopt,
       with({"anthropic-version"}),
       {{"anthropic-version", "2023-06-01"}}},
  };
  for (const Case& c : cases) {
    Result<ProviderTestCall> call = build_provider_test_call(provider_with(c.api_type), c.key);
    ASSERT_TRUE(call.ok()) << c.label;
    // Order counts here: in a messages call with a key, anthropic-version comes before x-api-key.
    EXPECT_EQ(names(call->headers), c.header_names) << c.label;
    EXPECT_EQ(*http::find_header(call->headers, "user-agent"), "Velmora/ProviderTest") << c.label;
    EXPECT_EQ(*http::find_header(call->headers, "X-Title"), "Velmora") << c.label;
    // Only the scheme is fixed, so the address itself can change without touching this test.
    EXPECT_TRUE(http::find_header(call->headers, "HTTP-Referer")->starts_with("https://")) << c.label;
    EXPECT_EQ(*http::find_header(call->headers, "content-type"), "application/json") << c.label;
    for (const auto& [name, value] : c.values) EXPECT_EQ(*http::find_header(call->headers, name), value) << c.label;
  }
}

// The order of preference is a typed key that is not blank, then the stored key of a saved
// provider, then none. The typed key comes back with its spaces, " typed " in the first row, since
// trimming is left to build_provider_test_call. An id missing from the configuration gets no
// stored key, even where the reader would return one.
TEST(ChooseProviderKey, TypedKeyThenStoredKeyOfTheSameIdThenNone) {
  config::AppConfig config;
  config.providers = {provider_with("")};  // id p1 is saved
  // Filled by the fake reader, so the test also sees whether the credential store was asked and
  // for which account.
  std::vector<std::string> reads;
  auto stored = [&](std::optional<std::string> value) {
    // The value is captured by copy because it is a parameter of the outer lambda and is gone by
    // the time the reader runs. The history is captured by reference so that all rows write to the
    // same list.
    return [&reads, value](std::string_view account) {
      reads.emplace_back(account);
      return value;
    };
  };
  struct Case {
    const char* label;
    std::optional<std::string> typed;
    std::string id;
    std::optional<std::string> stored;
    std::optional<std::string> expected;
    std::vector<std::string> expected_reads;
  };
  const Case cases[] = {
      {"typed key wins", std::string(" typed "), "p1", std::string("saved"), std::string(" typed "), {}},
      {"blank typed key falls back to the stored key",
       std::string(" \t"),
       "p1",
       std::string("saved"),
       std::string("saved"),
       {"provider:p1"}},
      {"no typed key uses the stored key",
       std::nullopt,
       "p1",
       std::string("saved"),
       std::string("saved"),
       {"provider:p1"}},
      {"saved provider without a stored key", std::nullopt, "p1", std::nullopt, std::nullopt, {"provider:p1"}},
      {"empty stored value counts as none", std::nullopt, "p1", std::string(""), std::nullopt, {"provider:p1"}},
      {"unsaved id never borrows a key", std::string("  "), "new-id", std::string("saved"), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    // Without this, a row would also see the accounts read by the rows before it.
    reads.clear();
    EXPECT_EQ(choose_provider_key(c.typed, config, c.id, stored(c.stored)), c.expected) << c.label;
    // An empty list is a real expectation: with a usable typed key, or an unsaved id, the
    // credential store must not be touched at all.
    EXPECT_EQ(reads, c.expected_reads) << c.label;
  }
}

}  // namespace
}  // namespace velmora::diagnostics
