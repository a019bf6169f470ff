/*
 * Holds append_plain_head to the bytes Boost.Beast writes for the same reply head. Where it takes
 * a head, its output must equal that of beast_head, which builds the reference from the same
 * inputs, so no expected text is written by hand. Where Beast's rules would alter or reject
 * something, it must decline and leave the output string as it was.
 */
#include "gateway/server/reply_head_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>

namespace velmora::gateway {
namespace {

namespace bhttp = boost::beast::http;

// The head as the reply writer's Beast path writes it.
std::string beast_head(std::uint16_t status, const http::Headers& headers, HeadEnding ending) {
  bhttp::response<bhttp::empty_body> head;
  head.result(static_cast<bhttp::status>(status));
  head.version(ending.version);
  // insert adds a field even when the name is already there, where set would replace the earlier
  // one.
  for (const http::Header& h : headers) head.insert(h.name, h.value);
  if (ending.empty_body) head.content_length(0);
  if (ending.chunked) head.chunked(true);
  // Whether a Connection field is needed depends on the version, so this comes after version():
  // HTTP/1.1 spells out only "close", HTTP/1.0 only "keep-alive".
  head.keep_alive(ending.keep_alive);
  bhttp::response_serializer<bhttp::empty_body> serializer(head);
  // Makes the serializer hand out the head apart from the body, so that is_header_done() can end
  // the loop.
  serializer.split(true);
  std::string out;
  boost::system::error_code ec;
  while (!serializer.is_header_done() && !ec) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
      }
      // Marks the bytes as written; without it the next round would offer the same ones again.
      serializer.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return out;
}

struct Case {
  const char* label;
  std::uint16_t status;
  http::Headers headers;
  // Written as {}, it takes the default member values of HeadEnding.
  HeadEnding ending;
};

TEST(PlainHead, WritesBeastsBytes) {
  const http::Headers json{{"content-type", "application/json"}, {"x-velmora-request-id", "0f9e"}};
  const std::vector<Case> cases = {
      {"chunked JSON reply", 200, json, {.version = 11, .keep_alive = true, .empty_body = false, .chunked = true}},
      {"closing empty 404", 404, {}, {.version = 11, .keep_alive = false, .empty_body = true, .chunked = false}},
      {"HTTP/1.0 closing", 200, json, {.version = 10, .keep_alive = false, .empty_body = false, .chunked = false}},
      {"HTTP/1.0 kept alive", 204, {}, {.version = 10, .keep_alive = true, .empty_body = true, .chunked = false}},
      {"status without a reason", 299, json, {.version = 11, .keep_alive = true, .empty_body = true, .chunked = false}},
      {"name letter case kept", 429, {{"Retry-After", "5"}, {"X-Custom", "a, b"}}, {}},
      {"empty value",
       200,
       {{"x-empty", ""}},
       {.version = 11, .keep_alive = false, .empty_body = false, .chunked = true}},
      {"inner blanks kept", 502, {{"x-note", "a \t b"}}, {}},
      {"lowest status", 100, {}, {}},
      {"highest status", 999, {}, {}},
  };
  for (const Case& c : cases) {
    // The text already there shows that the head is appended and does not replace what the string
    // holds.
    std::string out = "kept:";
    ASSERT_TRUE(append_plain_head(out, c.status, c.headers, c.ending)) << c.label;
    EXPECT_EQ(out, "kept:" + beast_head(c.status, c.headers, c.ending)) << c.label;
  }
}

TEST(PlainHead, LeavesToBeastWhatItsRulesChange) {
  const std::string long_text(65534, 'a');
  // The rows name fields Beast sets itself, a name repeated in another letter case, and blanks at
  // a value's edge. Statuses 99 and 1000 lie just outside the 100 and 999 accepted above.
  const std::vector<Case> cases = {
      {"connection field", 200, {{"Connection", "keep-alive"}}, {}},
      {"content-length field", 200, {{"content-length", "12"}}, {.empty_body = true}},
      {"transfer-encoding field", 200, {{"Transfer-Encoding", "gzip"}}, {.chunked = true}},
      {"repeated name, apart", 200, {{"set-cookie", "a=1"}, {"x-other", "1"}, {"Set-Cookie", "b=2"}}, {}},
      {"leading blank", 200, {{"x-v", " a"}}, {}},
      {"trailing tab", 200, {{"x-v", "a\t"}}, {}},
      {"value too long", 200, {{"x-v", long_text}}, {}},
      {"name too long", 200, {{long_text, "v"}}, {}},
      {"HTTP/2.0 version", 200, {}, {.version = 20}},
      {"HTTP/0.9 version", 200, {}, {.version = 9}},
      {"status below 100", 99, {}, {}},
      {"status past 999", 1000, {}, {}},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    EXPECT_FALSE(append_plain_head(out, c.status, c.headers, c.ending)) << c.label;
    // A refusal leaves no partial head behind, so the caller can write the head another way
    // without first cutting the string back.
    EXPECT_EQ(out, "kept") << c.label;
  }
}

}  // namespace
}  // namespace velmora::gateway
