/*
 * Checks how stream bytes that arrive in chunks of any size are cut into SSE frames, while
 * SsePendingBuffer carries the unfinished rest and the scan position from call to call. Two line
 * feeds or two CRLF pairs in a row end a frame, and a frame without usable data yields nothing.
 * Tables pin the single rules; recorded and random bodies then compare chunked cutting with
 * cutting in one go, with a plain rescan and with the viewing SseFrameCut. The remaining tests
 * cover the size limit, UTF-8 errors and what is left pending after a failure or at the end of a
 * stream.
 */
#include "translation/stream/sse_framing.h"

#include <random>

#include "translation/stream/stream_fixtures.h"

namespace velmora::translation {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Cuts the text in one call and drops what stays pending, so it suits texts where only the frames
// matter. A gtest ASSERT needs a function returning void, hence the EXPECT and the empty list on
// failure.
std::vector<SseFrame> split_all(std::string_view text) {
  SsePendingBuffer pending;
  auto frames = split_sse_frames(pending, text);
  EXPECT_TRUE(frames.ok()) << frames.error().message;
  return frames.ok() ? *frames : std::vector<SseFrame>{};
}

// One call per byte puts a chunk border at each position, also inside terminators and UTF-8
// characters. The caller passes the buffer in so that it can look at the rest afterwards.
std::vector<SseFrame> split_bytewise(std::string_view text, SsePendingBuffer& pending) {
  std::vector<SseFrame> all;
  for (char c : text) {
    // The view points at the loop variable and is good for this round only, so bytes that must
    // last have to be copied into the buffer.
    auto frames = split_sse_frames(pending, std::string_view(&c, 1));
    EXPECT_TRUE(frames.ok()) << frames.error().message;
    if (!frames.ok()) break;
    all.insert(all.end(), frames->begin(), frames->end());
  }
  return all;
}

struct FramingCase {
  // Becomes part of the test name, so it may hold only letters, digits and underscores and must be
  // unique in its table.
  const char* label;
  std::string input;
  // Event name first, then data; the name is empty when the frame gives none.
  std::vector<SseFrame> frames;
  std::string left;  // what stays pending
};

class FramingTable : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTable, CutsFramesAndKeepsTheRest) {
  const FramingCase& c = GetParam();
  SsePendingBuffer pending;
  auto frames = split_sse_frames(pending, c.input);
  ASSERT_TRUE(frames.ok()) << frames.error().message;
  EXPECT_EQ(*frames, c.frames);
  EXPECT_EQ(pending.bytes, c.left);

  // The second pass needs a buffer of its own, since the first one may still hold a tail.
  SsePendingBuffer bytewise;
  EXPECT_EQ(split_bytewise(c.input, bytewise), c.frames);
  EXPECT_EQ(bytewise.bytes, c.left);
}

