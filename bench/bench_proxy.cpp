// The gateway's reply-body hot path, one core: the usage tracker reading raw
// upstream bytes, and the pass-through and translated bodies (metering,
// framing, conversion and the coroutine per chunk) over an in-memory upstream.
// Rates are bytes of upstream body per CPU second.

#include <benchmark/benchmark.h>

#include <deque>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "gateway/body/translated_body.h"
#include "gateway/body/upstream_body.h"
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
using velmora::gateway::RequestRecord;

std::vector<std::string> chunks_of(const std::string& body) {
  std::vector<std::string> out;
  for (std::size_t pos = 0; pos < body.size(); pos += kChunk) out.push_back(body.substr(pos, kChunk));
  return out;
}

RecordHandle stream_record(ApiFormat upstream) {
  auto record = std::make_shared<RequestRecord>();
  record->usage.request_started = record->usage.attempt_started = velmora::gateway::MonoClock::now();
  record->usage.event_stream = true;
  record->usage.upstream_format = upstream;
  record->log.status_code = 200;
  return record;
}

void track(benchmark::State& state, ApiFormat upstream, const std::string& body) {
  const std::vector<std::string> chunks = chunks_of(body);
  for (auto _ : state) {
    RecordHandle record = stream_record(upstream);
    for (const std::string& c : chunks) {
      std::lock_guard lock(record->mu);
      velmora::gateway::feed_stream_bytes(*record, c);
    }
    std::lock_guard lock(record->mu);
    if (!record->usage.completed || !record->log.output_tokens) state.SkipWithError("stream not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_TrackerChatStream(benchmark::State& state) {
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
  explicit MemoryUpstream(const std::vector<std::string>& chunks) : chunks_(chunks.begin(), chunks.end()) {}
  asio::awaitable<velmora::Result<std::optional<std::string>>> next() override {
    if (chunks_.empty()) co_return std::optional<std::string>();
    std::string c = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::optional<std::string>(std::move(c));
  }

 private:
  std::deque<std::string> chunks_;
};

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
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out_bytes = 0;
          for (;;) {
            auto item = co_await reply->next();
            if (!item.ok()) {
              failed = true;
              co_return;
            }
            if (!item->has_value()) co_return;
            out_bytes += (*item)->size();  // the server writes it and drops it
          }
        },
        asio::detached);
    io.run();
    io.restart();
    std::lock_guard lock(record->mu);
    if (failed || !record->log.error.empty() || !record->usage.completed) state.SkipWithError("body failed");
  }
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

}  // namespace

BENCHMARK_MAIN();
