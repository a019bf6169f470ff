/*
 * Compares the text from same_format_body with a plain reference that copies the whole JSON tree,
 * edits the copy and dumps it. Both sides get the same body, model id and usage flag, and the
 * strings must agree byte for byte, so key order, escaping and number spelling count as much as
 * the values. Hand-picked bodies cover odd shapes of the edited members, and seeded random bodies
 * mix near-miss keys with awkward scalars. A second test pins literal output, so the two sides
 * can't drift together unnoticed.
 */
#include "gateway/pipeline/same_format_body.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gateway/pipeline/upstream_request.h"

namespace velmora::gateway {
namespace {

using nlohmann::json;

// What the upstream body was before it was written from the client's body:
// the edited copy, dumped compactly.
std::string edited_copy(const json& body, const std::string& model_id, bool stream_usage) {
  json copy = body;
  // Indexing a null json turns it into an object, so a null body still gains a "model" member; an
  // existing value of another type, such as 7, is replaced.
  copy["model"] = model_id;
  if (stream_usage) request_stream_usage(copy);
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default strict
  // handler would throw on strings such as "bad \xFF id".
  return copy.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keys on both sides of the two edited ones, and keys whose escaping is easy
// to get wrong.
const std::vector<std::string> kKeys = {
    "",
    "a",
    "mod",
    "model",
    "model ",
    "modelx",
    "modem",
    "stream",
    "Model",
    "stream_",
    "stream_options",
    "stream_optionsz",
    "include_usage",
    "x\"y",
    "back\\slash",
    "\x01",
    "\x7f",
    "k\xFF",
    "tab\t",
    "\xC3\xA9t\xC3\xA9",
    "\xF0\x9F\x98\x80",
    "zz",
};

const std::vector<json> kScalars = {
    nullptr,
    true,
    false,
    0,
    -1,
    std::numeric_limits<std::int64_t>::min(),
    std::numeric_limits<std::uint64_t>::max(),
    0.1,
    -0.0,
    1e16,
    1.5e-7,
    3.0,
    1e300,
    "",
    "plain",
    "quote \" and \\ and \n\r\t\b\f",
    "\x1f\x7f",
    "caf\xC3\xA9 \xF0\x9F\x98\x80",
    "bad \xFF utf-8",
    "cut \xE2\x82",
};

// Builds a tree by recursion. Callers start at depth 1, so containers can appear at depths 1 and
// 2, and depth 3 yields scalars.
json random_value(std::mt19937& rng, int depth) {
  // At depth 3 the modulus is 1, so kind is 0 and the recursion ends.
  const int kind = static_cast<int>(rng() % (depth >= 3 ? 1u : 4u));
  if (kind == 0) return kScalars[rng() % kScalars.size()];
  if (kind == 1) {
    // Made an array explicitly because a default json is null: a draw of zero elements must dump
    // as [] and not as null.
    json array = json::array();
    for (unsigned n = rng() % 4; n > 0; --n) array.push_back(random_value(rng, depth + 1));
    return array;
  }
  json object = json::object();
  // Keys may repeat, and a later draw overwrites an earlier one, so the object has at most five
  // members and sometimes fewer than drawn.
  for (unsigned n = rng() % 6; n > 0; --n) object[kKeys[rng() % kKeys.size()]] = random_value(rng, depth + 1);
  return object;
}

TEST(SameFormatBody, EqualsTheEditedCopyWrittenWhole) {
  const std::vector<std::string> model_ids = {"up-m", "", "caf\xC3\xA9/\"q\"", "bad \xFF id", "new\nline"};
  std::vector<json> bodies = {
      nullptr,
      json::object(),
      {{"model", "client"}},
      {{"model", 7}, {"stream", true}},
      {{"stream_options", nullptr}},
      {{"stream_options", "yes"}},
      {{"stream_options", json::array({1})}},
      {{"stream_options", {{"include_usage", false}, {"x", 1}, {"a", {1, 2}}}}},
      {{"stream_options", {{"include_usagez", 1}}}, {"model", "m"}, {"messages", json::array()}},
      {{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"zeta", 1}, {"alpha", {{"model", "inner"}}}},
  };
  // The fixed seed gives the same bodies on each run, so a mismatch can be reproduced.
  std::mt19937 rng(20261217);
  for (int i = 0; i < 3000; ++i) {
    json body = json::object();
    for (unsigned n = rng() % 9; n > 0; --n) body[kKeys[rng() % kKeys.size()]] = random_value(rng, 1);
    bodies.push_back(std::move(body));
  }
  int compared = 0;
  for (const json& body : bodies) {
    for (const std::string& model_id : model_ids) {
      for (bool stream_usage : {false, true}) {
        ASSERT_EQ(same_format_body(body, model_id, stream_usage), edited_copy(body, model_id, stream_usage))
            << body.dump(-1, ' ', true, json::error_handler_t::replace) << " model " << model_id << " usage "
            << stream_usage;
        ++compared;
      }
    }
  }
  // Five model ids times two usage flags make 10 comparisons per body; with 10 written bodies and
  // 3000 random ones that is 30100.
  EXPECT_EQ(compared, static_cast<int>(bodies.size()) * 10);
}

TEST(SameFormatBody, WritesTheModelAndUsageInKeyOrder) {
  // The input keys are deliberately unsorted. nlohmann::json keeps object keys sorted, so the
  // expected texts run from "messages" to "temperature", and "include_usage" comes before "x".
  const json body = json::parse(R"({"stream":true,"messages":[{"role":"user","content":"hi"}],"model":"x",
                                    "stream_options":{"x":1,"include_usage":false},"temperature":0.5})");
  EXPECT_EQ(same_format_body(body, "up-m", true),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"up-m","stream":true,)"
            R"("stream_options":{"include_usage":true,"x":1},"temperature":0.5})");
  // Without the usage flag the client's own include_usage of false has to survive.
  EXPECT_EQ(same_format_body(body, "up-m", false),
            R"({"messages":[{"content":"hi","role":"user"}],"model":"up-m","stream":true,)"
            R"("stream_options":{"include_usage":false,"x":1},"temperature":0.5})");
  EXPECT_EQ(same_format_body(json(), "m", true), R"({"model":"m","stream_options":{"include_usage":true}})");
}

}  // namespace
}  // namespace velmora::gateway