// A CR at the end of a frame's text depends on the terminator. In "data: a\r\n\n" the cut is at
// the two line feeds and the CR belongs to the last line's end, so the data is "a". In "data:
// x\r\r\n\r\n" the terminator has its own CRs, so the extra one stays and the data is "x\r". Data
// loses one space after the colon, so two spaces leave " a"; an event name loses all its leading
// white space, Unicode spaces included, but keeps a trailing one.
INSTANTIATE_TEST_SUITE_P(
    Framing, FramingTable,
    ::testing::Values(
        FramingCase{"space_after_colon", "data: a\n\n", {{"", "a"}}, ""},
        FramingCase{"no_space", "data:a\n\n", {{"", "a"}}, ""},
        FramingCase{"only_one_space_removed", "data:  a\n\n", {{"", " a"}}, ""},
        FramingCase{"crlf_event_keeps_trailing_space", "event: delta \r\ndata: x\r\n\r\n", {{"delta ", "x"}}, ""},
        FramingCase{"data_lines_joined", "data: a\ndata: b\n\n", {{"", "a\nb"}}, ""},
        FramingCase{"empty_data_line", "data:\n\n", {{"", ""}}, ""}, FramingCase{"comment_only", ": ping\n\n", {}, ""},
        FramingCase{"event_only", "event: ping\n\n", {}, ""}, FramingCase{"field_without_colon", "data\n\n", {}, ""},
        FramingCase{"ignored_fields", "id: 7\nretry: 10\nfoo: bar\n: c\ndata: d\n\n", {{"", "d"}}, ""},
        FramingCase{"cr_lf_lf_cut_at_line_feeds", "data: a\r\n\n", {{"", "a"}}, ""},
        FramingCase{"earlier_terminator_wins", "data: a\n\ndata: b\r\n\r\n", {{"", "a"}, {"", "b"}}, ""},
        FramingCase{"crlf_terminator_before_lflf", "data: a\r\n\r\ndata: b\n\n", {{"", "a"}, {"", "b"}}, ""},
        FramingCase{"later_event_line_wins", "event: a\nevent: b\ndata: x\n\n", {{"b", "x"}}, ""},
        FramingCase{"bare_event_gives_empty_name", "event: a\nevent:\ndata: x\n\n", {{"", "x"}}, ""},
        FramingCase{
            "event_leading_unicode_space_trimmed", "event:\t\xC2\xA0\xE3\x80\x80go\ndata: x\n\n", {{"go", "x"}}, ""},
        FramingCase{"lone_cr_is_ordinary", "data: a\rb\n\n", {{"", "a\rb"}}, ""},
        FramingCase{"cr_before_crlf_terminator_kept", "data: x\r\r\n\r\n", {{"", "x\r"}}, ""},
        FramingCase{"tail_stays_pending", "data: a\n\ndata: b\n", {{"", "a"}}, "data: b\n"},
        FramingCase{"partial_crlf_terminator_pending", "data: a\r\n\r", {}, "data: a\r\n\r"},
        FramingCase{"one_byte_pending", "d", {}, "d"},
        FramingCase{"utf8_text_in_data",
                    "data: h\xC3\xA9llo \xF0\x9F\x98\x80\n\n",
                    {{"", "h\xC3\xA9llo \xF0\x9F\x98\x80"}},
                    ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SseFraming, FrameComesOutOfTheCallThatDeliversItsTerminator) {
  SsePendingBuffer pending;
  auto first = split_sse_frames(pending, "data: a\n");
  ASSERT_TRUE(first.ok());
  EXPECT_THAT(*first, IsEmpty());
  // The terminator is split: one line feed is pending and the other opens this chunk. It is found
  // only if the search reaches back into the pending bytes. "data: b" then waits for its own
  // terminator.
  auto second = split_sse_frames(pending, "\ndata: b");
  ASSERT_TRUE(second.ok());
  EXPECT_THAT(*second, ElementsAre(SseFrame{"", "a"}));
  auto third = split_sse_frames(pending, "\r\n\r\n");
  ASSERT_TRUE(third.ok());
  EXPECT_THAT(*third, ElementsAre(SseFrame{"", "b"}));
  EXPECT_EQ(pending.bytes, "");
}

// Every recorded stream, and random chunkings of it, gives the same frames.
TEST(SseFraming, ChunkingNeverChangesTheFramesOfRecordedStreams) {
  const char* files[] = {"chat-completions/stream-parallel-tool-calls.sse",
                         "chat-completions/stream-text.sse",
                         "messages/stream-thinking-signature.sse",
                         "messages/stream-text-padded.sse",
                         "responses/stream-reasoning-summary-function-call.sse",
                         "responses/stream-text.sse"};
  // The fixed seed makes a run repeatable with the same standard library.
  std::mt19937 rng(1234);
  for (const char* file : files) {
    SCOPED_TRACE(file);
    const std::string text = test_support::read_upstream_fixture(file);
    const auto whole = split_all(text);
    // Without this, a fixture that gave no frames would pass the comparisons below as empty lists.
    ASSERT_FALSE(whole.empty());

    SsePendingBuffer bytewise;
    EXPECT_EQ(split_bytewise(text, bytewise), whole);
    // The recordings end with a complete frame, so no more than white space may be left over.
    EXPECT_TRUE(check_sse_remainder(bytewise).ok());

    for (int round = 0; round < 20; ++round) {
      SsePendingBuffer pending;
      std::vector<SseFrame> got;
      std::size_t pos = 0;
      while (pos < text.size()) {
        const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 300)(rng);
        // substr shortens the last piece to what is left, so pos may step past the end; the loop
        // therefore tests with less-than.
        auto frames = split_sse_frames(pending, std::string_view(text).substr(pos, len));
        ASSERT_TRUE(frames.ok());
        got.insert(got.end(), frames->begin(), frames->end());
        pos += len;
      }
      EXPECT_EQ(got, whole);
    }
  }
}

// Straightforward reading of the framing rules, rescanning from the first byte:
// the resumable scan must cut exactly the same frames.
std::vector<std::string> reference_cut(std::string text, std::string& left) {
  std::vector<std::string> frames;
  // The shortest terminator has two bytes, so less than that cannot hold one.
  while (text.size() >= 2) {
    const std::size_t lf = text.find("\n\n");
    const std::size_t crlf = text.find("\r\n\r\n");
    if (lf == std::string::npos && crlf == std::string::npos) break;
    // The two positions are never equal, since one match begins with LF and the other with CR.
    const bool use_lf = crlf == std::string::npos || (lf != std::string::npos && lf < crlf);
    const std::size_t at = use_lf ? lf : crlf;
    frames.push_back(text.substr(0, at));
    text.erase(0, at + (use_lf ? 2 : 4));
  }
  left = text;
  return frames;
}

TEST(SseFraming, ResumedScanMatchesAFullRescanOnMixedLineEnds) {
  std::mt19937 rng(99);
  // Lone CR and LF pieces beside CRLF build near misses such as "\n\r\n" and mixed ends such as
  // "\r\n\n".
  const std::string_view pieces[] = {"\r", "\n", "data:x", " ", "\r\n", "event:e"};
  for (int round = 0; round < 500; ++round) {
    std::string body;
    const int count = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < count; ++i) body.append(pieces[rng() % std::size(pieces)]);
    SCOPED_TRACE("round " + std::to_string(round));

    std::string left;
    // Counts the frames that split_sse_frames should deliver, which are those with "data:" at the
    // start of a line; in "event:edata:x" it stands inside a line and does not count. The call
    // also fills left, so this must run before left is compared.
    const std::size_t frames_with_data = [&] {
      std::size_t n = 0;
      for (const std::string& f : reference_cut(body, left))
        n += f.starts_with("data:") || f.find("\ndata:") != std::string::npos;
      return n;
    }();
    SsePendingBuffer whole_pending;
    auto whole = split_sse_frames(whole_pending, body);
    ASSERT_TRUE(whole.ok());
    // The reference gives raw text, so only the number of frames is compared with it; event and
    // data are compared between the chunked and the whole cut below.
    EXPECT_EQ(whole->size(), frames_with_data);
    EXPECT_EQ(whole_pending.bytes, left);

    SsePendingBuffer pending;
    std::vector<SseFrame> chunked;
    for (std::size_t pos = 0; pos < body.size();) {
      // Pieces of 1 to 5 bytes often fall inside a four-byte terminator, which is where a resumed
      // scan could miss it.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 5)(rng);
      auto frames = split_sse_frames(pending, std::string_view(body).substr(pos, n));
      ASSERT_TRUE(frames.ok());
      chunked.insert(chunked.end(), frames->begin(), frames->end());
      pos += n;
    }
    EXPECT_EQ(chunked, *whole);
    EXPECT_EQ(pending.bytes, left);
  }
}

