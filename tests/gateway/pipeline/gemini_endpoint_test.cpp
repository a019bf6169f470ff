// The Gemini endpoint's handler with the pipeline replaced by a scripted
// forwarder: the operation path, the local answers, the bridge both ways, the
// collection limit, and what each reply leaves in the log.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/body/collect_body.h"
#include "gateway/body/error_bodies.h"
#include "gateway/pipeline/gemini_endpoint.h"
#include "support/body_support.h"
#include "support/fake_sink_support.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

using nlohmann::json;
using test_support::chunk;
using test_support::read_error;
using test_support::ScriptedBody;
using test_support::ScriptLog;
using velmora::test_support::FakeSink;

// Runs the Gemini handler without sockets. `Rig::serve` builds a new state with a fake sink and,
// if `reply` is set, a forwarder that records its call and returns the scripted response. It runs
// the handler, drains the reply body and then gathers calls and log rows into a `Served` for the
// test to compare. `reply` must be set before `serve`; it is all that a rig keeps between runs, so
// one rig can serve many operations. The path decoder and `collect_body` are tested directly,
// without a rig.
constexpr std::string_view kChatReply =
    R"({"id":"c1","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1,"total_tokens":4}})";

// The number of braces matters: nlohmann json turns a list of pairs that begin with a string into
// an object, and other lists into an array. This gives
// `{"contents":[{"role":"user","parts":[{"text":"Say hello"}]}]}`.
const json kHello = {{"contents", {{{"role", "user"}, {"parts", {{{"text", "Say hello"}}}}}}}};

// One call the scripted forwarder received.
struct ForwardCall {
  http::Headers headers;
  json body;
  // The name given to the pipeline, such as `chat/completions`, not the Gemini path from the
  // client.
  std::string endpoint;
};

// Holds copies, so a test can inspect a run after its state and sink are gone.
struct Served {
  std::uint16_t status = 0;
  http::Headers headers;
  std::string body;
  std::optional<Error> body_error;
  std::vector<ForwardCall> calls;
  std::vector<config::RequestLog> logs;

  // Null when the header is absent. The pointer leads into `headers`, so it is valid only as long
  // as this object.
  const std::string* header(std::string_view name) const { return http::find_header(headers, name); }
  json body_json() const { return json::parse(body, nullptr, false); }
};

// A handler run: `reply` makes the forwarder's response (null: no forwarder).
class Rig {
 public:
  // A function rather than a stored Response, because a body stream can be read only once and each
  // run needs a new one.
  std::function<Response()> reply;

  // `body` is either parsed JSON or a BodyRejection, so a test can also play a request whose body
  // could not be read.
  Served serve(const std::string& operation, JsonBodyRead body, http::Headers headers = {}) {
    auto sink = std::make_shared<FakeSink>();
    auto calls = std::make_shared<std::vector<ForwardCall>>();
    GatewayState state;
    state.telemetry = sink;
    // An empty `reply` leaves `state.forward` empty too, which is how a test gets a gateway
    // without a pipeline.
    if (reply) {
      // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame, so the
      // closure must outlive the call. It does: `state` holds it until the run has finished.
      state.forward = [calls, make = reply](const http::Headers& h, const json& b, const GatewayState&,
                                            const std::string& endpoint,
                                            RecordHandle) -> boost::asio::awaitable<Response> {
        // Recorded before `make` runs, so a reply that throws still counts as a call.
        calls->push_back({h, b, endpoint});
        co_return make();
      };
    }
    Served out = velmora::test_support::run_async(run(state, operation, std::move(body), std::move(headers)));
    out.calls = *calls;
    out.logs = sink->logs();
    return out;
  }

 private:
  // Operation, body and headers are taken by value so that they live in the coroutine's frame
  // while it is suspended. `state` is only a reference and must outlive the run.
  static boost::asio::awaitable<Served> run(const GatewayState& state, std::string operation, JsonBodyRead body,
                                            http::Headers headers) {
    Response r = co_await handle_gemini_operation(state, operation, headers, std::move(body));
    // Calls and logs stay empty here; `serve` fills them in after the run.
    Served out{r.status, r.headers, {}, std::nullopt, {}, {}};
    // A response may have no body at all; the test then sees an empty string.
    if (r.body) {
      test_support::Drained drained = co_await test_support::drain(*r.body);
      out.body = drained.joined();
      out.body_error = drained.error;
    }
    co_return out;
  }
};

