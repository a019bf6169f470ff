// The pipeline plugged into the running gateway server: a client request over a
// real socket reaches the scripted upstream and comes back translated, with the
// gateway's reply headers, and leaves its log row.
#include <gtest/gtest.h>

#include "gateway/pipeline/pipeline_support.h"
#include "support/fake_sink_support.h"
#include "support/raw_http_support.h"

namespace velmora::gateway {
namespace {

using namespace pipeline_testing;
using velmora::test_support::MockUpstream;

// Sends one streamed Messages request through a gateway set up from in-memory settings and checks
// three sides: the reply the client got, the request the mock recorded and the row in the sink.
// The request id ties the reply to the row. The upstream plays a recorded chat stream, which has
// no `message_start` or `message_stop` events, so finding them in the reply proves that the stream
// was translated.
TEST(GatewayPipeline, MessagesClientStreamsFromAChatUpstream) {
  MockUpstream mock;
  mock.set_script(sse_reply(fixture("upstream/chat-completions/stream-text-include-usage.sse")));
  config::AppConfig cfg;
  cfg.gateway.proxy_mode = "direct";
  cfg.providers = {upstream_provider("p", mock)};
  cfg.models = {upstream_model("m", "p")};
  auto store = std::make_shared<config::ConfigStore>("/nonexistent/velmora.db", cfg);
  auto sink = std::make_shared<velmora::test_support::FakeSink>(std::chrono::milliseconds(0), cfg);

  Result<RunningServer> server = start_pipeline_gateway(store, sink);
  ASSERT_TRUE(server.ok()) << server.error().message;

  const std::string body = R"({"model":"m","max_tokens":50,"stream":true,"messages":[{"role":"user","content":"Hi"}]})";
  const std::optional<velmora::test_support::RawReply> reply = velmora::test_support::round_trip(
      server->bound_port, velmora::test_support::post_request(server->bound_port, "/v1/messages", body));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->complete);
  EXPECT_EQ(*reply->find("content-type"), "text/event-stream");
  // The upstream's name for the model, not the `m` that the client asked for.
  EXPECT_EQ(*reply->find("x-velmora-model"), "up-m");
  // An ASSERT, because the pointer is dereferenced below to compare the id with the log row.
  ASSERT_NE(reply->find("x-velmora-request-id"), nullptr);
  EXPECT_NE(reply->body.find("event: message_start"), std::string::npos);
  EXPECT_NE(reply->body.find("event: message_stop"), std::string::npos);

  ASSERT_EQ(mock.request_count(), 1u);
  EXPECT_EQ(*http::find_header(mock.requests()[0].headers, "authorization"), "Bearer sk-p");
  const std::vector<config::RequestLog> logs = sink->logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].id, *reply->find("x-velmora-request-id"));
  EXPECT_EQ(logs[0].status, "success");
  EXPECT_EQ(logs[0].attempts.size(), 1u);
  EXPECT_TRUE(logs[0].output_tokens.has_value());
  // Stops the server while the mock and the sink it uses are still in scope.
  server->shutdown->send();
  EXPECT_TRUE(server->task.wait_for(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace velmora::gateway