TEST(SseFraming, RecordedResponsesStreamKeepsEventNames) {
  const auto frames = split_all(test_support::read_upstream_fixture("responses/stream-text.sse"));
  // Must stop the test here if it fails, because front() and back() on an empty vector are
  // undefined.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().event, "response.created");
  EXPECT_EQ(frames.back().event, "response.completed");
}

TEST(SseFraming, FrameOfExactlyTheLimitIsAccepted) {
  // "data: " takes 6 bytes, so the frame text has exactly kSseFrameLimit bytes. The terminator
  // added below does not count towards the limit.
  const std::string body = "data: " + std::string(kSseFrameLimit - 6, 'x');
  ASSERT_EQ(body.size(), kSseFrameLimit);
  SsePendingBuffer pending;
  auto frames = split_sse_frames(pending, body + "\n\n");
  ASSERT_TRUE(frames.ok()) << frames.error().message;
  ASSERT_EQ(frames->size(), 1u);
  EXPECT_EQ((*frames)[0].data.size(), kSseFrameLimit - 6);
}

TEST(SseFraming, FrameOneByteOverTheLimitFails) {
  // 6 + (kSseFrameLimit - 5) is one byte more than the limit.
  const std::string body = "data: " + std::string(kSseFrameLimit - 5, 'x');
  SsePendingBuffer pending;
  auto frames = split_sse_frames(pending, "data: a\n\n" + body + "\n\n");
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error().message, "Upstream SSE frame is too large");
  // The oversized frame stays in the buffer with its terminator, unlike a frame with bad UTF-8,
  // which is removed when its error is returned.
  EXPECT_EQ(pending.bytes, body + "\n\n");  // the good frame before it is gone
}

