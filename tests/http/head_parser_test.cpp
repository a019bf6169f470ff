/*
 * Checks how HeadParser turns header lines, fed one at a time with their CRLF, into a
 * ResponseHead. Each test counts the feed() calls that report completion, expects exactly one for
 * the whole input, and then inspects what take() hands over.
 */
#include "http/head_parser.h"

namespace velmora::http {
namespace {

// Feeds lines as curl reports them; returns how many lines reported completion.
int feed_all(HeadParser& p, const std::vector<std::string>& lines) {
  int completions = 0;
  for (const auto& l : lines) completions += p.feed(l) ? 1 : 0;
  return completions;
}

TEST(HeadParser, KeepsHeadersInOrderWithDuplicates) {
  HeadParser p;
  EXPECT_EQ(feed_all(p, {"HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "X-Id:  7 \r\n", "set-cookie: b=2\r\n", "\r\n"}),
            1);
  ResponseHead h = p.take();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.reason, "OK");
  EXPECT_EQ(h.headers, (Headers{{"Set-Cookie", "a=1"}, {"X-Id", "7"}, {"set-cookie", "b=2"}}));
  // Lookup ignores case and yields the first match, so b=2 has to be read from the list.
  ASSERT_NE(h.find("SET-COOKIE"), nullptr);
  EXPECT_EQ(*h.find("SET-COOKIE"), "a=1");
}

TEST(HeadParser, DropsInterimHeads) {
  HeadParser p;
  // Three blank lines are fed but one completion is expected: those ending the 1xx heads do not
  // count.
  EXPECT_EQ(feed_all(p, {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 103 Early Hints\r\n", "Link: </a>\r\n", "\r\n",
                         "HTTP/1.1 201 Created\r\n", "A: 1\r\n", "\r\n"}),
            1);
  ResponseHead h = p.take();
  EXPECT_EQ(h.status, 201);
  EXPECT_EQ(h.headers, (Headers{{"A", "1"}}));
}

TEST(HeadParser, Http2StatusLineWithoutReasonAndFoldedValue) {
  HeadParser p;
  EXPECT_EQ(feed_all(p, {"HTTP/2 404 \r\n", "x-long: part one\r\n", "\t part two\r\n", "\r\n"}), 1);
  ResponseHead h = p.take();
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(h.reason, "");
  EXPECT_EQ(h.headers, (Headers{{"x-long", "part one part two"}}));
}

TEST(HeadParser, IgnoresTrailersAfterTheHead) {
  HeadParser p;
  // The second blank line, after the trailer, must not report completion again.
  EXPECT_EQ(feed_all(p, {"HTTP/1.1 200 OK\r\n", "\r\n", "X-Trailer: 1\r\n", "\r\n"}), 1);
  EXPECT_TRUE(p.take().headers.empty());
}

}  // namespace
}  // namespace velmora::http
