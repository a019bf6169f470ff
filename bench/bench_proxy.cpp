// The gateway's reply-body hot path, one core: the usage tracker reading raw
// upstream bytes, and the pass-through and translated bodies (metering,
// framing, conversion and the coroutine per chunk) over an in-memory upstream.
// Rates are bytes of upstream body per CPU second. Beside them, the JSON work
// of a same-format non-streaming request: the client's body read and the
// upstream body written, and the upstream's reply read and written back.

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "gateway/body/translated_body.h"
#include "gateway/body/upstream_body.h"
#include "gateway/pipeline/same_format_body.h"
#include "gateway/pipeline/same_format_reply.h"
#include "gateway/usage/usage_tracker.h"
#include "stream_samples.h"

namespace {

namespace asio = boost::asio;
using velmora::bench::chat_stream;
using velmora::bench::kChunk;
using velmora::bench::messages_stream;
using velmora::config::ApiFormat;
using velmora::gateway::BodyPtr;
using velmora::gateway::RecordHandle;
using velmora::gateway::RecordState;
using velmora::gateway::RequestRecord;

// Cuts the body at fixed byte offsets, so a cut may fall in the middle of an event or a line, as
// it can with network reads. The last piece is shorter when the size is not a multiple of kChunk:
// a body of two and a half chunks gives three pieces. An empty body gives none.
std::vector<std::string> chunks_of(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < body.size(); pos += kChunk) out.push_back(body.substr(pos, kChunk));
  return out;
}

// Builds the record that one simulated reply fills in. It starts as a streamed reply with status
// 200 in the upstream's format, so that the metering has a format to read the bytes by. The handle
// is shared, because the benchmark still reads the record after handing it to a body.
RecordHandle stream_record(ApiFormat upstream) {
  RecordState opened;
  // One clock reading serves both times, so the request and its attempt start at the same instant.
  opened.usage.request_started = opened.usage.attempt_started = velmora::gateway::MonoClock::now();
  opened.usage.event_stream = true;
  opened.usage.upstream_format = upstream;
  opened.log.status_code = 200;
  return std::make_shared<RequestRecord>(std::move(opened));
}

// Feeds the raw chunks straight to the record, with no body object or coroutine around them, so
// the rate is that of the usage reading alone. The chunks are cut before the timed loop and only
// read inside it.
void track(benchmark::State& state, ApiFormat upstream, const std::string& body) {
  const std::vector<std::string> chunks = chunks_of(body);
  for (auto _ : state) {
    // Each pass needs a new record: the check below looks at state left by the reply, and a reused
    // record could pass it on an earlier reply's result.
    RecordHandle record = stream_record(upstream);
    for (const std::string& c : chunks) record->observe_bytes(c);
    // Guards the measurement: a pass counts only if the tracker saw the stream complete and found
    // output tokens, so a reader that skips its work can't show up as a fast one.
    const bool read = record->read([](const RecordState& s) { return s.usage.completed && s.log.output_tokens; });
    if (!read) state.SkipWithError("stream not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_TrackerChatStream(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count, and the sample needs building only once.
  static const std::string body = chat_stream(2000);
  track(state, ApiFormat::chat_completions, body);
}
BENCHMARK(BM_TrackerChatStream);

void BM_TrackerMessagesStream(benchmark::State& state) {
  static const std::string body = messages_stream(2000);
  track(state, ApiFormat::messages, body);
}
BENCHMARK(BM_TrackerMessagesStream);

// The upstream half: the chunks as the client would hand them over, then the end.
class MemoryUpstream final : public velmora::gateway::ResponseBody {
 public:
  // Copies the chunks, since next() uses them up and the caller's list must serve every iteration.
  // The copy falls inside the timed loop of serve().
  explicit MemoryUpstream(const std::vector<std::string>& chunks) : chunks_(chunks.begin(), chunks.end()) {}
  asio::awaitable<velmora::Result<std::optional<std::string>>> next() override {
    // An empty optional marks the end of the stream, and further calls keep returning it. Nothing
    // here ever suspends, so no waiting enters the figures.
    if (chunks_.empty()) co_return std::optional<std::string>();
    // The text is moved out before pop_front() destroys the element that held it.
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::optional<std::string>(std::move(c));
  }

 private:
  std::deque<std::string> chunks_;
};

// Runs whole replies through one body type. Without a client format the upstream's bytes pass
// through metered; with one they are converted from the upstream format to the client's.
void serve(benchmark::State& state, ApiFormat upstream, std::optional<ApiFormat> client, const std::string& body) {
  const std::vector<std::string> chunks = chunks_of(body);
  asio::io_context io;
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    RecordHandle record = stream_record(upstream);
    // A translated body meters its upstream itself.
    BodyPtr reply = std::make_unique<MemoryUpstream>(chunks);
    if (client) {
      reply = velmora::gateway::start_translated_stream(std::move(reply), upstream, *client, "model", {}, record);
    } else {
      reply = velmora::gateway::tracked_upstream_stream(std::move(reply), record);
    }
    bool failed = false;
    // The lambda refers to locals of this iteration, which outlive the coroutine because io.run()
    // returns only when it has finished.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // Reset for each reply, so the counter reported at the end is the size of one reply and
          // not a sum over iterations.
          out_bytes = 0;
          for (;;) {
            auto item = co_await reply->next();
            if (!item.ok()) {
              failed = true;
              co_return;
            }
            // Only a missing value ends the loop; an empty string would just add zero bytes.
            if (!item->has_value()) co_return;
            out_bytes += (*item)->size();  // the server writes it and drops it
          }
        },
        asio::detached);
    io.run();
    // Once run() has used up its work the context is stopped. Without this call the next
    // iteration's run() would return at once and its coroutine would never start.
    io.restart();
    const bool read = record->read([](const RecordState& s) { return s.log.error.empty() && s.usage.completed; });
    if (failed || !read) state.SkipWithError("body failed");
  }
  // The rate counts upstream bytes even when the translated output has another size, which keeps
  // the translation pairs comparable; out_bytes shows the output's own size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}

