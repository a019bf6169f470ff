// The shared request record's operations: an attempt opened over what an
// earlier attempt left, and changes from several threads at once.

#include "gateway/usage/request_record.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "routing/router/route_decision.h"
#include "support/router_fixtures_support.h"

namespace velmora::gateway {
namespace {

// One whole event, closing blank line included, so a single observe_bytes call leaves counts, a
// finish reason and a first byte behind. That gives open_attempt something to clear.
constexpr std::string_view kUsageFrame =
    "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"stop\"}],"
    "\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n";

RecordHandle stream_record() {
  RecordState opened;
  opened.usage.request_started = opened.usage.attempt_started = MonoClock::now();
  opened.usage.event_stream = true;
  opened.log.status_code = 200;
  return std::make_shared<RequestRecord>(std::move(opened));
}

TEST(RequestRecordTest, AnOpenedAttemptStartsOverAndKeepsTheRequestsContext) {
  RecordHandle record = stream_record();
  record->observe_bytes(kUsageFrame);
  record->set_error("Upstream connection interrupted");

  routing::RouteDecision decision;
  decision.candidate = routing::test_support::candidate("m2");
  decision.recommendation.source = "local";
  record->open_attempt(decision, 1234, /*requires_vision=*/true);
  // The lambda returns the state by value, so these checks run on a copy taken right after
  // open_attempt. The bytes fed further down cannot change it.
  const RecordState opened = record->read([](const RecordState& s) { return s; });
  EXPECT_EQ(opened.log.error, "") << "the earlier attempt's failure is not this one's";
  EXPECT_FALSE(opened.log.input_tokens.has_value());
  EXPECT_FALSE(opened.log.output_tokens.has_value());
  EXPECT_FALSE(opened.log.first_byte_ms.has_value());
  EXPECT_FALSE(opened.usage.completed);
  EXPECT_TRUE(opened.usage.finished_choices.empty());
  EXPECT_EQ(opened.log.performance_model_id, "m2");
  EXPECT_EQ(opened.log.model_id, "up-m2");
  EXPECT_EQ(opened.log.source, "local");
  EXPECT_EQ(opened.log.performance_context_tokens, 1234u) << "set after the tracker's reset, not cleared by it";
  EXPECT_TRUE(opened.log.performance_requires_vision);

  // The same frame as in the first attempt has to give plain 7 and 3 again. The log taken at the
  // end must also still hold the 1234 given to open_attempt, which shows that observing bytes
  // leaves that field alone.
  record->observe_bytes(kUsageFrame);
  record->observe_bytes("data: [DONE]\n\n");
  EXPECT_FALSE(record->finish_body()) << "a completed stream is no failure";
  const config::RequestLog log = record->take_log(/*body_ended=*/true);
  EXPECT_EQ(log.status, "success");
  EXPECT_EQ(log.input_tokens, 7u);
  EXPECT_EQ(log.output_tokens, 3u);
  EXPECT_EQ(log.performance_context_tokens, 1234u);
}

TEST(RequestRecordTest, ChangesFromManyThreadsAreAllKept) {
  RecordHandle record = stream_record();
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied because the loop variable changes while the threads run. The
    // handle can be captured by reference since the writers are joined before it goes out of
    // scope.
    writers.emplace_back([&record, t] {
      for (int i = 0; i < kEach; ++i) {
        record->update([t](RecordState& s) { s.log.attempts.push_back({"p", "m" + std::to_string(t), 200, 1}); });
        record->note_bytes("x");
      }
    });
  }
  std::size_t seen = 0;
  bool grew_in_order = true;
  // Reads race with the writers on purpose: a size smaller than one seen before would mean a
  // reader saw a stale or half-made state. The loop ends once all 4 * 2000 = 8000 entries are
  // visible, and the result is kept in a flag so that the threads are joined before anything is
  // checked.
  while (seen < kThreads * kEach) {
    const std::size_t now = record->read([](const RecordState& s) { return s.log.attempts.size(); });
    grew_in_order = grew_in_order && now >= seen;
    seen = now;
  }
  for (std::thread& w : writers) w.join();
  EXPECT_TRUE(grew_in_order);
  const config::RequestLog log = record->finish(/*body_ended=*/true);
  ASSERT_EQ(log.attempts.size(), static_cast<std::size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    // Counting 2000 entries per writer shows that no writer's pushes were lost or replaced by
    // another's, which the total of 8000 alone would not.
    const auto mine = std::count_if(log.attempts.begin(), log.attempts.end(),
                                    [&](const auto& a) { return a.model == "m" + std::to_string(t); });
    EXPECT_EQ(mine, kEach) << t;
  }
  EXPECT_TRUE(log.first_byte_ms.has_value());
}

}  // namespace
}  // namespace velmora::gateway
