// The speed-test request without the network: bodies per format, endpoints
// and the event-stream check of a reply's content type.

#include "diagnostics/speed_test/speed_test_request.h"

#include <gtest/gtest.h>

namespace velmora::diagnostics {
namespace {

// The whole dumped text is compared, so a changed prompt, token limit, extra member or different
// key order fails the test. The formats are not interchangeable: only chat completions carries
// stream_options, and responses takes input and max_output_tokens where the other two take
// messages and max_tokens.
TEST(SpeedTestBody, OneStreamedRequestPerFormat) {
  struct Case {
    config::ApiFormat format;
    const char* endpoint;
    const char* body;
  };
  const Case cases[] = {
      {config::ApiFormat::chat_completions, "chat/completions",
       R"({"max_tokens":128,"messages":[{"content":"Count from 1 to 40, separated by spaces. Do not explain.","role":"user"}],)"
       R"("model":"up-1","stream":true,"stream_options":{"include_usage":true}})"},
      {config::ApiFormat::responses, "responses",
       R"({"input":"Count from 1 to 40, separated by spaces. Do not explain.","max_output_tokens":128,"model":"up-1","stream":true})"},
      {config::ApiFormat::messages, "messages",
       R"({"max_tokens":128,"messages":[{"content":"Count from 1 to 40, separated by spaces. Do not explain.","role":"user"}],)"
       R"("model":"up-1","stream":true})"},
  };
  for (const Case& c : cases) {
    // The endpoint doubles as the failure label, which tells the three formats apart.
    EXPECT_EQ(speed_test_body(c.format, "up-1").dump(), c.body) << c.endpoint;
    EXPECT_EQ(speed_test_endpoint(c.format), c.endpoint);
  }
}

TEST(IsEventStreamType, PresentVisibleAsciiAndNamingTheStream) {
  struct Case {
    const char* label;
    std::optional<std::string> value;
    bool stream;
  };
  // Naming the stream is not enough: the last two values begin with text/event-stream and are
  // still refused for one byte outside visible ASCII. A tab is accepted, and the name is matched
  // with its case.
  const Case cases[] = {
      {"absent", std::nullopt, false},
      {"plain", std::string("text/event-stream"), true},
      {"with charset", std::string("text/event-stream; charset=utf-8"), true},
      {"with a tab", std::string("text/event-stream;\tcharset=utf-8"), true},
      {"json", std::string("application/json"), false},
      {"other case is not the name", std::string("Text/Event-Stream"), false},
      {"non-ASCII byte", std::string("text/event-stream; x=\xC3\xA9"), false},
      {"control byte", std::string("text/event-stream\x01"), false},
  };
  for (const Case& c : cases) {
    // An absent value is passed as a null pointer, which has to give false.
    EXPECT_EQ(is_event_stream_type(c.value ? &*c.value : nullptr), c.stream) << c.label;
  }
}

}  // namespace
}  // namespace velmora::diagnostics