TEST(SseFraming, PendingBytesAtTheLimitWaitAndOneMoreFails) {
  SsePendingBuffer pending;
  ASSERT_TRUE(split_sse_frames(pending, std::string(kSseFrameLimit, 'x')).ok());
  EXPECT_EQ(pending.bytes.size(), kSseFrameLimit);
  // A full buffer without a terminator may still be a frame of allowed size. This "x" cannot begin
  // a terminator, so the frame is now known to be too long.
  auto more = split_sse_frames(pending, "x");
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message, "Upstream SSE frame is too large");
}

// A frame of exactly the limit must not depend on whether its terminator arrives
// in one chunk or byte by byte.
TEST(SseFraming, TerminatorArrivingByteByByteAfterAFullFrameIsAccepted) {
  for (std::string terminator : {"\n\n", "\r\n\r\n"}) {
    SsePendingBuffer pending;
    ASSERT_TRUE(split_sse_frames(pending, "data: " + std::string(kSseFrameLimit - 6, 'y')).ok());
    std::vector<SseFrame> got;
    // With "\r\n\r\n" the buffer grows to the limit plus 3 bytes before the frame is complete. A
    // check on the buffer size alone would fail here, so the start of a terminator has to be
    // allowed for.
    for (char c : terminator) {
      auto frames = split_sse_frames(pending, std::string(1, c));
      ASSERT_TRUE(frames.ok()) << frames.error().message;
      got.insert(got.end(), frames->begin(), frames->end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data.size(), kSseFrameLimit - 6);
  }
}

struct Utf8Case {
  const char* label;
  // Without its terminator, which the test adds.
  std::string frame;
  std::string message;
};

class InvalidUtf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(InvalidUtf8, NamesTheByteIndex) {
  SsePendingBuffer pending;
  auto frames = split_sse_frames(pending, GetParam().frame + "\n\n");
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error().message, GetParam().message);
}