// The extra headers go after the content type in the order given. Tests that compare the whole
// header list depend on that order.
Response chat_response(std::uint16_t status, std::string body, http::Headers extra = {}) {
  Response r = json_response(status, std::move(body));
  for (http::Header& h : extra) r.headers.push_back(std::move(h));
  return r;
}

// Returned by value, because the parsed body is a temporary that is gone after this line.
json error_of(const Served& s) {
  return s.body_json()["error"];
}

TEST(GeminiOperationPath, DecodesPercentEscapesAndRefusesNonUtf8) {
  struct Case {
    const char* raw;
    std::optional<std::string> decoded;
  };
  // Hex digits count in either case, so `%3A` and `%3a` both give a colon. A percent sign without
  // two hex digits after it stays as written, as in `100%:x` and `%zz%4`. The decoded bytes must
  // be valid UTF-8: FF never occurs there, C3 lacks its second byte, and ED A0 80 would be U+D800.
  const std::vector<Case> cases = {
      {"gemini-pro:generateContent", "gemini-pro:generateContent"},
      {"gemini-pro%3AgenerateContent", "gemini-pro:generateContent"},
      {"tuned/m%3a1:countTokens", "tuned/m:1:countTokens"},
      {"caf%C3%A9:countTokens", "caf\xc3\xa9:countTokens"},
      {"100%:x", "100%:x"},
      {"%zz%4", "%zz%4"},
      {"m%FF:countTokens", std::nullopt},
      {"m%C3:countTokens", std::nullopt},
      {"m%ED%A0%80", std::nullopt},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(decode_gemini_operation(c.raw), c.decoded) << c.raw;
}

TEST(GeminiCollectBody, StopsAtTheLimitAndPassesErrorsOn) {
  struct Case {
    const char* label;
    std::vector<Result<std::optional<std::string>>> items;
    // Empty when collecting must fail with `error`.
    std::optional<std::string> collected;
    std::string error;
  };
  // The limit is 8 bytes and is itself allowed: 5 + 3 = 8 passes, 5 + 4 = 9 fails. Too much data
  // is an error, not a shortened body, and bytes read before an error are not returned. A stream
  // with no chunks gives an empty string.
  const std::vector<Case> cases = {
      {"nothing", {}, "", ""},
      {"exactly the limit in two chunks", {chunk("abcde"), chunk("fgh")}, "abcdefgh", ""},
      {"one byte past the limit",
       {chunk("abcde"), chunk("fghi")},
       std::nullopt,
       "Response body exceeds the collection limit"},
      {"one oversized chunk", {chunk("abcdefghij")}, std::nullopt, "Response body exceeds the collection limit"},
      {"read error after a chunk", {chunk("ab"), read_error("reset")}, std::nullopt, "reset"},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<ScriptLog>();
    ScriptedBody body(c.items, log);
    Result<std::string> got = velmora::test_support::run_async(collect_body(body, 8));
    if (c.collected) {
      ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message;
      EXPECT_EQ(*got, *c.collected) << c.label;
    } else {
      ASSERT_FALSE(got.ok()) << c.label;
      EXPECT_EQ(got.error().message, c.error) << c.label;
    }
  }
}

TEST(GeminiEndpoint, RefusalsAndTokenCountsAreLocalAndLogged) {
  struct Case {
    const char* label;
    std::string operation;
    json body;
    std::uint16_t status;
    json reply;            // the whole reply body
    std::string endpoint;  // in the log
    // What stands before the last colon; empty if there is no colon.
    std::string model;     // in the log
    bool stream;
  };
  // Here `code` is the HTTP status as a number.
  auto gateway_error = [](int code, const char* message) {
    return json{{"error", {{"code", code}, {"message", message}, {"type", "velmora_proxy_error"}}}};
  };
  // The JSON adds 6 characters before the text and 2 after it: 392 + 8 = 400, and 400 / 4 = 100
  // tokens.
  const std::string text392(392, 'x');  // {"a":"…"} is then 400 characters
  // The split is at the last colon, so `m:streamGenerateContent:` has an empty action and is not
  // logged as streaming. Counts are rounded down: `{"a":1}` has 7 characters and gives 1,
  // `{"a":12}` has 8 and gives 2. With four two-byte characters, 12 / 4 gives 3, where counting
  // the 16 bytes would give 4.
  const std::vector<Case> cases = {
      {"no colon", "gemini-pro", kHello, 400, gateway_error(400, "Invalid Gemini action"), "v1beta/models/gemini-pro",
       "", false},
      {"capital action", "gemini-pro:GenerateContent", kHello, 501, gateway_error(501, "Unsupported Gemini action"),
       "v1beta/models/gemini-pro:GenerateContent", "gemini-pro", false},
      {"other action", "gemini-pro:embedContent", kHello, 501, gateway_error(501, "Unsupported Gemini action"),
       "v1beta/models/gemini-pro:embedContent", "gemini-pro", false},
      {"stream flag of a refused stream", "m:streamGenerateContent:", kHello, 501,
       gateway_error(501, "Unsupported Gemini action"),
       "v1beta/models/m:streamGenerateContent:", "m:streamGenerateContent", false},
      {"empty model",
       ":countTokens",
       json::object(),
       200,
       {{"totalTokens", 1}},
       "v1beta/models/:countTokens",
       "",
       false},
      {"400 characters",
       "m:countTokens",
       {{"a", text392}},
       200,
       {{"totalTokens", 100}},
       "v1beta/models/m:countTokens",
       "m",
       false},
      {"7 characters",
       "m:countTokens",
       {{"a", 1}},
       200,
       {{"totalTokens", 1}},
       "v1beta/models/m:countTokens",
       "m",
       false},
      {"8 characters",
       "m:countTokens",
       {{"a", 12}},
       200,
       {{"totalTokens", 2}},
       "v1beta/models/m:countTokens",
       "m",
       false},
      // 12 characters in 16 bytes: counted by characters.
      {"two-byte characters",
       "m:countTokens",
       {{"a", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"}},
       200,
       {{"totalTokens", 3}},
       "v1beta/models/m:countTokens",
       "m",
       false},
      {"model split at the last colon",
       "a:b:countTokens",
       json::object(),
       200,
       {{"totalTokens", 1}},
       "v1beta/models/a:b:countTokens",
       "a:b",
       false},
      {"escaped colon",
       "m%3AcountTokens",
       json::object(),
       200,
       {{"totalTokens", 1}},
       "v1beta/models/m:countTokens",
       "m",
       false},
  };
  Rig rig;
  // A working forwarder is in place for all cases, so an empty call list means that the handler
  // chose not to use it.
  rig.reply = [] { return chat_response(200, std::string(kChatReply)); };
  for (const Case& c : cases) {
    Served s = rig.serve(c.operation, c.body);
    EXPECT_EQ(s.status, c.status) << c.label;
    EXPECT_EQ(s.body_json(), c.reply) << c.label;
    EXPECT_EQ(*s.header("content-type"), "application/json") << c.label;
    EXPECT_TRUE(s.calls.empty()) << c.label << ": nothing goes to the pipeline";
    // `serve` makes a new sink for each run, so this counts the rows of this operation alone.
    ASSERT_EQ(s.logs.size(), 1u) << c.label;
    EXPECT_EQ(s.logs[0].endpoint, c.endpoint) << c.label;
    EXPECT_EQ(s.logs[0].requested_model, c.model) << c.label;
    EXPECT_EQ(s.logs[0].streaming, c.stream) << c.label;
    EXPECT_EQ(s.logs[0].status_code, c.status) << c.label;
    ASSERT_NE(s.header("x-velmora-request-id"), nullptr) << c.label;
    EXPECT_EQ(*s.header("x-velmora-request-id"), s.logs[0].id) << c.label;
  }
}

TEST(GeminiEndpoint, UndecodableOperationIsRefusedUnlogged) {
  Rig rig;
  // Path and body are both bad here. The 400 shows that the path is judged first; otherwise the
  // status would be 415.
  Served s = rig.serve("m%FF:countTokens", BodyRejection{415, "no json"});
  EXPECT_EQ(s.status, 400);
  EXPECT_NE(s.body.find("UTF-8"), std::string::npos);
  EXPECT_TRUE(s.logs.empty());
}

TEST(GeminiEndpoint, BodyRejectionIsLoggedUnderTheOperation) {
  // No forwarder is set. The rejection must be answered before the pipeline is needed, or the
  // status would be 503.
  Rig rig;
  Served s =
      rig.serve("m:generateContent", BodyRejection{415, "Expected request with `Content-Type: application/json`"});
  EXPECT_EQ(s.status, 415);
  EXPECT_EQ(s.body, "Expected request with `Content-Type: application/json`");
  ASSERT_EQ(s.logs.size(), 1u);
  EXPECT_EQ(s.logs[0].endpoint, "v1beta/models/m:generateContent");
  // The client gets the rejection's own text, while the row gets this fixed summary.
  EXPECT_EQ(s.logs[0].error, "Invalid JSON request body or content type");
}

TEST(GeminiEndpoint, GenerateGoesThroughThePipelineAsAChatRequest) {
  Rig rig;
  rig.reply = [] {
    return chat_response(200, std::string(kChatReply),
                         {{"x-velmora-model", "up-m"}, {"x-velmora-route-source", "direct"}});
  };
  const http::Headers client = {{"x-goog-api-key", "velmora-local-gemini"}};
  // The name contains a slash and a colon. Splitting at the last colon gives the model
  // `models/m:1`; its `models/` is kept, which is why the logged endpoint below has
  // `models/models/`.
  Served s = rig.serve("models/m:1:generateContent", kHello, client);
  ASSERT_EQ(s.status, 200) << s.body;
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].endpoint, "chat/completions");
  // The whole list is compared, so the handler may neither add nor drop a client header.
  EXPECT_EQ(s.calls[0].headers, client);
  EXPECT_EQ(s.calls[0].body["model"], "models/m:1");
  EXPECT_EQ(s.calls[0].body["stream"], false);
  EXPECT_EQ(s.calls[0].body["messages"],
            json::parse(R"([{"role":"user","content":[{"type":"text","text":"Say hello"}]}])"));

  const json reply = s.body_json();
  EXPECT_EQ(reply["candidates"][0]["content"]["parts"], json::parse(R"([{"text":"hi"}])"));
  EXPECT_EQ(reply["candidates"][0]["content"]["role"], "model");
  EXPECT_EQ(reply["usageMetadata"]["totalTokenCount"], 4);
  // The pipeline's headers stay behind on success.
  EXPECT_EQ(s.header("x-velmora-model"), nullptr);
  EXPECT_EQ(s.header("x-velmora-route-source"), nullptr);
  EXPECT_EQ(*s.header("content-type"), "application/json");
  ASSERT_EQ(s.logs.size(), 1u);
  EXPECT_EQ(s.logs[0].endpoint, "v1beta/models/models/m:1:generateContent");
  EXPECT_FALSE(s.logs[0].streaming);
  EXPECT_EQ(s.logs[0].status_code, 200);
}

TEST(GeminiEndpoint, StreamIsOneEventOfTheSameReply) {
  Rig rig;
  rig.reply = [] { return chat_response(200, std::string(kChatReply), {{"x-velmora-model", "up-m"}}); };
  // The plain reply to the same script is the yardstick: the event must hold exactly these bytes.
  const Served whole = rig.serve("m:generateContent", kHello);
  const Served s = rig.serve("m:streamGenerateContent", kHello);
  ASSERT_EQ(s.status, 200) << s.body;
  // Comparing the full list also proves that the pipeline's `x-velmora-model` and its JSON content
  // type are gone.
  EXPECT_EQ(s.headers, (http::Headers{{"content-type", "text/event-stream"},
                                      {"cache-control", "no-cache"},
                                      {"x-velmora-request-id", s.logs.at(0).id}}));
  EXPECT_EQ(s.body, "data: " + whole.body + "\n\n");
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].body["stream"], false) << "never streamed upstream";
  EXPECT_TRUE(s.logs[0].streaming);
}

