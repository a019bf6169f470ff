// A translated stream's usage comes from the events the translator parsed, not
// from a second reading of the bytes: what the tracker records must be what it
// records reading the same upstream bytes itself.

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "gateway/body/translated_body.h"
#include "gateway/usage/usage_tracker.h"
#include "support/body_support.h"
#include "support/fixture_files_support.h"
#include "support/run_async_support.h"

namespace velmora::gateway {
namespace {

using config::ApiFormat;
using test_support::chunk;
using test_support::ScriptedBody;
using test_support::ScriptLog;
using test_support::stream_record;
using Items = std::vector<Result<std::optional<std::string>>>;

std::string read_upstream_fixture(const std::string& relative) {
  return velmora::test_support::read_fixture("upstream/" + relative);
}

// Cuts the body into pieces of `size` bytes, the last one shorter: 70 bytes at 29 give 29, 29 and
// 12. An empty body gives no pieces. For a body with bytes, size must be above 0, or pos would
// never advance.
Items chunks_of(std::string_view body, std::size_t size) {
  Items items;
  for (std::size_t pos = 0; pos < body.size(); pos += size) items.push_back(chunk(std::string(body.substr(pos, size))));
  return items;
}

// What the tracker made of a stream, read as the finished record would be.
struct Seen {
  bool completed = false;
  bool usage_final = false;
  std::set<std::uint64_t> finished_choices;
  std::optional<std::uint64_t> input_tokens, output_tokens;
  std::uint64_t cache_read = 0, cache_write = 0;
  // Only whether a time was noted is kept, because two separate runs would rarely agree on the
  // milliseconds.
  bool first_byte = false, first_content = false;
  std::string error;
  std::string outcome;

  // A field added to Seen joins the comparison by itself, but operator<< below must be extended by
  // hand to show it.
  bool operator==(const Seen&) const = default;
};

// The state is copied before finish is called, so the fields show what the stream alone left
// behind and only outcome comes from finishing. Since this finishes the record, call it once per
// record.
Seen seen(RequestRecord& whole) {
  const RecordState record = test_support::state_of(whole);
  // The values are matched to the members by position, so this list must follow the declaration
  // order of Seen.
  Seen s{record.usage.completed,
         record.usage.usage_final,
         record.usage.finished_choices,
         record.log.input_tokens,
         record.log.output_tokens,
         record.log.cache_read_tokens,
         record.log.cache_write_tokens,
         record.log.first_byte_ms.has_value(),
         record.log.first_content_ms.has_value(),
         record.log.error,
         ""};
  s.outcome = whole.finish(true).status;
  return s;
}

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  // 9999 stands in for an absent token count in failure messages only. The comparison itself still
  // tells absent from any number.
  return os << "completed " << s.completed << " final " << s.usage_final << " choices " << s.finished_choices.size()
            << " in " << s.input_tokens.value_or(9999) << " out " << s.output_tokens.value_or(9999) << " cache "
            << s.cache_read << "/" << s.cache_write << " first byte " << s.first_byte << " content " << s.first_content
            << " error '" << s.error << "' outcome " << s.outcome;
}

TEST(TranslatedUsage, RecordsWhatReadingTheRawBytesRecords) {
  struct Fixture {
    const char* path;
    ApiFormat upstream;
  } fixtures[] = {
      {"chat-completions/stream-parallel-tool-calls.sse", ApiFormat::chat_completions},
      {"chat-completions/stream-text-include-usage.sse", ApiFormat::chat_completions},
      {"chat-completions/stream-text.sse", ApiFormat::chat_completions},
      {"chat-completions/stream-tool-call-include-usage.sse", ApiFormat::chat_completions},
      {"messages/stream-redacted-thinking.sse", ApiFormat::messages},
      {"messages/stream-text-padded.sse", ApiFormat::messages},
      {"messages/stream-text-ping.sse", ApiFormat::messages},
      {"messages/stream-thinking-signature.sse", ApiFormat::messages},
      {"messages/stream-tool-use.sse", ApiFormat::messages},
      {"responses/stream-function-call-2025-03.sse", ApiFormat::responses},
      {"responses/stream-reasoning-summary-function-call.sse", ApiFormat::responses},
      {"responses/stream-text.sse", ApiFormat::responses},
  };
  // Counted so that a loop that skips too much cannot pass unnoticed.
  int compared = 0;
  for (const Fixture& f : fixtures) {
    const std::string body = read_upstream_fixture(f.path);
    for (ApiFormat client : {ApiFormat::chat_completions, ApiFormat::responses, ApiFormat::messages}) {
      if (client == f.upstream) continue;
      // Each stream is fed whole, byte by byte and in 29-byte pieces. Single bytes split every
      // line and event, and 29 puts the cuts at places unrelated to event boundaries.
      for (std::size_t size : {body.size(), std::size_t{1}, std::size_t{29}}) {
        const Items items = chunks_of(body, size);
        // The baseline: this record is fed the upstream pieces directly, with no translation
        // involved. Both records are made anew for each combination because seen finishes them.
        RecordHandle raw = stream_record(f.upstream);
        for (const auto& item : items) raw->observe_bytes(**item);
        RecordHandle translated = stream_record(f.upstream);
        // The translated side gets a copy of the same pieces and is handed its record, which
        // nothing else in the test feeds.
        BodyPtr stream = start_translated_stream(std::make_unique<ScriptedBody>(items, std::make_shared<ScriptLog>()),
                                                 f.upstream, client, "model-x", {}, translated);
        // The tracker sees events only as the stream is pulled, so it must be drained before the
        // two records are compared.
        velmora::test_support::run_async(test_support::drain(*stream));
        EXPECT_EQ(seen(*translated), seen(*raw))
            << f.path << " to " << static_cast<int>(client) << " in chunks of " << size;
        ++compared;
      }
    }
  }
  // Twelve fixtures, two client formats each once the upstream's own is skipped, and three chunk
  // sizes: 72 comparisons.
  EXPECT_EQ(compared, 12 * 2 * 3);
}

TEST(TranslatedUsage, UpstreamEventsReachTheTrackerUntilTheFailure) {
  // An error event fails the conversion; the tracker saw it first.
  const std::string stream = test_support::kHello + test_support::kUpstreamError + test_support::kStop;
  RecordHandle record = stream_record(ApiFormat::chat_completions);
  BodyPtr body =
      start_translated_stream(std::make_unique<ScriptedBody>(Items{chunk(stream)}, std::make_shared<ScriptLog>()),
                              ApiFormat::chat_completions, ApiFormat::messages, "model-x", {}, record);
  velmora::test_support::run_async(test_support::drain(*body));
  // The state is read without finishing the record, so the error checked below was set by the
  // stream itself.
  const RecordState s = test_support::state_of(*record);
  EXPECT_TRUE(s.log.first_byte_ms.has_value());
  EXPECT_TRUE(s.log.first_content_ms.has_value()) << "the content before the error was seen";
  EXPECT_EQ(s.log.error, "Response conversion failed");
  EXPECT_TRUE(s.usage.finished_choices.empty()) << "nothing after the failing event is read";
}

}  // namespace
}  // namespace velmora::gateway