void BM_PassThroughChat(benchmark::State& state) {
  static const std::string body = chat_stream(2000);
  serve(state, ApiFormat::chat_completions, std::nullopt, body);
}
BENCHMARK(BM_PassThroughChat);

void BM_TranslatedChatToMessages(benchmark::State& state) {
  static const std::string body = chat_stream(2000);
  // The first format is the upstream's, which must match the sample stream; the second is the one
  // the client receives.
  serve(state, ApiFormat::chat_completions, ApiFormat::messages, body);
}
BENCHMARK(BM_TranslatedChatToMessages);

void BM_TranslatedChatToResponses(benchmark::State& state) {
  static const std::string body = chat_stream(2000);
  serve(state, ApiFormat::chat_completions, ApiFormat::responses, body);
}
BENCHMARK(BM_TranslatedChatToResponses);

void BM_TranslatedMessagesToChat(benchmark::State& state) {
  static const std::string body = messages_stream(2000);
  serve(state, ApiFormat::messages, ApiFormat::chat_completions, body);
}
BENCHMARK(BM_TranslatedMessagesToChat);

void BM_TranslatedMessagesToResponses(benchmark::State& state) {
  static const std::string body = messages_stream(2000);
  serve(state, ApiFormat::messages, ApiFormat::responses, body);
}
BENCHMARK(BM_TranslatedMessagesToResponses);

// A coding agent's short turn: system prompt, a few messages, two tools.
const std::string& agent_request() {
  // Adjacent raw literals join into one compact JSON text without line breaks, as the pieces add
  // none of their own.
  static const std::string body =
      R"({"model":"velmora/model/bench-model","stream":false,"temperature":0.2,)"
      R"("messages":[{"role":"system","content":"You are a careful coding assistant. )"
      R"(Answer briefly and show the edited lines only."},)"
      R"({"role":"user","content":"Why does the build fail on line 12 of main.cpp?"},)"
      R"({"role":"assistant","content":"The header \"util.h\" is not included."},)"
      R"({"role":"user","content":"Add it and rename helper() to parse_args()."}],)"
      R"("tools":[{"type":"function","function":{"name":"read_file","description":"Reads a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},"required":["path"]}}},)"
      R"({"type":"function","function":{"name":"edit_file","description":"Replaces text in a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"},"old":{"type":"string"},)"
      R"("new":{"type":"string"}},"required":["path","old","new"]}}}]})";
  return body;
}

// A chat reply as providers send it: pretty-printed, members in their order.
const std::string& chat_reply() {
  // The line breaks and indentation belong to the input, so skipping whitespace is part of the
  // measured parse. The \n inside the content stays a two-character JSON escape for the parser to
  // decode.
  static const std::string body = R"({
  "id": "chatcmpl-B9MBs8CjcvOU2jLn4n570S5qMJKcT",
  "object": "chat.completion",
  "created": 1741569952,
  "model": "gpt-4.1-2025-04-14",
  "choices": [
    {
      "index": 0,
      "message": {
        "role": "assistant",
        "content": "Add `#include \"util.h\"` at the top of main.cpp and rename the function:\n\n```cpp\nint parse_args(int argc, char** argv);\n```",
        "refusal": null,
        "annotations": []
      },
      "logprobs": null,
      "finish_reason": "stop"
    }
  ],
  "usage": {
    "prompt_tokens": 112,
    "completion_tokens": 41,
    "total_tokens": 153,
    "prompt_tokens_details": {"cached_tokens": 0, "audio_tokens": 0},
    "completion_tokens_details": {"reasoning_tokens": 0, "audio_tokens": 0, "accepted_prediction_tokens": 0, "rejected_prediction_tokens": 0}
  },
  "service_tier": "default",
  "system_fingerprint": "fp_3f58d112f7"
})";
  return body;
}

// Parsing sits inside the loop with the writing, so the rate covers both halves, measured against
// the client body's size.
void BM_SameFormatRequestBody(benchmark::State& state) {
  const std::string& body = agent_request();
  for (auto _ : state) {
    velmora::Result<nlohmann::json> value = velmora::translation::parse_json_document(body);
    if (!value.ok()) state.SkipWithError("request did not parse");
    // The usage flag is false because the sample request asks for a reply that is not streamed.
    std::string upstream = velmora::gateway::same_format_body(*value, "gpt-4.1", /*stream_usage=*/false);
    benchmark::DoNotOptimize(upstream.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SameFormatRequestBody);

// A single call both reads the reply and writes it back, so the two costs appear as one figure.
void BM_SameFormatJsonReply(benchmark::State& state) {
  const std::string& body = chat_reply();
  for (auto _ : state) {
    std::optional<velmora::gateway::SameFormatReply> reply = velmora::gateway::same_format_reply(body, 200);
    if (!reply) state.SkipWithError("reply did not parse");
    benchmark::DoNotOptimize(reply->body.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_SameFormatJsonReply);

}  // namespace

BENCHMARK_MAIN();
