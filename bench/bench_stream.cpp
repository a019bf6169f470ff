// Stream translation throughput: framing alone, and framing plus conversion of
// realistic streams of small deltas, fed in network-sized chunks.

#include <benchmark/benchmark.h>

#include <string>

#include "protocol/response/reply_record.h"
#include "protocol/stream/client_events.h"
#include "protocol/stream/sse_framing.h"
#include "protocol/stream/stream_completion.h"
#include "protocol/stream/stream_intake.h"

namespace {

using velmora::protocol::ApiFormat;

constexpr std::size_t kChunk = 1400;
const char* kWords[] = {"The",  " quick", " brown", " fox",  " jumps", " over",  " the", " lazy",
                        " dog", ",",      " and",   " then", " it",    " rests", "."};

// A chat stream as recorded providers send it: full chunk envelopes around
// 1 to 3 word deltas, then one tool call with argument fragments.
std::string chat_stream(int deltas) {
  const std::string head =
      R"(data: {"id":"chatcmpl-ABfw031mOJeYCSHe4yI2ZjOA6kMJL","object":"chat.completion.chunk","created":1727346168,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_5050236cbd","choices":[{"index":0,"delta":)";
  const std::string tail =
      R"(,"logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"qfQVOwfh62oUst"})"
      "\n\n";
  std::string body = head + R"({"role":"assistant","content":""})" + tail;
  for (int i = 0; i < deltas; ++i) {
    body += head + R"({"content":")" + kWords[i % 15] + kWords[(i + 3) % 15] + "\"}" + tail;
  }
  body +=
      head +
      R"({"tool_calls":[{"index":0,"id":"call_ZR5UUuTt3pf61kjwAJIYdVMj","type":"function","function":{"name":"read_file","arguments":""}}]})" +
      tail;
  for (int i = 0; i < deltas / 10; ++i) {
    body += head + R"({"tool_calls":[{"index":0,"function":{"arguments":")" +
            (i == 0 ? std::string("{\\\"path\\\":\\\"") : std::string("src/a")) + "\"}}]}" + tail;
  }
  body += head + R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})" + tail;
  body +=
      R"(data: {"id":"chatcmpl-ABfw031mOJeYCSHe4yI2ZjOA6kMJL","object":"chat.completion.chunk","created":1727346168,"model":"gpt-4o-2024-08-06","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
      "\n\n"
      R"(data: {"id":"chatcmpl-ABfw031mOJeYCSHe4yI2ZjOA6kMJL","object":"chat.completion.chunk","created":1727346168,"model":"gpt-4o-2024-08-06","choices":[],"usage":{"prompt_tokens":5300,"completion_tokens":900,"total_tokens":6200}})"
      "\n\n"
      "data: [DONE]\n\n";
  return body;
}

// A Messages stream: text deltas in one block, then a tool_use block.
std::string messages_stream(int deltas) {
  std::string body =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_019Q1hrJbZG26Fb9BQhrkHEr","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":377,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  for (int i = 0; i < deltas; ++i) {
    body += "event: content_block_delta\n";
    body +=
        std::string(
            R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
        kWords[i % 15] + kWords[(i + 3) % 15] + "\"}}\n\n";
  }
  body +=
      "event: content_block_stop\n"
      R"(data: {"type":"content_block_stop","index":0})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"toolu_01NRLabsLyVHZPKxbKvkfSMn","name":"read_file","input":{}}})"
      "\n\n";
  for (int i = 0; i < deltas / 10; ++i) {
    body += "event: content_block_delta\n";
    body +=
        std::string(
            R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":")") +
        (i == 0 ? "{\\\"path\\\":\\\"" : "src/a") + "\"}}\n\n";
  }
  body +=
      "event: content_block_delta\n"
      R"(data: {"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"}"}})"
      "\n\n"
      "event: content_block_stop\n"
      R"(data: {"type":"content_block_stop","index":1})"
      "\n\n"
      "event: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":900}})"
      "\n\n"
      "event: message_stop\n"
      R"(data: {"type":"message_stop"})"
      "\n\n";
  return body;
}

void convert_whole_stream(benchmark::State& state, ApiFormat upstream, ApiFormat client,
                          const std::string& body) {
  std::size_t out_bytes = 0;
  // The gateway sends each chunk's text and drops it; one reused buffer keeps
  // the cost of collecting the output out of the measurement.
  std::string sent;
  sent.reserve(4 * body.size());
  for (auto _ : state) {
    sent.clear();
    auto acc = velmora::protocol::new_reply_accumulator(
        "model", {"resp_0123456789abcdef0123456789abcdef", 1700000000}, {}, upstream, client);
    velmora::protocol::SsePendingBuffer pending;
    sent += velmora::protocol::start_client_stream(acc).value();
    for (std::size_t pos = 0; pos < body.size(); pos += kChunk) {
      auto text = velmora::protocol::convert_stream_chunk(
          acc, pending, std::string_view(body).substr(pos, kChunk));
      if (!text.ok()) {
        state.SkipWithError(text.error().message.c_str());
        return;
      }
      sent += *text;
    }
    sent += velmora::protocol::finish_client_stream(acc).value();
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
  velmora::protocol::SsePendingBuffer pending;
  for (auto _ : state) {
    pending = {std::move(pending.bytes), 0};
    pending.bytes.clear();
    std::size_t frames = 0;
    for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
      frames +=
          velmora::protocol::split_sse_frames(pending, std::string_view(body).substr(pos, chunk))
              .value()
              .size();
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
  static const std::string body =
      "data: " + std::string(velmora::protocol::kSseFrameLimit - 6, 'x') + "\n\n";
  frame_in_chunks(state, body, static_cast<std::size_t>(state.range(0)));
}
BENCHMARK(BM_FramingOneLongFrame)->Arg(64)->Arg(1400)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
