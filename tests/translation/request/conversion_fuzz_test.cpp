// Random and mutated bodies through request conversion and reply handling, a
// fixed number of rounds from a fixed seed: every outcome must be a value or
// an error with a message, never an exception or a crash.

#include <random>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/protocol_support.h"
#include "translation/request/convert_request.h"
#include "translation/response/client_reply.h"
#include "translation/response/normalize_reply.h"

namespace velmora::translation {
namespace {

using test_support::j;
using velmora::json::compact_json;

// Client and upstream both run over this list, which gives nine pairs, including those where the
// two are the same.
constexpr ApiFormat kFormats[] = {ApiFormat::chat_completions, ApiFormat::responses, ApiFormat::messages};

// Member names and type words the converters look at, so that random values
// reach deep into them rather than bouncing off the first check.
const std::vector<std::string> kKeys = {"model",
                                        "messages",
                                        "input",
                                        "system",
                                        "instructions",
                                        "role",
                                        "content",
                                        "type",
                                        "text",
                                        "tools",
                                        "tool_choice",
                                        "tool_calls",
                                        "function",
                                        "name",
                                        "arguments",
                                        "id",
                                        "call_id",
                                        "tool_call_id",
                                        "tool_use_id",
                                        "input_schema",
                                        "parameters",
                                        "namespace",
                                        "output",
                                        "source",
                                        "data",
                                        "media_type",
                                        "url",
                                        "image_url",
                                        "file",
                                        "file_data",
                                        "filename",
                                        "is_error",
                                        "stop",
                                        "stop_sequences",
                                        "response_format",
                                        "format",
                                        "json_schema",
                                        "n",
                                        "stream",
                                        "parallel_tool_calls",
                                        "disable_parallel_tool_use",
                                        "choices",
                                        "message",
                                        "finish_reason",
                                        "status",
                                        "usage",
                                        "prompt_tokens",
                                        "input_tokens",
                                        "cache_read_input_tokens",
                                        "incomplete_details",
                                        "reason",
                                        "stop_reason",
                                        "refusal",
                                        "error",
                                        "max_tokens",
                                        "temperature",
                                        "description",
                                        "strict",
                                        "title",
                                        "output_config"};
// Strings used as values. Besides role and type words they include broken and bare JSON text such
// as [ and null, for members like arguments that carry JSON as a string, and a two-byte UTF-8
// character.
const std::vector<std::string> kWords = {"user",
                                         "assistant",
                                         "system",
                                         "developer",
                                         "tool",
                                         "text",
                                         "input_text",
                                         "output_text",
                                         "image",
                                         "image_url",
                                         "input_image",
                                         "file",
                                         "input_file",
                                         "document",
                                         "tool_use",
                                         "tool_result",
                                         "function",
                                         "custom",
                                         "namespace",
                                         "function_call",
                                         "function_call_output",
                                         "custom_tool_call",
                                         "message",
                                         "reasoning",
                                         "base64",
                                         "url",
                                         "application/pdf",
                                         "data:application/pdf;base64,",
                                         "data:image/png;base64,AA",
                                         "json_schema",
                                         "auto",
                                         "any",
                                         "required",
                                         "none",
                                         "tool",
                                         "completed",
                                         "incomplete",
                                         "failed",
                                         "content_filter",
                                         "max_tokens",
                                         "refusal",
                                         "{}",
                                         "[",
                                         "null",
                                         "",
                                         "thinking",
                                         "\xC3\xA9"};

// Draws JSON values and mutations from one random engine, so the bodies depend on the seed and on
// the order of calls. The standard fixes the output of mt19937 but not how
// uniform_int_distribution maps it, so another standard library may produce other bodies; the body
// printed with a failure is the dependable way to reproduce it.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Builds a value recursively, with depth as the number of container levels still permitted. At
  // zero only scalars can be drawn, which ends the recursion, so value(5) nests at most five
  // containers.
  nlohmann::json value(int depth) {
    // Six choices cover cases 0 to 5, the scalars; nine add arrays on 6 and 7 and an object on 8.
    // With depth left, strings and arrays each have two chances in nine and objects one.
    switch (pick(depth <= 0 ? 6 : 9)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        // Gives -2 to 4. The cast comes before the subtraction because pick returns an unsigned
        // type, where 0 - 2 would wrap to a huge number.
        return static_cast<std::int64_t>(pick(7)) - 2;
      case 3:
        return 2.5;
      case 4:
      case 5:
        return kWords[pick(kWords.size())];
      case 6:
      case 7: {
        nlohmann::json array = nlohmann::json::array();
        // n is drawn once in the initializer; calling pick in the condition would draw a new bound
        // on each pass.
        for (std::size_t i = 0, n = pick(4); i < n; ++i) array.push_back(value(depth - 1));
        return array;
      }
      default: {
        nlohmann::json object = nlohmann::json::object();
        // Up to five members. A key drawn twice overwrites its earlier value, so the object may
        // end up smaller than n.
        for (std::size_t i = 0, n = pick(6); i < n; ++i) object[kKeys[pick(kKeys.size())]] = value(depth - 1);
        return object;
      }
    }
  }