// The index counts from the first byte of the frame, field names and earlier lines included:
// "event: e\n" has 9 bytes and "data: " 6, so the bad byte is at 15. The length is that of the
// valid start of the character: E2 82 followed by "x" gives 2, while ED A0 gives 1, because A0 may
// not follow ED. A character cut off by the end of the frame is an error too, and no later chunk
// can complete it.
INSTANTIATE_TEST_SUITE_P(
    Framing, InvalidUtf8,
    ::testing::Values(
        Utf8Case{"stray_continuation", "data: a\x80", "invalid utf-8 sequence of 1 bytes from index 7"},
        Utf8Case{"bad_lead", "data: \xFF", "invalid utf-8 sequence of 1 bytes from index 6"},
        Utf8Case{"overlong", "data: \xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 6"},
        Utf8Case{"surrogate", "data: \xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 6"},
        Utf8Case{"broken_third_byte", "data: \xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 6"},
        Utf8Case{"broken_fourth_byte", "data: \xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 6"},
        Utf8Case{"above_max", "data: \xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 6"},
        Utf8Case{"truncated_at_frame_end", "data: abcdefgh\xE2\x82", "invalid utf-8 sequence of 2 bytes from index 14"},
        Utf8Case{"lead_byte_at_frame_end", "data: \xE2", "invalid utf-8 sequence of 1 bytes from index 6"},
        Utf8Case{"second_line_offset_counts", "event: e\ndata: \xC3",
                 "invalid utf-8 sequence of 1 bytes from index 15"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(SseFraming, AfterAFailureTheRestStaysAndIsCutByTheNextCall) {
  SsePendingBuffer pending;
  auto bad = split_sse_frames(pending, "data: ok\n\ndata: \xFF\n\ndata: next\n\n");
  ASSERT_FALSE(bad.ok());
  // The bad frame and the good one before it are both gone, and the good one is not delivered,
  // because the call returned an error.
  EXPECT_EQ(pending.bytes, "data: next\n\n");
  // An empty chunk adds no bytes but still cuts what is pending, so the scan must start early
  // enough to find a terminator that arrived with the earlier chunk.
  auto again = split_sse_frames(pending, "");
  ASSERT_TRUE(again.ok());
  EXPECT_THAT(*again, ElementsAre(SseFrame{"", "next"}));
}

TEST(SseFraming, RemainderRule) {
  struct Row {
    const char* label;
    std::string rest;
    bool ok;
  };
  // The vertical tab is the odd one out: C's isspace accepts it, but this rule does not, so
  // isspace could not stand in for it.
  const Row rows[] = {
      {"empty", "", true},
      {"ascii_whitespace", " \t\n\f\r", true},
      {"vertical_tab", "\v", false},
      {"unfinished_frame", "data: a\n", false},
  };
  for (const Row& row : rows) {
    SsePendingBuffer pending;
    pending.bytes = row.rest;
    const Status status = check_sse_remainder(pending);
    EXPECT_EQ(status.ok(), row.ok) << row.label;
    if (!status.ok()) {
      EXPECT_EQ(status.error().message, "Upstream stream ended inside an SSE frame");
    }
  }
}

// The viewing cut against split_sse_frames: after every chunk of random bodies
// (mixed line ends, several data lines, event names, invalid UTF-8, a frame
// past the limit) and random chunkings, the same frames or the same error, and
// the same pending bytes and scan position left behind.
TEST(SseFrameCut, CutsWhatSplitCutsAndLeavesThePendingBytesAlike) {
  std::mt19937 rng(7);
  // 6 bytes over the limit by itself, whatever random text stands before it.
  const std::string big = "data: " + std::string(kSseFrameLimit, 'z');
  // No piece starts with a continuation byte, so a lone 0xC3 is never completed by its neighbour
  // and makes its frame invalid.
  const std::string_view pieces[] = {"\r",   "\n",      "\n\n",        "data:x", "data: {\"a\":1}", " ",
                                     "\r\n", "event:e", "event: ping", ":note",  "\xC3\xA9",        "\xC3"};
  for (int round = 0; round < 400; ++round) {
    std::string body;
    const int count = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < count; ++i) body.append(pieces[rng() % std::size(pieces)]);
    if (round % 50 == 0) body += big + "\n\n";
    SCOPED_TRACE("round " + std::to_string(round));

    SsePendingBuffer split_pending;
    SsePendingBuffer cut_pending;
    for (std::size_t pos = 0; pos < body.size();) {
      // The eight rounds with the big frame take large chunks to keep the number of calls low; the
      // others alternate between at most 7 and at most 400 bytes.
      const std::size_t most = round % 50 == 0 ? 600000 : round % 2 == 0 ? 7 : 400;
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, most)(rng);
      const std::string chunk = body.substr(pos, n);
      pos += n;
      // A failure does not end the round: both buffers get the next chunks as well, so the state
      // after an error is compared too.
      auto split = split_sse_frames(split_pending, chunk);
      {
        // The frames are views, so they are copied into strings inside this scope, while the cut
        // and the chunk still live. The buffers are compared only after the cut is gone.
        const SseFrameCut cut(cut_pending, chunk);
        ASSERT_EQ(cut.status().ok(), split.ok());
        if (split.ok()) {
          std::vector<SseFrame> viewed;
          for (const SseFrameView& f : cut.frames()) viewed.push_back({std::string(f.event), std::string(f.data)});
          EXPECT_EQ(viewed, *split);
        } else {
          EXPECT_EQ(cut.status().error().message, split.error().message);
          // Good frames in front of the bad one are not shown either, as with split_sse_frames.
          EXPECT_TRUE(cut.frames().empty());
        }
      }
      ASSERT_EQ(cut_pending.bytes, split_pending.bytes);
      // A wrong scan position need not show at once; it could make a later call miss a terminator.
      ASSERT_EQ(cut_pending.scan_from, split_pending.scan_from);
    }
  }
}

}  // namespace
}  // namespace velmora::translation