// A failure status skips the translation. Status, body and headers go through as they are, with
// only the request id added at the end; `x-velmora-model` stays here, unlike on success.
TEST(GeminiEndpoint, FailedPipelineReplyPassesUnchanged) {
  const std::string body =
      R"({"error":{"code":"protocol_error","message":"Rate limited","type":"velmora_proxy_error"}})";
  Rig rig;
  rig.reply = [&] { return chat_response(429, body, {{"retry-after", "7"}, {"x-velmora-model", "up-m"}}); };
  for (const char* op : {"m:generateContent", "m:streamGenerateContent"}) {
    Served s = rig.serve(op, kHello);
    EXPECT_EQ(s.status, 429) << op;
    EXPECT_EQ(s.body, body) << op;
    EXPECT_EQ(s.headers, (http::Headers{{"content-type", "application/json"},
                                        {"retry-after", "7"},
                                        {"x-velmora-model", "up-m"},
                                        {"x-velmora-request-id", s.logs.at(0).id}}))
        << op;
    EXPECT_EQ(s.logs[0].status_code, 429) << op;
  }
}

// The pipeline itself reports no failure in these cases; it is the content that cannot become a
// Gemini reply.
TEST(GeminiEndpoint, UnusableCompletionsGive502) {
  struct Case {
    const char* label;
    std::function<Response()> reply;
    std::string message;
  };
  // Returns a function that builds the response, since each case runs two operations and each
  // needs an unread body.
  auto scripted = [](std::vector<Result<std::optional<std::string>>> items) {
    return [items] {
      Response r;
      r.body = std::make_unique<ScriptedBody>(items, std::make_shared<ScriptLog>());
      return r;
    };
  };
  // In "arguments not JSON" the reply itself parses; only the string `{` inside it does not. A
  // body that breaks off gets the same message as one that is too long, so the read error's own
  // text does not reach the client. The last script fills the limit exactly and then adds one
  // byte.
  const std::vector<Case> cases = {
      {"empty choices", [] { return chat_response(200, R"({"choices":[],"usage":null})"); },
       "Invalid upstream completion"},
      {"not JSON", [] { return chat_response(200, "{\"choices\":"); }, "Invalid upstream completion"},
      {"no body", [] { return Response{}; }, "Invalid upstream completion"},
      {"arguments not JSON",
       [] {
         return chat_response(
             200, R"({"choices":[{"message":{"tool_calls":[{"id":"a","function":{"name":"f","arguments":"{"}}]}}]})");
       },
       "Invalid upstream completion"},
      {"body broken mid-way", scripted({chunk("{\"choices\""), read_error("Upstream idle timeout")}),
       "Upstream response too large"},
      {"one byte past 32 MiB", scripted({chunk(std::string(kGeminiCollectLimit, ' ')), chunk("{")}),
       "Upstream response too large"},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.reply = c.reply;
    for (const char* op : {"m:generateContent", "m:streamGenerateContent"}) {
      Served s = rig.serve(op, kHello);
      EXPECT_EQ(s.status, 502) << c.label << " " << op;
      EXPECT_EQ(error_of(s)["message"], c.message) << c.label << " " << op;
      // This holds for the stream action too, so the completion must be checked before the reply
      // is declared an event stream.
      EXPECT_EQ(*s.header("content-type"), "application/json") << c.label;
      ASSERT_EQ(s.logs.size(), 1u) << c.label;
      EXPECT_EQ(s.logs[0].status_code, 502) << c.label;
    }
  }
}

// The other side of the "one byte past 32 MiB" case: a body of exactly the limit must still be
// translated.
TEST(GeminiEndpoint, ExactlyThirtyTwoMebibytesAreCollected) {
  // Padding after the value keeps the JSON valid at the full limit.
  std::string body(kChatReply);
  body.resize(kGeminiCollectLimit, ' ');
  Rig rig;
  rig.reply = [&] { return chat_response(200, body); };
  Served s = rig.serve("m:generateContent", kHello);
  EXPECT_EQ(s.status, 200) << s.body.substr(0, 200);
  EXPECT_EQ(s.body_json()["candidates"][0]["content"]["parts"][0]["text"], "hi");
}

TEST(GeminiEndpoint, PipelineGapsBecomeGatewayErrors) {
  struct Case {
    const char* label;
    // Null makes a rig without a forwarder.
    std::function<Response()> reply;
    json body;
    std::uint16_t status;
    std::string message;
    // Shows how far the request got: 1 if it reached the pipeline, 0 if it was answered before
    // that.
    std::size_t calls;
  };
  // The text `boom` must not reach the client, which gets a general message. The throwing lambda
  // needs its `-> Response`: with no return statement its type would be void, and it would not fit
  // the function member. The last case has a working pipeline, but `{}` has no `contents`, so the
  // bridge refuses it first.
  const std::vector<Case> cases = {
      {"no pipeline", nullptr, kHello, 503, "Gateway pipeline is not available", 0},
      {"pipeline throws", []() -> Response { throw std::runtime_error("boom"); }, kHello, 500, "Internal gateway error",
       1},
      {"bridge refusal", [] { return chat_response(200, std::string(kChatReply)); }, json::object(), 400,
       "Missing Gemini contents", 0},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.reply = c.reply;
    Served s = rig.serve("m:generateContent", c.body);
    EXPECT_EQ(s.status, c.status) << c.label;
    EXPECT_EQ(error_of(s)["message"], c.message) << c.label;
    EXPECT_EQ(s.calls.size(), c.calls) << c.label;
    // One row is due even when the pipeline throws, so the exception must be caught before the row
    // is written.
    ASSERT_EQ(s.logs.size(), 1u) << c.label;
    EXPECT_EQ(s.logs[0].status_code, c.status) << c.label;
  }
}

}  // namespace
}  // namespace velmora::gateway