  // Replaces one random subtree of `target` with a random value.
  void mutate(nlohmann::json& target) {
    // Walks down from the root by pointer. Starting at the root means the whole body can be
    // replaced when the first step stops.
    nlohmann::json* node = &target;
    for (int step = 0; step < 8; ++step) {
      // The emptiness test comes first because pick must not be called with 0. A non-empty
      // container is entered with two chances in three; a scalar, an empty container or a drawn 0
      // ends the walk at the current node.
      if (node->is_object() && !node->empty() && pick(3) != 0) {
        auto it = node->begin();
        std::advance(it, static_cast<std::ptrdiff_t>(pick(node->size())));
        node = &it.value();
      } else if (node->is_array() && !node->empty() && pick(3) != 0) {
        node = &(*node)[pick(node->size())];
      } else {
        break;
      }
    }
    *node = value(3);
  }

  // Returns 0 to n - 1, both ends included. n must be at least 1: for 0 the upper bound would wrap
  // to the largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
};

// Runs one body through the nine pairs in both output forms and requires them to agree. A failed
// ASSERT returns only from this function, so the calling loop goes on with its next round.
void check_request(const nlohmann::json& body) {
  for (ApiFormat client : kFormats) {
    for (ApiFormat upstream : kFormats) {
      // An error gives the variable a value before the assignment inside the macro, and its
      // message would show if no conversion had been stored.
      Result<ConvertedRequest> converted = make_error("not run");
      ASSERT_NO_THROW(converted = convert_request(body, client, upstream, "up-model")) << compact_json(body);
      // The text form the gateway sends: the same bytes, or the same error.
      Result<ConvertedText> text = make_error("not run");
      // This form takes no model name; it is filled in afterwards through with_model.
      ASSERT_NO_THROW(text = convert_request_text(body, client, upstream)) << compact_json(body);
      ASSERT_EQ(text.ok(), converted.ok()) << compact_json(body);
      if (!converted.ok()) {
        EXPECT_FALSE(converted.error().message.empty());
        EXPECT_EQ(text.error().message, converted.error().message) << compact_json(body);
        continue;
      }
      EXPECT_EQ(text->with_model("up-model"), compact_json(converted->body)) << compact_json(body);
      // Must hold before the model is read, since value() on a non-object throws in nlohmann.
      ASSERT_TRUE(converted->body.is_object()) << compact_json(body);
      EXPECT_EQ(converted->body.value("model", ""), "up-model");
      EXPECT_NO_THROW((void)compact_json(converted->body));
    }
  }
}

// Reads one body as a reply from the three upstream formats and renders each accepted record for
// the three client formats. Reading may fail with a message, but once a record exists, rendering
// has to succeed.
void check_reply(const nlohmann::json& body) {
  for (ApiFormat upstream : kFormats) {
    Result<ReplyRecord> record = make_error("not run");
    ASSERT_NO_THROW(record = normalize_upstream_reply(upstream, body, "m", test_support::fixed_stamp()))
        << compact_json(body);
    if (!record.ok()) {
      EXPECT_FALSE(record.error().message.empty());
      continue;
    }
    // Normalized records hold only valid tool calls, so rendering succeeds.
    for (ApiFormat client : kFormats) {
      Result<nlohmann::json> reply = make_error("not run");
      ASSERT_NO_THROW(reply = build_client_reply(*record, client, {}, true));
      // The streamed error text is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(reply.ok()) << compact_json(body) << ": " << reply.error().message;
    }
  }
}

TEST(ConversionFuzz, RandomBodiesNeverThrow) {
  Generator gen(20240611);
  for (int round = 0; round < 1500; ++round) {
    // Scalars take six of the nine choices at the root, so many rounds test bodies that are not
    // objects; the object roots go on to the member handling.
    const nlohmann::json body = gen.value(5);
    check_request(body);
    check_reply(body);
  }
}

TEST(ConversionFuzz, MutatedRealisticBodiesNeverThrow) {
  // Carries members of three protocols at once: messages and input, system, and tools written in
  // flat, function and namespace form. Whichever client format is assumed, there is something to
  // read, so a mutation lands in an otherwise plausible body.
  const nlohmann::json request = j(R"({"model":"m","stream":true,"system":[{"type":"text","text":"S"}],
    "tools":[{"name":"Read","input_schema":{"type":"object"}},{"type":"function","function":{"name":"f"}},
             {"type":"namespace","name":"ns","tools":[{"type":"function","name":"t"}]}],
    "tool_choice":{"type":"tool","name":"Read"},"parallel_tool_calls":false,
    "messages":[{"role":"user","content":[{"type":"text","text":"hi"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]},
                {"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"Read","input":{"p":1}}],
                 "tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},
                {"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}],
    "input":[{"type":"function_call","call_id":"c","name":"f","namespace":"ns"},{"role":"user","content":"x"}]})");
  // The reply does the same with choices, output and content, one for each upstream format, beside
  // common usage and status members.
  const nlohmann::json reply = j(
      R"({"choices":[{"message":{"content":"a","tool_calls":[{"id":"c","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}],
    "output":[{"type":"message","content":[{"type":"output_text","text":"a"}]},{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}],
    "content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"f","input":{}}],
    "usage":{"input_tokens":3,"prompt_tokens":4,"cache_read_input_tokens":1},"status":"completed","stop_reason":"end_turn"})");
  Generator gen(7);
  for (int round = 0; round < 1500; ++round) {
    // A fresh copy per round keeps to one mutation per body; without it the damage would pile up.
    nlohmann::json body = request;
    gen.mutate(body);
    check_request(body);
    nlohmann::json upstream = reply;
    // Draws from the same generator as the request mutation, so a draw added to either one shifts
    // the bodies that follow.
    gen.mutate(upstream);
    check_reply(upstream);
  }
}

}  // namespace
}  // namespace velmora::translation
