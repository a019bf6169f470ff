/*
 * Pins down how the head of a reply is derived from upstream headers and a route decision: whether
 * it counts as an event stream, which headers are passed on, and what the route event records.
 * `choice` builds the decision that the event and header tests share, so their expected values
 * trace back to it. The tests call the functions directly, with no server or upstream.
 */
#include "gateway/pipeline/reply_head.h"

#include <gtest/gtest.h>

#include "support/router_fixtures_support.h"

namespace velmora::gateway {
namespace {

using namespace velmora::routing::test_support;

// The header name matches in either letter case, but the value must be lower case and start at its
// first character. Parameters after a semicolon are accepted. With repeated headers the first one
// settles it, even when a later one would match.
TEST(EventStreamContentType, Table) {
  struct Row {
    const char* label;
    http::Headers headers;
    bool stream;
  } rows[] = {
      {"exact", {{"Content-Type", "text/event-stream"}}, true},
      {"with charset", {{"content-type", "text/event-stream; charset=utf-8"}}, true},
      {"other letter case", {{"content-type", "Text/Event-Stream"}}, false},
      {"json", {{"content-type", "application/json"}}, false},
      {"too short", {{"content-type", "text/event"}}, false},
      {"leading space", {{"content-type", " text/event-stream"}}, false},
      {"unreadable", {{"content-type", "text/event-stream\x01"}}, false},
      {"first value decides", {{"content-type", "application/json"}, {"content-type", "text/event-stream"}}, false},
      {"absent", {}, false},
  };
  // The label names the failing row, and EXPECT lets the remaining rows run.
  for (const Row& row : rows) EXPECT_EQ(is_event_stream_content_type(row.headers), row.stream) << row.label;
}

// A fresh decision for each call, so a test can spoil one field without touching the others. The
// display name "Model M" differs from the upstream id "up-m", which shows which of the two a
// result uses.
routing::RouteDecision choice() {
  routing::RouteDecision d;
  d.candidate = candidate("m");
  d.candidate.model.name = "Model M";
  d.candidate.provider.name = "Acme";
  d.recommendation.source = "local";
  d.recommendation.reason = "because";
  // 0.25 and 0.5 are exact in binary, so the comparison with `expected` needs no tolerance.
  d.recommendation.estimated_cost = 0.25;
  d.recommendation.estimated_savings = 0.5;
  return d;
}

TEST(BuildRouteEvent, FieldsFromLogChoiceAndFeatures) {
  config::RequestLog log;
  log.id = "req-1";
  log.created_at = "2026-01-01T00:00:00+00:00";
  RequestFeatures features = request();
  features.estimated_context_tokens = 321;
  const config::RouteEvent ok = build_route_event(log, "responses", choice(), features, 200);
  config::RouteEvent expected;
  expected.id = "req-1";
  expected.created_at = "2026-01-01T00:00:00+00:00";
  expected.endpoint = "responses";
  expected.provider_name = "Acme";
  expected.model_name = "Model M";
  expected.reason = "because";
  expected.source = "local";
  expected.estimated_input_tokens = 321;
  expected.estimated_cost = 0.25;
  expected.estimated_savings = 0.5;
  expected.success = true;
  EXPECT_EQ(ok, expected);
  // Brackets the upper edge of success: 299 still counts, 300 does not.
  EXPECT_TRUE(build_route_event(log, "responses", choice(), features, 299).success);
  EXPECT_FALSE(build_route_event(log, "responses", choice(), features, 300).success);
  EXPECT_FALSE(build_route_event(log, "responses", choice(), features, 429).success);
}

TEST(BuildReplyHeaders, OrderAndSelection) {
  // Deliberately out of order, with one header that must not pass (set-cookie) and a second
  // content-type that must lose to the first.
  const http::Headers upstream = {{"x-request-id", "x1"},        {"Content-Type", "application/json"},
                                  {"set-cookie", "s=1"},         {"request-id", "r1"},
                                  {"retry-after", "7"},          {"openai-request-id", "o1"},
                                  {"cache-control", "no-store"}, {"content-type", "text/plain"}};
  const std::optional<http::Headers> headers = build_reply_headers(upstream, choice());
  ASSERT_TRUE(headers.has_value());
  // The order is fixed and does not follow upstream, names come out in lower case, and the two
  // route headers close the list.
  const http::Headers expected = {{"content-type", "application/json"},
                                  {"cache-control", "no-store"},
                                  {"retry-after", "7"},
                                  {"x-request-id", "x1"},
                                  {"openai-request-id", "o1"},
                                  {"request-id", "r1"},
                                  {"x-velmora-model", "up-m"},
                                  {"x-velmora-route-source", "local"}};
  EXPECT_EQ(*headers, expected);
}

// Upstream headers are empty here, so each refusal comes from the decision alone. One bad value
// yields no headers at all, not a list that lacks the bad entry.
TEST(BuildReplyHeaders, RefusesUnusableModelIdOrSource) {
  routing::RouteDecision bad_model = choice();
  // CR LF would end the header line and turn the rest of the id into a header of its own.
  bad_model.candidate.model.model_id = "m\r\nx-evil: 1";
  EXPECT_FALSE(build_reply_headers({}, bad_model).has_value());
  routing::RouteDecision bad_source = choice();
  // 0x7f is the DEL control character.
  bad_source.recommendation.source = "z\x7f";
  EXPECT_FALSE(build_reply_headers({}, bad_source).has_value());
  routing::RouteDecision non_ascii = choice();
  // The two bytes are a UTF-8 "è": valid text, yet outside ASCII and so refused.
  non_ascii.candidate.model.model_id = "mod\xc3\xa8le";
  EXPECT_FALSE(build_reply_headers({}, non_ascii).has_value());
  EXPECT_EQ(reply_assembly_failure(),
            (EarlyReply{500, "Could not construct upstream response", ReplyBody::gateway_error, std::nullopt}));
}

// The first match keeps its position and its spelling "Content-Type" and takes the new value; the
// later duplicate "b" is removed, so three entries become two.
TEST(SetReplyHeader, ReplacesInPlaceOrAppends) {
  http::Headers h = {{"Content-Type", "a"}, {"x", "1"}, {"content-type", "b"}};
  set_reply_header(h, "content-type", "application/json");
  EXPECT_EQ(h, (http::Headers{{"Content-Type", "application/json"}, {"x", "1"}}));
  // No entry has this name, so it goes to the end.
  set_reply_header(h, "cache-control", "no-cache");
  EXPECT_EQ(h.back(), (http::Header{"cache-control", "no-cache"}));
}

}  // namespace
}  // namespace velmora::gateway
