// The provider test against the scripted loopback upstream with a real store:
// what is sent, which key, the body limit, redirects, failures of the exchange.

#include "diagnostics/provider_test/provider_test.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "config/store/credentials.h"
#include "config/store/store.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"
#include "support/temp_home_support.h"

namespace velmora::diagnostics {
namespace {

using test_support::head;
using test_support::MockUpstream;
using test_support::reply;
using test_support::Script;
using test_support::Step;

// Reply body that counts as a success. BodyLimitIsExactly256KiB also uses it as the JSON text that
// it pads up to the limit.
constexpr const char* kOkChat = R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})";

// Tests change a copy of `saved` and hand it to run() or failure(). The provider argument decides
// where the request goes, while the proxy mode and the stored key come from the store, so a test
// can vary the two sides separately.
class ProviderTestRun : public ::testing::Test {
 protected:
  // The ASSERTs matter here: a fatal failure in SetUp keeps the test body from running, so the
  // tests can use `store` without checking it again.
  void SetUp() override {
    Result<std::shared_ptr<config::ConfigStore>> opened = config::open_store(home.data_dir() / "velmora.db");
    ASSERT_TRUE(opened.ok()) << opened.error().full_message();
    store = std::move(opened).value();
    saved.id = "saved";
    saved.name = "Saved";
    // The trailing slash is deliberate. The expected target is "/v1/chat/completions", so joining
    // the base URL and the path must not leave a double slash.
    saved.base_url = upstream.url("/v1/");
    saved.test_model = "m-1";
    ASSERT_TRUE(config::update_config(*store, [&](config::AppConfig& c) {
                  c.gateway.proxy_mode = "direct";
                  c.providers = {saved};
                }).ok());
    // The account name is derived from the id "saved", so a provider with another id, such as
    // "fresh" in KeyChoiceAgainstTheStore, finds no credential in the same store.
    ASSERT_TRUE(config::set_credential(*store, config::provider_account("saved"), "stored-key").ok());
  }

  // Runs the coroutine to its end before returning, so callers can inspect the upstream's recorded
  // requests straight away. A key of nullopt means that none was typed, which is a different input
  // from a blank string.
  Result<std::string> run(config::Provider provider, std::optional<std::string> key = std::nullopt) {
    return velmora::test_support::run_async(
        run_provider_test(ProviderTestEnv{store, blocking.get_executor()}, std::move(provider), std::move(key)));
  }

  // The message is compared as a whole by the callers. On an unexpected success the placeholder
  // text is returned instead of reading error() from a successful result, so the comparison fails
  // with a readable value.
  std::string failure(config::Provider provider, std::optional<std::string> key = std::nullopt) {
    Result<std::string> r = run(std::move(provider), std::move(key));
    EXPECT_FALSE(r.ok());
    return r.ok() ? "<succeeded>" : r.error().message;
  }

  // Members are destroyed in reverse order, so declaring the home first keeps it until the
  // fixture's store pointer, the pool and the upstream are gone.
  velmora::test_support::TempHome home;
  MockUpstream upstream;
  boost::asio::thread_pool blocking{1};
  std::shared_ptr<config::ConfigStore> store;
  config::Provider saved;
};

