/*
 * Builds two complete event-stream bodies in memory, one of chat completion chunks and one of
 * Messages events. Both functions follow the same path: opening events, one event per text delta
 * made of two table words, a tool call whose JSON arguments arrive in pieces, then the closing
 * events. The output depends only on the delta count, so equal counts give identical bytes.
 */
#pragma once
// Realistic upstream event streams for the benchmarks: many small deltas in
// the envelopes providers really send.

#include <cstddef>
#include <string>

namespace velmora::bench {

// Network-sized chunks, as upstream bytes arrive.
inline constexpr std::size_t kChunk = 1400;
// Both generators index this table modulo a literal 15, its length, so adding or removing a word
// means changing those too. The words go into JSON strings unescaped; a quote or backslash here
// would break the events.
inline const char* const kWords[] = {"The",  " quick", " brown", " fox",  " jumps", " over",  " the", " lazy",
                                     " dog", ",",      " and",   " then", " it",    " rests", "."};

// A chat stream as recorded providers send it: full chunk envelopes around
// 1 to 3 word deltas, then one tool call with argument fragments.
inline std::string chat_stream(int deltas) {
  const std::string head =
      R"(data: {"id":"chatcmpl-ABfw031mOJeYCSHe4yI2ZjOA6kMJL","object":"chat.completion.chunk","created":1727346168,"model":"gpt-4o-2024-08-06","system_fingerprint":"fp_5050236cbd","choices":[{"index":0,"delta":)";
  const std::string tail = R"(,"logprobs":null,"finish_reason":null}],"usage":null,"obfuscation":"qfQVOwfh62oUst"})"
                           "\n\n";
  std::string body = head + R"({"role":"assistant","content":""})" + tail;
  for (int i = 0; i < deltas; ++i) {
    // Pairs each word with the one three places on, wrapping at the end: i = 0 gives "The fox", i
    // = 12 gives " itThe".
    body += head + R"({"content":")" + kWords[i % 15] + kWords[(i + 3) % 15] + "\"}" + tail;
  }
  // Only this event carries the tool's name and call id; the fragments after it have just index 0
  // to be joined by.
  body +=
      head +
      R"({"tool_calls":[{"index":0,"id":"call_ZR5UUuTt3pf61kjwAJIYdVMj","type":"function","function":{"name":"read_file","arguments":""}}]})" +
      tail;
  // Integer division: 35 deltas give 3 fragments, the opening of the object and then src/a twice.
  // The joined arguments are whole JSON from 10 deltas up, since the opening is sent by the first
  // pass.
  for (int i = 0; i < deltas / 10; ++i) {
    body += head + R"({"tool_calls":[{"index":0,"function":{"arguments":")" +
            (i == 0 ? std::string("{\\\"path\\\":\\\"") : std::string("src/a")) + "\"}}]}" + tail;
  }
  body += head + R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})" + tail;
  // Written out in full because the shared tail fixes finish_reason and usage to null.
  body +=
      R"(data: {"id":"chatcmpl-ABfw031mOJeYCSHe4yI2ZjOA6kMJL","object":"chat.completion.chunk","created":1727346168,"model":"gpt-4o-2024-08-06","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
      "\n\n"
      R"(data: {"id":"chatcmpl-ABfw031mOJeYCSHe4yI2ZjOA6kMJL","object":"chat.completion.chunk","created":1727346168,"model":"gpt-4o-2024-08-06","choices":[],"usage":{"prompt_tokens":5300,"completion_tokens":900,"total_tokens":6200}})"
      "\n\n"
      "data: [DONE]\n\n";
  return body;
}

// A Messages stream: text deltas in one block, then a tool_use block.
inline std::string messages_stream(int deltas) {
  std::string body =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_019Q1hrJbZG26Fb9BQhrkHEr","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":377,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1}}})"
      "\n\n"
      "event: content_block_start\n"
      R"(data: {"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
      "\n\n";
  for (int i = 0; i < deltas; ++i) {
    body += "event: content_block_delta\n";
    body += std::string(R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")") +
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
  // The stop reason and output token count follow once both blocks are closed. With 100 deltas the
  // body holds 118 events.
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

}  // namespace velmora::bench
