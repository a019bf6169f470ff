// Stream translation throughput: framing alone, and framing plus conversion of
// realistic streams of small deltas, fed in network-sized chunks.

#include <benchmark/benchmark.h>

#include <string>

#include "stream_samples.h"
#include "translation/response/reply_record.h"
#include "translation/stream/client_events.h"
#include "translation/stream/sse_framing.h"
#include "translation/stream/stream_completion.h"
#include "translation/stream/stream_intake.h"

namespace {

using velmora::bench::chat_stream;
using velmora::bench::kChunk;
using velmora::bench::messages_stream;
using velmora::translation::ApiFormat;

void convert_whole_stream(benchmark::State& state, ApiFormat upstream, ApiFormat client, const std::string& body) {
  std::size_t out_bytes = 0;
  // The gateway sends each chunk's text and drops it; one reused buffer keeps
  // the cost of collecting the output out of the measurement.
  std::string sent;
  sent.reserve(4 * body.size());
  for (auto _ : state) {
    sent.clear();
    auto acc = velmora::translation::new_reply_accumulator(
        "model", {"resp_0123456789abcdef0123456789abcdef", 1700000000}, {}, upstream, client);
    velmora::translation::SsePendingBuffer pending;
    sent += velmora::translation::start_client_stream(acc).value();
    for (std::size_t pos = 0; pos < body.size(); pos += kChunk) {
      auto text = velmora::translation::convert_stream_chunk(acc, pending, std::string_view(body).substr(pos, kChunk));
      if (!text.ok()) {
        state.SkipWithError(text.error().message.c_str());
        return;
      }
      sent += *text;
    }
    sent += velmora::translation::finish_client_stream(acc).value();
    out_bytes = sent.size();
    benchmark::DoNotOptimize(sent);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}

void BM_ChatToMessages(benchmark::State& state) {
  static const std::string body = chat_stream(2000);
  convert_whole_stream(state, ApiFormat::chat_completions, ApiFormat::messages, body);
}
BENCHMARK(BM_ChatToMessages);

void BM_MessagesToResponses(benchmark::State& state) {
  static const std::string body = messages_stream(2000);
  convert_whole_stream(state, ApiFormat::messages, ApiFormat::responses, body);
}
BENCHMARK(BM_MessagesToResponses);

void BM_ChatToResponses(benchmark::State& state) {
  static const std::string body = chat_stream(2000);
  convert_whole_stream(state, ApiFormat::chat_completions, ApiFormat::responses, body);
}
BENCHMARK(BM_ChatToResponses);

void BM_MessagesToChat(benchmark::State& state) {
  static const std::string body = messages_stream(2000);
  convert_whole_stream(state, ApiFormat::messages, ApiFormat::chat_completions, body);
}
BENCHMARK(BM_MessagesToChat);

void frame_in_chunks(benchmark::State& state, const std::string& body, std::size_t chunk) {
  // One buffer for all rounds: growing a fresh 2 MiB buffer costs page faults
  // that say nothing about the framer.
  velmora::translation::SsePendingBuffer pending;
  for (auto _ : state) {
    pending = {std::move(pending.bytes), 0};
    pending.bytes.clear();
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
      frames +=
          velmora::translation::split_sse_frames(pending, std::string_view(body).substr(pos, chunk)).value().size();
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Framing alone over a long stream of small frames.
void BM_FramingSmallFrames(benchmark::State& state) {
  static const std::string body = messages_stream(2000);
  frame_in_chunks(state, body, kChunk);
}
BENCHMARK(BM_FramingSmallFrames);

// One 2 MiB frame arriving in small chunks: the terminator search resumes where
// it stopped, so this stays linear in the frame size.
void BM_FramingOneLongFrame(benchmark::State& state) {
  static const std::string body = "data: " + std::string(velmora::translation::kSseFrameLimit - 6, 'x') + "\n\n";
  frame_in_chunks(state, body, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_FramingOneLongFrame)->Arg(64)->Arg(1400)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