TEST_F(ProviderTestRun, SendsOneMinimalPostAndSucceeds) {
  upstream.set_script(reply(200, {{"Content-Type", "application/json"}}, kOkChat));
  config::Provider p = saved;
  p.test_model = " m-1";  // sent with its blank
  // The stored key exists too, so this shows that a typed key wins. It is also trimmed: "
  // typed-key " arrives as "Bearer typed-key", while the model name above keeps its leading blank
  // in the body.
  Result<std::string> r = run(p, std::string(" typed-key "));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, "Test request succeeded.");
  // Asserted before front(), which needs a non-empty list.
  ASSERT_EQ(upstream.request_count(), 1u);
  const auto req = upstream.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  // The body is compared as text, so an extra field, a missing one or a different key order fails
  // the test.
  EXPECT_EQ(req.body,
            R"({"max_tokens":16,"messages":[{"content":"Say OK","role":"user"}],"model":" m-1","stream":false})");
  EXPECT_EQ(*http::find_header(req.headers, "authorization"), "Bearer typed-key");
  EXPECT_EQ(*http::find_header(req.headers, "user-agent"), "Velmora/ProviderTest");
  EXPECT_EQ(*http::find_header(req.headers, "content-type"), "application/json");
  EXPECT_EQ(*http::find_header(req.headers, "x-title"), "Velmora");
  // Just the presence of this header is checked; its value is left open.
  EXPECT_NE(http::find_header(req.headers, "http-referer"), nullptr);
}

TEST_F(ProviderTestRun, KeyChoiceAgainstTheStore) {
  // Set once for the four cases. The responses and messages cases get this chat-shaped body as
  // well and still have to succeed, since this test is about the headers sent.
  upstream.set_script(reply(200, {}, kOkChat));
  struct Case {
    const char* label;
    std::string id;
    std::string api_type;
    std::optional<std::string> typed;
    std::string header;
    // nullopt means that the header must be absent, which is not the same as present and empty.
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"blank typed key: stored key of the saved id", "saved", "", std::string("  "), "authorization",
       std::string("Bearer stored-key")},
      {"no typed key: stored key", "saved", "responses", std::nullopt, "authorization",
       std::string("Bearer stored-key")},
      {"unsaved id: no credential", "fresh", "", std::string(" "), "authorization", std::nullopt},
      {"messages: x-api-key, no bearer", "saved", "messages", std::nullopt, "x-api-key", std::string("stored-key")},
  };
  for (const Case& c : cases) {
    config::Provider p = saved;
    p.id = c.id;
    p.api_type = c.api_type;
    // The upstream keeps its requests across cases, so the test checks the increase by one and
    // then takes the last recorded request as this case's.
    const std::size_t before = upstream.request_count();
    Result<std::string> r = run(p, c.typed);
    // Not fatal, so a failed run still has its request examined. The count check after it is fatal
    // because back() needs a recorded request.
    EXPECT_TRUE(r.ok()) << c.label << ": " << (r.ok() ? "" : r.error().message);
    ASSERT_EQ(upstream.request_count(), before + 1) << c.label;
    const auto req = upstream.requests().back();
    const std::string* value = http::find_header(req.headers, c.header);
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.expected) << c.label;
    // The key must travel in x-api-key alone here; a bearer header beside it would fail the case.
    if (c.api_type == "messages") {
      EXPECT_EQ(http::find_header(req.headers, "authorization"), nullptr) << c.label;
      EXPECT_EQ(*http::find_header(req.headers, "anthropic-version"), "2023-06-01") << c.label;
    }
  }
}

TEST_F(ProviderTestRun, BodyLimitIsExactly256KiB) {
  std::string exact = kOkChat;
  // Pads the short reply with blanks until it is exactly as long as the limit, which must still be
  // accepted.
  exact.resize(kMaxTestReplyBytes, ' ');  // trailing whitespace keeps it one JSON document
  upstream.set_script(reply(200, {}, exact));
  Result<std::string> r = run(saved);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);

  // One byte over the limit. The text is still valid JSON with status 200, so size is the one
  // thing that can make this run fail.
  upstream.set_script(reply(200, {}, exact + " "));
  EXPECT_EQ(failure(saved), "Provider returned HTTP 200 OK\nResponse body exceeds the test limit (256 KiB).");

  // The same limit on a chunked body that passes it in its last chunk.
  upstream.set_script(
      {head(404), Step::chunk(std::string(kMaxTestReplyBytes, 'x')), Step::chunk("y"), Step::last_chunk()});
  // The first chunk fills the limit exactly and the one-byte chunk passes it, so the reader has to
  // count across chunks. The 404 status line is still reported in front of the size message.
  EXPECT_EQ(failure(saved), "Provider returned HTTP 404 Not Found\nResponse body exceeds the test limit (256 KiB).");
}

