// The upstream URL against two loopback servers: what is contacted is the host
// our URL parser read, whatever another URL reader would make of the text.
// Handed the raw joined text instead, curl reads "127.0.0.1:PORT\" as user
// info and connects to the second server, which this test would then see.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "gateway/pipeline/upstream_request.h"
#include "http/http_client.h"
#include "support/mock_upstream.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

using test_support::MockUpstream;

std::shared_ptr<http::HttpClient> direct_client() {
  http::ClientOptions options;
  options.proxy_mode = http::ProxyMode::direct;
  return http::HttpClient::create(options).value();
}

// Sends one POST to `url` and returns the response status (0 on failure).
int post(http::HttpClient& client, std::string url) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = "{}";
  request.headers = {{"authorization", "Bearer sk-secret"}};
  request.total_timeout = std::chrono::milliseconds(5000);
  Result<http::Transfer> transfer = client.start(std::move(request));
  if (!transfer.ok()) return 0;
  return test_support::run_async([](http::Transfer t) -> boost::asio::awaitable<int> {
    Result<http::ResponseHead> head = co_await t.head(std::chrono::milliseconds(5000));
    co_return head.ok() ? head->status : 0;
  }(std::move(transfer).value()));
}

TEST(UpstreamUrl, BackslashBeforeAtStaysOnTheParsedHost) {
  MockUpstream configured;
  MockUpstream other("127.0.0.2");
  configured.set_script(test_support::reply(200, {}, "{}"));
  other.set_script(test_support::reply(200, {}, "{}"));
  const std::string base =
      "http://127.0.0.1:" + std::to_string(configured.port()) + "\\@127.0.0.2:" + std::to_string(other.port()) + "/x";

  const Result<std::string> url = upstream_url(base, config::ApiFormat::chat_completions);
  ASSERT_TRUE(url.ok()) << url.error().message;
  auto client = direct_client();
  EXPECT_EQ(post(*client, *url), 200);

  ASSERT_EQ(configured.request_count(), 1u);
  EXPECT_EQ(configured.requests()[0].target, "/@127.0.0.2:" + std::to_string(other.port()) + "/x/v1/chat/completions");
  EXPECT_EQ(other.request_count(), 0u) << "the key went to a host the parser never saw";
}

}  // namespace
}  // namespace velmora::gateway
