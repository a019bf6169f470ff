// A fixed-count fuzz run over the framer and the converter: recorded streams
// with bytes flipped, cut, repeated and spliced, fed in random chunks, for
// every client format. Whatever arrives, the client must receive whole events
// of valid JSON and a stream that ends exactly once, and nothing may throw.

#include <random>

#include "translation/stream/stream_fixtures.h"
#include "translation/stream/stream_test_support.h"

namespace velmora::translation {
namespace {

constexpr int kIterations = 1500;

struct Source {
  const char* fixture;
  ApiFormat upstream;
};

std::string mutate(std::string body, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !body.empty(); ++e) {
    const std::size_t at = pick(body.size());
    switch (rng() % 6) {
      case 0:  // flip a byte
        body[at] = static_cast<char>(rng() & 0xFF);
        break;
      case 1:  // cut the stream short
        body.resize(at);
        break;
      case 2: {  // repeat a stretch
        const std::size_t len = std::min<std::size_t>(pick(400) + 1, body.size() - at);
        body.insert(at, body.substr(at, len));
        break;
      }
      case 3:  // drop a stretch
        body.erase(at, pick(200) + 1);
        break;
      case 4: {  // insert a structural byte
        static const char kBytes[] = {'\n', '\r', '{', '}', '"', ':', ',', '[', ']', '\\', '0'};
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), kBytes[rng() % sizeof kBytes]);
        break;
      }
      default: {  // splice in a "[DONE]" or a keep-alive
        body.insert(at, rng() % 2 ? "data: [DONE]\n\n" : ": ping\n\n");
        break;
      }
    }
  }
  return body;
}

TEST(StreamFuzz, MutatedRecordedStreamsAlwaysEndCleanly) {
  const Source sources[] = {
      {"chat-completions/stream-parallel-tool-calls.sse", ApiFormat::chat_completions},
      {"chat-completions/stream-text-include-usage.sse", ApiFormat::chat_completions},
      {"messages/stream-tool-use.sse", ApiFormat::messages},
      {"messages/stream-thinking-signature.sse", ApiFormat::messages},
      {"responses/stream-reasoning-summary-function-call.sse", ApiFormat::responses},
      {"responses/stream-text.sse", ApiFormat::responses},
  };
  std::vector<std::string> bodies;
  for (const Source& s : sources) bodies.push_back(test_support::read_upstream_fixture(s.fixture));

  std::mt19937 rng(20261215);
  const ApiFormat clients[] = {ApiFormat::chat_completions, ApiFormat::responses, ApiFormat::messages};
  int failures = 0;
  for (int i = 0; i < kIterations; ++i) {
    const std::size_t s = rng() % std::size(sources);
    const std::string body = mutate(bodies[s], rng);
    const ApiFormat client = clients[rng() % 3];
    ToolNameContext tools;
    if (rng() % 4 == 0) tools.custom_tools.insert("get_weather");
    const std::size_t chunk = 1 + rng() % 97;
    SCOPED_TRACE("iteration " + std::to_string(i));
    test_support::StreamRun run;
    ASSERT_NO_THROW(run = test_support::run_stream(sources[s].upstream, client, body, chunk, tools));
    ASSERT_TRUE(run.finished);
    failures += !run.error.empty();
    const auto events = test_support::read_client_events(run.text);
    ASSERT_FALSE(events.empty());
    test_support::check_client_stream(events, client);
    if (::testing::Test::HasFailure()) break;
  }
  // The mutations must actually reach the error paths, and leave some streams whole.
  EXPECT_GT(failures, kIterations / 10);
  EXPECT_LT(failures, kIterations);
}

}  // namespace
}  // namespace velmora::translation