TEST_F(ProviderTestRun, FailuresOfTheExchange) {
  struct Case {
    const char* label;
    Script script;
    // The first line is the upstream's status and the rest is its body or the reason it could not
    // be used. Without a response head there is no status, so that case expects one plain
    // sentence.
    std::string expected;
  };
  // The 401 row covers two steps at once: the inner error object is taken out of its wrapper and
  // printed with an indent of two, and the typed key echoed in it is replaced by [REDACTED].
  const Case cases[] = {
      {"302 is not followed", reply(302, {{"Location", upstream.url("/elsewhere")}}, "moved"),
       "Provider returned HTTP 302 Found\nmoved"},
      {"500 with an empty body", reply(500, {}, ""),
       "Provider returned HTTP 500 Internal Server Error\nEmpty response body"},
      {"401 echoing the key", reply(401, {}, R"({"error":{"message":"bad key typed-key"}})"),
       "Provider returned HTTP 401 Unauthorized\n{\n  \"message\": \"bad key [REDACTED]\"\n}"},
      {"connection reset before the head",
       {Step::close()},
       "Connection failed or timed out. Check the base URL and network."},
      {"connection cut inside the body",
       {head(200), Step::chunk("{\"cho"), Step::close()},
       "Provider returned HTTP 200 OK\nFailed to read response body (connection interrupted or timed out)."},
  };
  for (const Case& c : cases) {
    upstream.set_script(c.script);
    const std::size_t before = upstream.request_count();
    // The same typed key is passed in all cases because the 401 reply has to contain it for the
    // redaction to show.
    EXPECT_EQ(failure(saved, std::string("typed-key")), c.expected) << c.label;
    // The redirect points back to this upstream, so following it would raise the count by two. The
    // same check rules out a retry after the cut connections.
    EXPECT_EQ(upstream.request_count(), before + 1) << c.label << ": one request, nothing followed";
  }
}

TEST_F(ProviderTestRun, ChecksBeforeAnyRequest) {
  struct Case {
    const char* label;
    config::Provider provider;
    std::string expected;
  };
  // Each copy breaks a single field of a provider that otherwise works, so the message shows which
  // check refused it.
  config::Provider blank_model = saved;
  // Whitespace alone counts as empty, although a name with a leading blank is accepted and sent
  // unchanged in SendsOneMinimalPostAndSucceeds.
  blank_model.test_model = " \t ";
  config::Provider bad_url = saved;
  bad_url.base_url = "http://example.com/v1";
  config::Provider bad_type = saved;
  bad_type.api_type = "gemini";
  config::Provider no_name = saved;
  no_name.name = " ";
  const Case cases[] = {
      {"blank test model", blank_model, "Enter a test model"},
      {"plain http to a remote host", bad_url, "Provider URL must use HTTPS or loopback HTTP"},
      {"unknown api type", bad_type, "Unsupported API type"},
      {"blank name", no_name, "Provider ID and name are required"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.provider), c.expected) << c.label;
  // This proves that nothing was sent for the three providers that point at the upstream. The
  // remote URL would never reach it, so for that case the message is the evidence.
  EXPECT_EQ(upstream.request_count(), 0u);

  // The proxy mode is read from the store and not from the provider, so it cannot be a row of the
  // table. It comes last because it would affect the other cases too.
  ASSERT_TRUE(config::update_config(*store, [](config::AppConfig& c) { c.gateway.proxy_mode = "bogus"; }).ok());
  EXPECT_EQ(failure(saved), "Invalid proxy mode");
  EXPECT_EQ(upstream.request_count(), 0u);
}

}  // namespace
}  // namespace velmora::diagnostics
