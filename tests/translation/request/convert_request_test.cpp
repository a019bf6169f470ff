/*
 * Checks request conversion between the three API formats, from the JSON a client sends to the
 * body an upstream receives or the refusal. convert_request builds a tree, and
 * convert_request_text builds text whose model is filled in later by with_model; expect_same_text
 * runs both and demands the same bytes or the same error. Most tables go through convert, which
 * includes that check and folds body or error into one string. Same-format pairs keep an object
 * body and set its model, while other pairs map, drop or refuse members. Later tests cover renamed
 * tools, nesting limits, wrong types, bad UTF-8 and exact output bytes.
 */
#include "translation/request/convert_request.h"

#include <array>
#include <map>

#include "common/json/access.h"
#include "common/json/writer.h"
#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using test_support::j;
using velmora::json::compact_json;

// The order of iteration. slot takes its index from the enum value and not from a position in this
// array.
constexpr ApiFormat kFormats[] = {ApiFormat::chat_completions, ApiFormat::responses, ApiFormat::messages};

// Used in failure labels. Listing the enumerators without a default lets a compiler warn when a
// new format is added.
const char* name_of(ApiFormat f) {
  switch (f) {
    case ApiFormat::chat_completions:
      return "chat";
    case ApiFormat::responses:
      return "responses";
    case ApiFormat::messages:
      return "messages";
  }
  // Reached if the value is none of the three enumerators; without it the function could end with
  // no return value.
  return "?";
}

// Spells out the whole refusal, because the tables compare messages for equality. The feature
// words must match the converter's to the letter.
std::string unsupported(const std::string& feature) {
  return "Cross-protocol conversion does not support " + feature +
         ". Use a model with the client's native API for this feature.";
}

// The text form the gateway sends is the tree's compact text, or its error.
void expect_same_text(const nlohmann::json& body, ApiFormat client, ApiFormat upstream) {
  // The tree form gets the model name at once, while the text form leaves it open until
  // with_model. Using the same name for both makes the two results comparable.
  const auto tree = convert_request(body, client, upstream, "up-model");
  const auto text = convert_request_text(body, client, upstream);
  // ASSERT returns from this helper and not from the calling test, so a caller carries on with its
  // own checks. The tree's error is added to the output, since a refusal on one side alone is
  // otherwise hard to explain.
  ASSERT_EQ(text.ok(), tree.ok()) << compact_json(body) << (tree.ok() ? "" : tree.error().message);
  if (!tree.ok()) {
    EXPECT_EQ(text.error().message, tree.error().message) << compact_json(body);
    return;
  }
  // Equal bytes, not merely equal JSON: key order, number forms and escapes have to match too.
  EXPECT_EQ(text->with_model("up-model"), compact_json(tree->body)) << compact_json(body);
  // The context is compared apart from the body, because a name recorded wrongly there could leave
  // the body text unchanged.
  EXPECT_EQ(text->context.custom_tools, tree->context.custom_tools);
  EXPECT_EQ(text->context.namespaced_names, tree->context.namespaced_names);
}

// The converted body as compact JSON, or the error text.
std::string convert(const nlohmann::json& body, ApiFormat client, ApiFormat upstream) {
  expect_same_text(body, client, upstream);
  const auto converted = convert_request(body, client, upstream, "up-model");
  // One string for both outcomes lets a table compare with a single EXPECT_EQ, and an unexpected
  // refusal shows up as its own message.
  return converted.ok() ? compact_json(converted->body) : converted.error().message;
}

// Expected bodies are written in any key order; an entry that is not JSON is an
// error text.
std::string normalized(const std::string& expected) {
  // The third argument turns exceptions off, so text that is not JSON comes back as a discarded
  // value rather than a throw.
  const auto parsed = nlohmann::json::parse(expected, nullptr, false);
  // Serializing again sorts the keys and removes the line breaks used for layout in the long
  // literals. A refusal starts with a plain word, so the parser discards it and it is returned
  // unchanged.
  return parsed.is_discarded() ? expected : compact_json(parsed);
}

// One feature written by each client format, and what each upstream format must
// receive. `overrides` holds the pairs whose result differs by client.
struct Feature {
  const char* label;
  std::array<const char*, 3> client_bodies;    // chat, responses, messages
  std::array<std::string, 3> upstream_bodies;  // chat, responses, messages
  // Keyed by client, then upstream. The test looks here before upstream_bodies and skips both for
  // pairs of the same format, so an entry for such a pair would have no effect.
  std::map<std::pair<ApiFormat, ApiFormat>, std::string> overrides;
};

// Turns the format into an index for the three-element arrays of Feature. This relies on the enum
// values being 0, 1 and 2 in the order chat, responses, messages; with another numbering, bodies
// would be read from the wrong slot or past the end, as operator[] does not check.
std::size_t slot(ApiFormat f) {
  return static_cast<std::size_t>(f);
}

// A feature is written once per client format and expected once per upstream format, so three
// bodies and three results cover the six crossing pairs as long as the result does not depend on
// the client. The other three pairs have the same format on both sides and derive their
// expectation from the client body.
TEST(ConvertRequest, EveryFormatPair) {
  // Serves Chat Completions and Messages alike, since both label text parts as text. A plain
  // string such as Hi is expected to come out as a list with one part.
  const std::string user_hi_chat = R"({"content":[{"text":"Hi","type":"text"}],"role":"user"})";
  // Responses labels what the user wrote input_text; the assistant's text in the tool case appears
  // as output_text.
  const std::string user_hi_resp = R"({"content":[{"text":"Hi","type":"input_text"}],"role":"user"})";
  // Arguments are JSON inside a string, hence the escaped quotes. A Messages client sends an
  // object with city Paris instead, and it has to be serialized to this same text.
  const std::string weather_call_chat =
      R"({"function":{"arguments":"{\"city\":\"Paris\"}","name":"get_weather"},"id":"call_1","type":"function"})";
  // Some rows hold rules that are easy to break. A string tool result stays a string for Chat
  // Completions but becomes a part list elsewhere. For Messages, the result and the following
  // Thanks share one user message, where the other two keep them apart. Responses bodies get store
  // false even if the client sent true. A streamed Chat Completions body gets include_usage true
  // even if the client sent false. A single stop string END becomes a list. The max_tokens of 100
  // comes from the Messages client alone, which is why the text feature needs overrides.
  const std::vector<Feature> features = {
      {"text",
       {R"({"model":"m","messages":[{"role":"user","content":"Hi"}]})", R"({"model":"m","input":"Hi"})",
        R"({"model":"m","max_tokens":100,"messages":[{"role":"user","content":"Hi"}]})"},
       {R"({"messages":[)" + user_hi_chat + R"(],"model":"up-model","stream":false})",
        R"({"input":[)" + user_hi_resp + R"(],"model":"up-model","store":false,"stream":false})",
        R"({"messages":[)" + user_hi_chat + R"(],"model":"up-model","stream":false})"},
       {{{ApiFormat::messages, ApiFormat::chat_completions},
         R"({"max_tokens":100,"messages":[)" + user_hi_chat + R"(],"model":"up-model","stream":false})"},
        {{ApiFormat::messages, ApiFormat::responses},
         R"({"input":[)" + user_hi_resp +
             R"(],"max_output_tokens":100,"model":"up-model","store":false,"stream":false})"}}},
      {"system prompt",
       {R"({"messages":[{"role":"system","content":"Be brief"},{"role":"user","content":"Hi"}]})",
        R"({"instructions":"Be brief","input":"Hi"})",
        R"({"system":"Be brief","messages":[{"role":"user","content":"Hi"}]})"},
       {R"({"messages":[{"content":[{"text":"Be brief","type":"text"}],"role":"system"},)" + user_hi_chat +
            R"(],"model":"up-model","stream":false})",
        R"({"input":[{"content":[{"text":"Be brief","type":"input_text"}],"role":"system"},)" + user_hi_resp +
            R"(],"model":"up-model","store":false,"stream":false})",
        R"({"messages":[)" + user_hi_chat +
            R"(],"model":"up-model","stream":false,"system":[{"text":"Be brief","type":"text"}]})"},
       {}},
      {"images",
       {R"({"messages":[{"role":"user","content":[{"type":"text","text":"Hi"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO"}}]}]})",
        R"({"input":[{"role":"user","content":[{"type":"input_text","text":"Hi"},{"type":"input_image","image_url":"data:image/png;base64,iVBO"}]}]})",
        R"({"messages":[{"role":"user","content":[{"type":"text","text":"Hi"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}}]}]})"},
       {R"({"messages":[{"content":[{"text":"Hi","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBO"},"type":"image_url"}],"role":"user"}],"model":"up-model","stream":false})",
        R"({"input":[{"content":[{"text":"Hi","type":"input_text"},{"image_url":"data:image/png;base64,iVBO","type":"input_image"}],"role":"user"}],"model":"up-model","store":false,"stream":false})",
        R"({"messages":[{"content":[{"text":"Hi","type":"text"},{"source":{"data":"iVBO","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"}],"model":"up-model","stream":false})"},
       {}},
      {"tool calls and results with text around them",
       {R"({"messages":[{"role":"user","content":"Hi"},
            {"role":"assistant","content":"Let me check.","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
            {"role":"tool","tool_call_id":"call_1","content":"Sunny"},{"role":"user","content":"Thanks"}],
           "tools":[{"type":"function","function":{"name":"get_weather","description":"Weather","parameters":{"type":"object"}}}]})",
        R"({"input":[{"role":"user","content":"Hi"},
            {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Let me check."}]},
            {"type":"function_call","call_id":"call_1","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},
            {"type":"function_call_output","call_id":"call_1","output":"Sunny"},{"role":"user","content":"Thanks"}],
           "tools":[{"type":"function","name":"get_weather","description":"Weather","parameters":{"type":"object"}}]})",
        R"({"messages":[{"role":"user","content":"Hi"},
            {"role":"assistant","content":[{"type":"text","text":"Let me check."},{"type":"tool_use","id":"call_1","name":"get_weather","input":{"city":"Paris"}}]},
            {"role":"user","content":[{"type":"tool_result","tool_use_id":"call_1","content":"Sunny"},{"type":"text","text":"Thanks"}]}],
           "tools":[{"name":"get_weather","description":"Weather","input_schema":{"type":"object"}}]})"},
       {R"({"messages":[)" + user_hi_chat +
            R"(,{"content":[{"text":"Let me check.","type":"text"}],"role":"assistant","tool_calls":[)" +
            weather_call_chat +
            R"(]},{"content":"Sunny","role":"tool","tool_call_id":"call_1"},{"content":[{"text":"Thanks","type":"text"}],"role":"user"}],
            "model":"up-model","stream":false,"tools":[{"function":{"description":"Weather","name":"get_weather","parameters":{"type":"object"}},"type":"function"}]})",
        R"({"input":[)" + user_hi_resp +
            R"(,{"content":[{"text":"Let me check.","type":"output_text"}],"role":"assistant"},
            {"arguments":"{\"city\":\"Paris\"}","call_id":"call_1","name":"get_weather","type":"function_call"},
            {"call_id":"call_1","output":[{"text":"Sunny","type":"input_text"}],"type":"function_call_output"},
            {"content":[{"text":"Thanks","type":"input_text"}],"role":"user"}],
            "model":"up-model","store":false,"stream":false,"tools":[{"description":"Weather","name":"get_weather","parameters":{"type":"object"},"type":"function"}]})",
        R"({"messages":[)" + user_hi_chat +
            R"(,{"content":[{"text":"Let me check.","type":"text"},{"id":"call_1","input":{"city":"Paris"},"name":"get_weather","type":"tool_use"}],"role":"assistant"},
            {"content":[{"content":[{"text":"Sunny","type":"text"}],"is_error":false,"tool_use_id":"call_1","type":"tool_result"},{"text":"Thanks","type":"text"}],"role":"user"}],
            "model":"up-model","stream":false,"tools":[{"description":"Weather","input_schema":{"type":"object"},"name":"get_weather"}]})"},
       // A Responses client sends the text and the call as two items, so a chat
       // upstream gets them as two assistant messages.
       {{{ApiFormat::responses, ApiFormat::chat_completions},
         R"({"messages":[)" + user_hi_chat +
             R"(,{"content":[{"text":"Let me check.","type":"text"}],"role":"assistant"},{"content":null,"role":"assistant","tool_calls":[)" +
             weather_call_chat +
             R"(]},{"content":"Sunny","role":"tool","tool_call_id":"call_1"},{"content":[{"text":"Thanks","type":"text"}],"role":"user"}],
            "model":"up-model","stream":false,"tools":[{"function":{"description":"Weather","name":"get_weather","parameters":{"type":"object"}},"type":"function"}]})"}}},
      {"stop sequences",
       {R"({"messages":[{"role":"user","content":"Hi"}],"stop":"END"})", R"({"input":"Hi","stop":"END"})",
        R"({"messages":[{"role":"user","content":"Hi"}],"stop_sequences":["END"]})"},
       {R"({"messages":[)" + user_hi_chat + R"(],"model":"up-model","stop":["END"],"stream":false})",
        unsupported("stop sequences on a Responses upstream"),
        R"({"messages":[)" + user_hi_chat + R"(],"model":"up-model","stop_sequences":["END"],"stream":false})"},
       {}},
      {"structured output",
       {R"({"messages":[{"role":"user","content":"Hi"}],"response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object"}}}})",
        R"({"input":"Hi","text":{"format":{"type":"json_schema","name":"r","schema":{"type":"object"}}}})",
        R"({"messages":[{"role":"user","content":"Hi"}],"response_format":{"type":"json_schema","json_schema":{"name":"r","schema":{"type":"object"}}}})"},
       {R"({"messages":[)" + user_hi_chat +
            R"(],"model":"up-model","response_format":{"json_schema":{"name":"r","schema":{"type":"object"}},"type":"json_schema"},"stream":false})",
        R"({"input":[)" + user_hi_resp +
            R"(],"model":"up-model","store":false,"stream":false,"text":{"format":{"name":"r","schema":{"type":"object"},"type":"json_schema"}}})",
        unsupported("structured output constraints on a Messages upstream")},
       // The chat shape sent by a Messages client is nested once more: the
       // mapping takes the Responses shape as its source.
       {{{ApiFormat::messages, ApiFormat::chat_completions},
         R"({"messages":[)" + user_hi_chat +
             R"(],"model":"up-model","response_format":{"json_schema":{"json_schema":{"name":"r","schema":{"type":"object"}}},"type":"json_schema"},"stream":false})"}}},
      {"plain text format is dropped",
       {R"({"messages":[{"role":"user","content":"Hi"}],"response_format":{"type":"text"}})",
        R"({"input":"Hi","text":{"format":{"type":"text"}}})",
        R"({"messages":[{"role":"user","content":"Hi"}],"response_format":{"type":"text"}})"},
       {R"({"messages":[)" + user_hi_chat + R"(],"model":"up-model","stream":false})",
        R"({"input":[)" + user_hi_resp + R"(],"model":"up-model","store":false,"stream":false})",
        R"({"messages":[)" + user_hi_chat + R"(],"model":"up-model","stream":false})"},
       {}},
      {"null output format is kept",
       {R"({"messages":[{"role":"user","content":"Hi"}],"response_format":null})",
        R"({"input":"Hi","text":{"format":null}})",
        R"({"messages":[{"role":"user","content":"Hi"}],"response_format":null})"},
       {R"({"messages":[)" + user_hi_chat + R"(],"model":"up-model","response_format":null,"stream":false})",
        R"({"input":[)" + user_hi_resp + R"(],"model":"up-model","store":false,"stream":false,"text":{"format":null}})",
        unsupported("structured output constraints on a Messages upstream")},
       {}},
      {"streaming",
       {R"({"messages":[{"role":"user","content":"Hi"}],"stream":true,"stream_options":{"include_usage":false}})",
        R"({"input":"Hi","stream":true,"store":true})",
        R"({"messages":[{"role":"user","content":"Hi"}],"stream":true})"},
       {R"({"messages":[)" + user_hi_chat +
            R"(],"model":"up-model","stream":true,"stream_options":{"include_usage":true}})",
        R"({"input":[)" + user_hi_resp + R"(],"model":"up-model","store":false,"stream":true})",
        R"({"messages":[)" + user_hi_chat + R"(],"model":"up-model","stream":true})"},
       {}},
  };

  for (const Feature& f : features) {
    for (ApiFormat client : kFormats) {
      const nlohmann::json body = j(f.client_bodies[slot(client)]);
      for (ApiFormat upstream : kFormats) {
        const std::string label = std::string(f.label) + ": " + name_of(client) + " -> " + name_of(upstream);
        if (client == upstream) {
          // The expectation for an unchanged format is the client's own body with the model set.
          // Assignment through operator[] replaces the model in the text feature and adds it where
          // the bodies have none, as in the system prompt feature.
          nlohmann::json expected = body;
          expected["model"] = "up-model";
          EXPECT_EQ(convert(body, client, upstream), compact_json(expected)) << label;
          continue;
        }
        const auto o = f.overrides.find({client, upstream});
        // Both branches are existing strings of the same type, so the reference binds to the table
        // entry without a copy.
        const std::string& expected = o != f.overrides.end() ? o->second : f.upstream_bodies[slot(upstream)];
        // Only the expected side is normalized; convert already yields compact text with sorted
        // keys.
        EXPECT_EQ(convert(body, client, upstream), normalized(expected)) << label;
      }
    }
  }
}

// Within one format the body skips the checks made for crossing formats: n of 3 and audio survive
// here, while RefusesWhatCannotCross shows that audio and an n of 2 are refused between formats.
TEST(ConvertRequest, SameFormatKeepsEverythingButModel) {
  const auto converted = convert_request(j(R"({"model":"client","metadata":{"k":"v"},"n":3,"audio":{}})"),
                                         ApiFormat::chat_completions, ApiFormat::chat_completions, "up-model");
  ASSERT_TRUE(converted.ok());
  EXPECT_EQ(compact_json(converted->body), R"({"audio":{},"metadata":{"k":"v"},"model":"up-model","n":3})");
  // No tool was renamed or rewritten, so the context has nothing to record.
  EXPECT_TRUE(converted->context.custom_tools.empty());
  EXPECT_TRUE(converted->context.namespaced_names.empty());
  // Members come out in ascending byte order, so a non-ASCII name sorts last.
  EXPECT_EQ(convert(j("{\"\xC3\xA9\":1,\"z\":{\"b\":1,\"B\":2},\"A\":3}"), ApiFormat::messages, ApiFormat::messages),
            "{\"A\":3,\"model\":\"up-model\",\"z\":{\"B\":2,\"b\":1},\"\xC3\xA9\":1}");
  // An absent model is added.
  EXPECT_EQ(convert(j(R"({"input":"x"})"), ApiFormat::responses, ApiFormat::responses),
            R"({"input":"x","model":"up-model"})");
}

// One body converted for one format pair, and the outcome.
struct PairCase {
  const char* label;
  ApiFormat client;
  ApiFormat upstream;
  const char* body;
  std::string expected;  // body or error text; in RefusesWhatCannotCross, empty means it converts
};

// Small bodies that each isolate one mapping. Members not under test are mostly absent, and the
// rows show what is then supplied: an empty messages or input list, stream false, the model, and
// store false for Responses.
TEST(ConvertRequest, MembersMappedOneByOne) {
  const auto chat = ApiFormat::chat_completions;
  const auto resp = ApiFormat::responses;
  const auto msg = ApiFormat::messages;
  // Null is treated differently from member to member. A null max_completion_tokens is skipped and
  // max_tokens is used, giving the string 7 unchanged, whereas a null stop_sequences hides the
  // stop member and no stop is sent. Limits and sampling values are copied with the type they
  // have, so a temperature of hot goes through. With both limits in a Responses body,
  // max_output_tokens of 2 beats max_tokens of 1. Empty instructions are dropped, but an empty
  // input still becomes a user message with empty text.
  const PairCase cases[] = {
      {"max_completion_tokens to messages", chat, msg, R"({"max_completion_tokens":500})",
       R"({"max_tokens":500,"messages":[],"model":"up-model","stream":false})"},
      {"no token limit is invented", chat, msg, R"({})", R"({"messages":[],"model":"up-model","stream":false})"},
      {"max_output_tokens wins", resp, chat, R"({"max_tokens":1,"max_output_tokens":2})",
       R"({"max_tokens":2,"messages":[],"model":"up-model","stream":false})"},
      {"null limit skipped", chat, resp, R"({"max_completion_tokens":null,"max_tokens":"7"})",
       R"({"input":[],"max_output_tokens":"7","model":"up-model","store":false,"stream":false})"},
      {"sampling copied whatever type, null skipped", msg, chat, R"({"temperature":"hot","top_p":null})",
       R"({"messages":[],"model":"up-model","stream":false,"temperature":"hot"})"},
      {"null stop_sequences hides stop", msg, chat, R"({"stop_sequences":null,"stop":"X"})",
       R"({"messages":[],"model":"up-model","stream":false})"},
      {"stop list copied", chat, msg, R"({"stop":["a","b"]})",
       R"({"messages":[],"model":"up-model","stop_sequences":["a","b"],"stream":false})"},
      {"non-boolean stream is false", chat, msg, R"({"stream":"yes"})",
       R"({"messages":[],"model":"up-model","stream":false})"},
      {"client store and metadata not carried", resp, msg,
       R"({"store":true,"metadata":{},"user":"u","reasoning_effort":"high"})",
       R"({"messages":[],"model":"up-model","stream":false})"},
      {"tool role becomes user tool result", chat, msg,
       R"({"messages":[{"role":"tool","tool_call_id":"T","content":"r"}]})",
       R"({"messages":[{"content":[{"content":[{"text":"r","type":"text"}],"is_error":false,"tool_use_id":"T","type":"tool_result"}],"role":"user"}],"model":"up-model","stream":false})"},
      {"reasoning items vanish", resp, chat,
       R"({"input":[{"type":"reasoning","summary":[]},{"role":"user","content":"x"}]})",
       R"({"messages":[{"content":[{"text":"x","type":"text"}],"role":"user"}],"model":"up-model","stream":false})"},
      {"instructions before text input", resp, msg, R"({"instructions":"S","input":"x"})",
       R"({"messages":[{"content":[{"text":"x","type":"text"}],"role":"user"}],"model":"up-model","stream":false,"system":[{"text":"S","type":"text"}]})"},
      {"empty instructions dropped, empty input kept", resp, chat, R"({"instructions":"","input":""})",
       R"({"messages":[{"content":[{"text":"","type":"text"}],"role":"user"}],"model":"up-model","stream":false})"},
      {"custom tool call history", resp, msg,
       R"({"input":[{"type":"custom_tool_call","call_id":"c","name":"patch","input":"*** Begin"}]})",
       R"({"messages":[{"content":[{"id":"c","input":{"input":"*** Begin"},"name":"patch","type":"tool_use"}],"role":"assistant"}],"model":"up-model","stream":false})"},
      {"messages system as blocks to chat", msg, chat,
       R"({"system":[{"type":"text","text":"A"},{"type":"text","text":"B"}]})",
       R"({"messages":[{"content":[{"text":"A","type":"text"},{"text":"B","type":"text"}],"role":"system"}],"model":"up-model","stream":false})"},
      {"null body converts to an empty conversation", chat, msg, "null",
       R"({"messages":[],"model":"up-model","stream":false})"},
  };
  // Compares without normalized, so these expected bodies must be written compactly and with
  // sorted keys.
  for (const PairCase& c : cases) EXPECT_EQ(convert(j(c.body), c.client, c.upstream), c.expected) << c.label;
}

// A Chat Completions upstream's body is written as text around the members
// still built as values (stop, tool choice, output format): every member in
// key order from each client, with and without a stream.
TEST(ConvertRequest, ChatUpstreamBodyKeepsKeyOrderAroundEveryMember) {
  // The first three bodies are written in the style of the three client formats, and the last is
  // nearly empty, so that the separators around absent members are covered as well. The second is
  // used again by index below and has to stay in that place.
  const char* bodies[] = {
      R"({"stream":true,"max_tokens":9,"temperature":0.5,"top_p":1,"stop":["x"],"tool_choice":"auto",
          "parallel_tool_calls":false,"response_format":{"type":"json_object"},
          "tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"}}}],
          "messages":[{"role":"user","content":"hi"}]})",
      R"({"stream":true,"max_output_tokens":9,"temperature":0.5,"top_p":1,"tool_choice":"required",
          "parallel_tool_calls":true,"text":{"format":{"type":"json_object"}},
          "tools":[{"type":"function","name":"f","parameters":{"type":"object"}}],"input":"hi"})",
      R"({"stream":false,"max_tokens":9,"temperature":0.5,"top_p":1,"stop_sequences":["x"],
          "tool_choice":{"type":"tool","name":"f"},"tools":[{"name":"f","input_schema":{"type":"object"}}],
          "messages":[{"role":"user","content":"hi"}]})",
      R"({"top_p":0.9,"messages":[]})",
  };
  for (const char* body : bodies) {
    // The bodies are also read as client formats they were not written for. A mismatch can leave
    // members unread, which varies the neighbours that end up side by side in the output.
    for (ApiFormat client : {ApiFormat::chat_completions, ApiFormat::responses, ApiFormat::messages}) {
      // Adds the client and body to failures reported inside expect_same_text, which would
      // otherwise point at the helper alone.
      SCOPED_TRACE(std::string(name_of(client)) + " " + body);
      expect_same_text(j(body), client, ApiFormat::chat_completions);
    }
  }
  // Besides the comparison of the two forms, one body is held against literal text, so that an
  // error common to both forms would be noticed.
  const auto cross = convert_request_text(j(bodies[1]), ApiFormat::responses, ApiFormat::chat_completions);
  ASSERT_TRUE(cross.ok()) << cross.error().message;
  // Shows the renames for a Responses client: max_output_tokens 9 becomes max_tokens, text.format
  // becomes response_format, and the flat tool is wrapped in function with an added empty
  // description. stream_options is inserted because stream is true. Members are in byte order from
  // max_tokens to top_p.
  EXPECT_EQ(
      cross->with_model("m"),
      R"({"max_tokens":9,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"m",)"
      R"("parallel_tool_calls":true,"response_format":{"type":"json_object"},"stream":true,)"
      R"("stream_options":{"include_usage":true},"temperature":0.5,"tool_choice":"required","tools":[{"function":)"
      R"({"description":"","name":"f","parameters":{"type":"object"}},"type":"function"}],"top_p":1})");
}

// Gathers bodies that must be refused, with near neighbours that must pass, so that a check cannot
// grow too broad unnoticed.
TEST(ConvertRequest, RefusesWhatCannotCross) {
  const auto chat = ApiFormat::chat_completions;
  const auto resp = ApiFormat::responses;
  const auto msg = ApiFormat::messages;
  // Expected for the integers 2 and 0. The rows for 1, null, -1, 2.0, 2.5 and the string 2
  // convert, so the check reacts neither to other JSON types nor to every integer other than 1.
  const std::string n_error = unsupported("multiple choices (n > 1)");
  // For some members presence is enough: a null function_call is refused. Others depend on the
  // value: background passes as false but not as true or an object, and an output_config whose
  // format is null converts. The row with both output_config and audio fixes which refusal comes
  // first. A body that is not an object is refused even when client and upstream share a format,
  // as the number row shows.
  const PairCase cases[] = {
      {"n 1", chat, msg, R"({"n":1})", ""},
      {"n null", chat, msg, R"({"n":null})", ""},
      {"n 2.5", chat, msg, R"({"n":2.5})", ""},
      {"n 2.0", chat, msg, R"({"n":2.0})", ""},
      {"n -1", chat, msg, R"({"n":-1})", ""},
      {"n 2", chat, msg, R"({"n":2})", n_error},
      {"n 0", chat, resp, R"({"n":0})", n_error},
      {"n text", chat, resp, R"({"n":"2"})", ""},
      {"background false", resp, chat, R"({"background":false})", ""},
      {"background true", resp, chat, R"({"background":true})", unsupported("background")},
      {"background object", resp, chat, R"({"background":{}})", unsupported("background")},
      {"audio", chat, msg, R"({"audio":{"voice":"x"}})", unsupported("audio")},
      {"prediction", chat, resp, R"({"prediction":{"type":"content"}})", unsupported("prediction")},
      {"output_config format first", msg, chat, R"({"output_config":{"format":{}},"audio":{}})",
       unsupported("Messages structured output constraints")},
      {"output_config null format", msg, chat, R"({"output_config":{"format":null}})", ""},
      {"previous_response_id", resp, chat, R"({"previous_response_id":"resp_1"})",
       unsupported("server-side conversation references; send the full input history")},
      {"conversation", resp, msg, R"({"conversation":"conv_1"})",
       unsupported("server-side conversation references; send the full input history")},
      {"item_reference", resp, chat, R"({"input":[{"type":"item_reference","id":"x"}]})",
       unsupported("item_reference")},
      {"message item without role", resp, chat, R"({"input":[{"type":"message","content":"x"}]})",
       unsupported("message")},
      {"item without type or role", resp, chat, R"({"input":[{"content":"x"}]})", unsupported("")},
      {"call without call_id", resp, chat, R"({"input":[{"type":"function_call","name":"f"}]})",
       "Missing call_id in protocol content"},
      {"call without name", resp, chat, R"({"input":[{"type":"function_call","call_id":"c"}]})",
       "Missing name in protocol content"},
      {"output without call_id", resp, chat, R"({"input":[{"type":"function_call_output","output":"x"}]})",
       "Missing call_id in protocol content"},
      {"message without role", chat, msg, R"({"messages":[{"content":"x"}]})", "Missing role in protocol content"},
      {"message not an object", chat, msg, R"({"messages":[5]})", "Missing role in protocol content"},
      {"tool without tool_call_id", chat, msg, R"({"messages":[{"role":"tool","content":"x"}]})",
       "Missing tool_call_id in protocol content"},
      {"non-function tool call", chat, msg,
       R"({"messages":[{"role":"assistant","tool_calls":[{"type":"custom","id":"c"}]}]})",
       unsupported("non-function tool calls")},
      {"tool call without id", chat, msg,
       R"({"messages":[{"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f"}}]}]})",
       "Missing id in protocol content"},
      {"tool call without name", chat, msg,
       R"({"messages":[{"role":"assistant","tool_calls":[{"type":"function","id":"c"}]}]})",
       "Missing name in protocol content"},
      {"legacy function_call null", chat, msg, R"({"messages":[{"role":"assistant","function_call":null}]})",
       unsupported("legacy function_call; use tool_calls")},
      {"unknown role", chat, msg, R"({"messages":[{"role":"function","content":"x"}]})", "Unsupported role: function"},
      {"bad content shape", msg, chat, R"({"messages":[{"role":"user","content":{"a":1}}]})",
       "Message content must be text or an array"},
      {"tool_use in a chat client", chat, msg,
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"a","name":"b"}]}]})",
       unsupported("tool_use")},
      {"json_schema member not an object", chat, resp,
       R"({"response_format":{"type":"json_schema","json_schema":"x"}})",
       "Output format json_schema must be an object"},
      {"array body", chat, msg, "[]", "Request body must be a JSON object"},
      {"number body", resp, resp, "5", "Request body must be a JSON object"},
      {"string body", msg, chat, R"("hello")", "Request body must be a JSON object"},
  };
  for (const PairCase& c : cases) {
    // Runs before the checks on the message, so each row is also tested in the text form,
    // including rows that convert.
    expect_same_text(j(c.body), c.client, c.upstream);
    // Calls the converter directly, since this test needs to tell success from failure, which
    // convert folds into a string.
    const auto converted = convert_request(j(c.body), c.client, c.upstream, "up-model");
    if (c.expected.empty()) {
      EXPECT_TRUE(converted.ok()) << c.label << ": " << converted.error().message;
    } else {
      // Ends the whole test, later rows included, because there is no error to read from a
      // success.
      ASSERT_FALSE(converted.ok()) << c.label;
      EXPECT_EQ(converted.error().message, c.expected) << c.label;
    }
  }
}

TEST(ConvertRequest, ResponsesNamespacesAndCustomToolsFillTheContext) {
  // Two tool forms of a Responses client: a custom tool and a function inside a namespace. The
  // converted body refers to them as functions, and the context records which name was custom and
  // which was namespaced.
  const nlohmann::json body = j(R"({
    "input":"fix it",
    "tools":[{"type":"custom","name":"apply_patch"},
             {"type":"namespace","name":"mcp","tools":[{"type":"function","name":"search","parameters":{"type":"object"}}]}],
    "tool_choice":{"type":"custom","name":"apply_patch"}})");
  const auto converted = convert_request(body, ApiFormat::responses, ApiFormat::chat_completions, "up-model");
  ASSERT_TRUE(converted.ok()) << converted.error().message;
  EXPECT_EQ(converted->context.custom_tools.count("apply_patch"), 1u);
  // Exactly one entry, so the custom tool must not be listed here, and checked before begin() is
  // dereferenced.
  ASSERT_EQ(converted->context.namespaced_names.size(), 1u);
  // The key is the name sent upstream, and the value holds the namespace and name the client used.
  // The bound names refer into converted and last as long as it does.
  const auto& [upstream_name, original] = *converted->context.namespaced_names.begin();
  // The outer parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(original, (NamespacedName{"mcp", "search"}));
  // Compares with the key from the context and not with a literal, which ties body and context
  // together without fixing how the name is formed. Index 1 shows that the namespaced tool keeps
  // its place after the custom one.
  EXPECT_EQ(converted->body["tools"][1]["function"]["name"], upstream_name);
  // The custom choice turns into a function choice but keeps the tool's name.
  EXPECT_EQ(converted->body["tool_choice"], j(R"({"type":"function","function":{"name":"apply_patch"}})"));
}

TEST(ConvertRequest, ClaudeCodeStyleRequest) {
  // What a coding agent sends: cached system blocks, tool_use and tool_result
  // with text around them, an image, thinking to drop, and agent metadata.
  const nlohmann::json body = j(R"({
    "model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,"temperature":1,
    "metadata":{"user_id":"user_abc"},
    "system":[{"type":"text","text":"You are a coding agent.","cache_control":{"type":"ephemeral"}},
              {"type":"text","text":"Working directory: /src/app"}],
    "tools":[{"name":"Read","description":"Read a file","input_schema":{"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"]}},
             {"name":"Bash","description":"Run a command","input_schema":{"type":"object","properties":{"command":{"type":"string"}}}}],
    "tool_choice":{"type":"auto"},
    "messages":[
      {"role":"user","content":[{"type":"text","text":"Why does the build fail?"},
                                {"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0K"}}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"look at logs","signature":"sig"},
                                     {"type":"text","text":"Reading the log."},
                                     {"type":"tool_use","id":"toolu_01","name":"Read","input":{"file_path":"/src/app/build.log"}},
                                     {"type":"tool_use","id":"toolu_02","name":"Bash","input":{"command":"make"}}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01","content":[{"type":"text","text":"error: missing ;"}]},
                                {"type":"tool_result","tool_use_id":"toolu_02","content":"exit 2","is_error":true},
                                {"type":"text","text":"Please fix it."}]}]})");

  // Includes Messages to Messages, which the literal comparisons below leave out.
  for (ApiFormat upstream : kFormats) expect_same_text(body, ApiFormat::messages, upstream);
  const auto chat = convert_request(body, ApiFormat::messages, ApiFormat::chat_completions, "gpt-5");
  ASSERT_TRUE(chat.ok()) << chat.error().message;
  // The user turn with results becomes three messages: two tool messages in call order, then the
  // user's text. The tool messages carry no is_error member, so the failed result is marked in its
  // text as Tool error: exit 2. Both calls stay on one assistant message, and their input objects
  // become argument strings. stream_options is added since the request streams.
  EXPECT_EQ(compact_json(chat->body), normalized(R"({
    "max_tokens":32000,"model":"gpt-5","stream":true,"stream_options":{"include_usage":true},"temperature":1,
    "tool_choice":"auto",
    "tools":[{"type":"function","function":{"name":"Read","description":"Read a file","parameters":{"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"]}}},
             {"type":"function","function":{"name":"Bash","description":"Run a command","parameters":{"type":"object","properties":{"command":{"type":"string"}}}}}],
    "messages":[
      {"role":"system","content":[{"type":"text","text":"You are a coding agent."},{"type":"text","text":"Working directory: /src/app"}]},
      {"role":"user","content":[{"type":"text","text":"Why does the build fail?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,iVBORw0K"}}]},
      {"role":"assistant","content":[{"type":"text","text":"Reading the log."}],
       "tool_calls":[{"id":"toolu_01","type":"function","function":{"name":"Read","arguments":"{\"file_path\":\"/src/app/build.log\"}"}},
                     {"id":"toolu_02","type":"function","function":{"name":"Bash","arguments":"{\"command\":\"make\"}"}}]},
      {"role":"tool","tool_call_id":"toolu_01","content":"error: missing ;"},
      {"role":"tool","tool_call_id":"toolu_02","content":"Tool error: exit 2"},
      {"role":"user","content":[{"type":"text","text":"Please fix it."}]}]})"));

  const auto responses = convert_request(body, ApiFormat::messages, ApiFormat::responses, "gpt-5");
  ASSERT_TRUE(responses.ok()) << responses.error().message;
  // Responses holds calls and results as items of the input list, so the assistant turn becomes a
  // message and two function_call items. The successful output is a part list, while the failed
  // one becomes a plain string with the Tool error prefix.
  EXPECT_EQ(compact_json(responses->body), normalized(R"({
    "max_output_tokens":32000,"model":"gpt-5","store":false,"stream":true,"temperature":1,
    "tool_choice":"auto",
    "tools":[{"type":"function","name":"Read","description":"Read a file","parameters":{"type":"object","properties":{"file_path":{"type":"string"}},"required":["file_path"]}},
             {"type":"function","name":"Bash","description":"Run a command","parameters":{"type":"object","properties":{"command":{"type":"string"}}}}],
    "input":[
      {"role":"system","content":[{"type":"input_text","text":"You are a coding agent."},{"type":"input_text","text":"Working directory: /src/app"}]},
      {"role":"user","content":[{"type":"input_text","text":"Why does the build fail?"},{"type":"input_image","image_url":"data:image/png;base64,iVBORw0K"}]},
      {"role":"assistant","content":[{"type":"output_text","text":"Reading the log."}]},
      {"type":"function_call","call_id":"toolu_01","name":"Read","arguments":"{\"file_path\":\"/src/app/build.log\"}"},
      {"type":"function_call","call_id":"toolu_02","name":"Bash","arguments":"{\"command\":\"make\"}"},
      {"type":"function_call_output","call_id":"toolu_01","output":[{"type":"input_text","text":"error: missing ;"}]},
      {"type":"function_call_output","call_id":"toolu_02","output":"Tool error: exit 2"},
      {"role":"user","content":[{"type":"input_text","text":"Please fix it."}]}]})"));
}

// Bodies as deep as the gateway's reader admits: nested tool input, tool
// results inside tool results, and an unknown member nested all the way down.
TEST(ConvertRequest, BodiesAtTheNestingLimitConvertOrFail) {
  // Gives arrays nested depth levels deep as text: 2 yields [[]]. Text is needed so that the
  // reader's own limit is part of the test.
  const auto nested_arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Object, "messages" array, message, "content" array, part: 5 levels before "input".
  const std::string deep_input =
      R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":)" +
      nested_arrays(kMaxJsonNesting - 5) + "}]}]}";
  // The object, the messages array and the message take three levels, and each nested result then
  // takes two, an array and an object.
  std::string deep_results = R"({"messages":[{"role":"user","content":)";
  // With the limit of 128 this is (128 - 3) / 2 = 62, and 3 + 62 * 2 = 127 levels. Integer
  // division leaves one level unused rather than going one over.
  const std::size_t result_levels = (kMaxJsonNesting - 3) / 2;
  for (std::size_t i = 0; i < result_levels; ++i)
    deep_results += R"([{"type":"tool_result","tool_use_id":"t","content":)";
  deep_results += R"("x")";
  for (std::size_t i = 0; i < result_levels; ++i) deep_results += "}]";
  deep_results += "}]}";
  // The body object counts as one level, so the arrays fill the other 127 and reach the limit
  // exactly.
  const std::string deep_metadata = R"({"metadata":)" + nested_arrays(kMaxJsonNesting - 1) + "}";

  for (const std::string& text : {deep_input, deep_results, deep_metadata}) {
    // Uses parse_json_document and not j, so a body over the limit would stop the test here.
    const auto body = parse_json_document(text);
    ASSERT_TRUE(body.ok()) << body.error().message;
    for (ApiFormat client : kFormats) {
      for (ApiFormat upstream : kFormats) {
        // No outcome is prescribed, because many of these pairs read a body written for another
        // format. What matters is that the conversion returns at this depth.
        const auto converted = convert_request(*body, client, upstream, "up-model");
        if (converted.ok()) {
          EXPECT_FALSE(compact_json(converted->body).empty());
        }
      }
    }
  }
  // The Messages client's tool input reaches a chat upstream as arguments text.
  const auto chat =
      convert_request(*parse_json_document(deep_input), ApiFormat::messages, ApiFormat::chat_completions, "up-model");
  // The parsed source was a temporary and is gone by now; the converted body owns its data and can
  // still be read.
  ASSERT_TRUE(chat.ok()) << chat.error().message;
  // 123 nested arrays appear as one string, so the converted body itself is shallow where the
  // input was deep.
  EXPECT_EQ(chat->body.at("messages").at(0).at("tool_calls").at(0).at("function").at("arguments"),
            nested_arrays(kMaxJsonNesting - 5));
  // Tool results nested in tool results cannot be written as chat tool messages.
  const auto nested =
      convert_request(*parse_json_document(deep_results), ApiFormat::messages, ApiFormat::chat_completions, "up-model");
  ASSERT_FALSE(nested.ok());
  // The refusal concerns shape and not depth: a result inside a result is not text, which is what
  // a Chat Completions tool message needs here.
  EXPECT_EQ(nested.error().message, unsupported("non-text tool results for this upstream"));
  // One level more is refused by the reader before any conversion.
  EXPECT_FALSE(parse_json_document(R"({"metadata":)" + nested_arrays(kMaxJsonNesting) + "}").ok());
}

// Two behaviours stand side by side. A messages, tools or tool_calls member that is not a list is
// treated as absent, and so are non-string instructions, a numeric input and a text member that is
// not an object. Malformed content, system, role, tool_choice and input items are refused.
TEST(ConvertRequest, MembersOfTheWrongTypeAreIgnoredOrRefused) {
  const auto chat = ApiFormat::chat_completions;
  const auto resp = ApiFormat::responses;
  const auto msg = ApiFormat::messages;
  // A member of the wrong type can give the same message as a missing one: role 1 reports Missing
  // role, and a string as input item gets the refusal of an item without type or role.
  const PairCase cases[] = {
      {"messages not a list", chat, msg, R"({"messages":"hi"})",
       R"({"messages":[],"model":"up-model","stream":false})"},
      {"tools not a list", msg, chat, R"({"tools":5,"messages":[]})",
       R"({"messages":[],"model":"up-model","stream":false})"},
      {"tool_calls not a list", chat, msg, R"({"messages":[{"role":"assistant","content":"a","tool_calls":{}}]})",
       R"({"messages":[{"content":[{"text":"a","type":"text"}],"role":"assistant"}],"model":"up-model","stream":false})"},
      {"input a number", resp, chat, R"({"input":5})", R"({"messages":[],"model":"up-model","stream":false})"},
      {"instructions not text", resp, msg, R"({"instructions":["x"],"input":"y"})",
       R"({"messages":[{"content":[{"text":"y","type":"text"}],"role":"user"}],"model":"up-model","stream":false})"},
      {"text member not an object", resp, chat, R"({"text":"plain"})",
       R"({"messages":[],"model":"up-model","stream":false})"},
      {"role a number", chat, msg, R"({"messages":[{"role":1,"content":"x"}]})", "Missing role in protocol content"},
      {"system a number", msg, chat, R"({"system":5})", "Message content must be text or an array"},
      {"tool choice an array", chat, msg, R"({"tool_choice":[]})", unsupported("this tool_choice")},
      {"input item a string", resp, chat, R"({"input":["x"]})", unsupported("")},
      {"tool result content an object", msg, chat,
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":{"a":1}}]}]})",
       "Message content must be text or an array"},
  };
  for (const PairCase& c : cases) EXPECT_EQ(convert(j(c.body), c.client, c.upstream), c.expected) << c.label;
}

TEST(ConvertRequest, InvalidUtf8NeverThrowsWhenWritten) {
  // Values built in code (not parsed) may hold invalid UTF-8; writing them out
  // replaces the bad bytes.
  nlohmann::json body = {{"messages", {{{"role", "user"}, {"content", std::string("caf\xC3")}}}}};
  // The lone byte 0xC3 starts a two-byte UTF-8 sequence that is not continued. A strict nlohmann
  // dump throws on such text, so both conversion and writing have to get past it.
  const auto converted = convert_request(body, ApiFormat::chat_completions, ApiFormat::messages, "m");
  ASSERT_TRUE(converted.ok());
  // The bad byte comes out as EF BF BD, the UTF-8 form of the replacement character, and the valid
  // letters before it stay.
  EXPECT_NE(compact_json(converted->body).find("caf\xEF\xBF\xBD"), std::string::npos);
}

// A Messages body whose tool schema nests so that the body reaches `depth`
// levels: the body, "tools" and the tool hold the schema's own levels.
std::string body_nested_to(std::size_t depth) {
  // For depth 128 the loops run 124 times, the inner {} adds one level, and the body, the tools
  // array and the tool add three: 124 + 1 + 3 = 128. For a depth of 4 or less no wrapper is added
  // and the body has four levels.
  std::string schema;
  // Adding to i rather than subtracting from depth keeps the condition right for a depth under 4,
  // where depth - 4 would wrap around.
  for (std::size_t i = 0; i + 4 < depth; ++i) schema += R"({"a":)";
  schema += "{}";
  for (std::size_t i = 0; i + 4 < depth; ++i) schema += '}';
  return R"({"model":"c","max_tokens":8,"messages":[{"role":"user","content":"x"}],"tools":[{"name":"d","input_schema":)" +
         schema + "}]}";
}

// refused covers a body rejected by the reader as well as one rejected by the converter.
enum class Outcome { text, refused };

// The input is kept as raw text and read by parse_json_document, so white space, key order,
// repeated keys and number spelling are part of the case.
struct BodyBytes {
  const char* label;
  std::string body;
  Outcome outcome;
  std::string expected;  // the text sent upstream, or the refusal's message
};

// Bodies as they arrive, read and converted as the gateway does for a Chat
// Completions upstream, against the bytes this conversion has always sent.
TEST(ConvertRequestText, SendsTheSameBytesForBodiesOfEveryShape) {
  // The deepest schema written back as it came.
  std::string nested_schema;
  // 124 wrappers plus the innermost {} are the 125 schema levels that body_nested_to produces for
  // a limit of 128. The number is written out, so a change of kMaxJsonNesting means changing it
  // here and in the expected refusal message below.
  for (int i = 0; i < 124; ++i) nested_schema += R"({"a":)";
  nested_schema += "{}" + std::string(124, '}');
  const BodyBytes cases[] = {
      {"tools with nested schemas",
       "{\"model\":\"c\",\"max_tokens\":64,\"messages\":[{\"role\":\"user\",\"content\":\"hi\"}],\"tools\":[{\"name\":"
       "\"find\",\"description\":\"Finds "
       "files.\",\"input_schema\":{\"type\":\"object\",\"properties\":{\"paths\":{\"type\":\"array\",\"items\":{"
       "\"type\":\"object\",\"properties\":{\"glob\":{\"anyOf\":[{\"type\":\"string\"},{\"type\":\"null\"}]},\"depth\":"
       "{\"type\":\"integer\",\"minimum\":0}},\"required\":[\"glob\"]}},\"mode\":{\"enum\":[\"fast\",\"full\"]}},"
       "\"required\":[\"paths\"],\"additionalProperties\":false,\"$schema\":\"http://json-schema.org/draft-07/"
       "schema#\"}},{\"name\":\"noop\",\"input_schema\":{\"type\":\"object\"}}]}",
       Outcome::text,
       "{\"max_tokens\":64,\"messages\":[{\"content\":[{\"text\":\"hi\",\"type\":\"text\"}],\"role\":\"user\"}],"
       "\"model\":\"up/model\",\"stream\":false,\"tools\":[{\"function\":{\"description\":\"Finds "
       "files.\",\"name\":\"find\",\"parameters\":{\"$schema\":\"http://json-schema.org/draft-07/"
       "schema#\",\"additionalProperties\":false,\"properties\":{\"mode\":{\"enum\":[\"fast\",\"full\"]},\"paths\":{"
       "\"items\":{\"properties\":{\"depth\":{\"minimum\":0,\"type\":\"integer\"},\"glob\":{\"anyOf\":[{\"type\":"
       "\"string\"},{\"type\":\"null\"}]}},\"required\":[\"glob\"],\"type\":\"object\"},\"type\":\"array\"}},"
       "\"required\":[\"paths\"],\"type\":\"object\"}},\"type\":\"function\"},{\"function\":{\"description\":\"\","
       "\"name\":\"noop\",\"parameters\":{\"type\":\"object\"}},\"type\":\"function\"}]}"},
      {"escapes in texts, keys and arguments",
       "{\"model\":\"c\",\"max_tokens\":8,\"system\":\"line\\none\\ttab \\\"q\\\" back\\\\slash \\/ \\b\\f\\r "
       "\\u0001\\u001f\\u007f\",\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":"
       "\"a\\u0000b\"}]},{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"tu_\\\"1\\\"\",\"name\":"
       "\"sh\",\"input\":{\"cmd\":\"echo "
       "\\\"hi\\\"\\n\",\"k\\u0065y\":\"v\",\"\\u00e9\":1}}]},{\"role\":\"user\",\"content\":[{\"type\":\"tool_"
       "result\",\"tool_use_id\":\"tu_\\\"1\\\"\",\"content\":\"out\\r\\n\\\"done\\\"\"}]}],\"tools\":[{\"name\":"
       "\"sh\",\"description\":\"Runs "
       "\\\"sh\\\".\\n\",\"input_schema\":{\"type\":\"object\",\"properties\":{\"cmd\":{\"type\":\"string\","
       "\"description\":\"a \\\\ b\"}}}}]}",
       Outcome::text,
       "{\"max_tokens\":8,\"messages\":[{\"content\":[{\"text\":\"line\\none\\ttab \\\"q\\\" back\\\\slash / \\b\\f\\r "
       "\\u0001\\u001f\x7F\",\"type\":\"text\"}],\"role\":\"system\"},{\"content\":[{\"text\":\"a\\u0000b\",\"type\":"
       "\"text\"}],\"role\":\"user\"},{\"content\":null,\"role\":\"assistant\",\"tool_calls\":[{\"function\":{"
       "\"arguments\":\"{\\\"cmd\\\":\\\"echo "
       "\\\\\\\"hi\\\\\\\"\\\\n\\\",\\\"key\\\":\\\"v\\\",\\\"\xC3\xA9\\\":1}\",\"name\":\"sh\"},\"id\":\"tu_"
       "\\\"1\\\"\",\"type\":\"function\"}]},{\"content\":\"out\\r\\n\\\"done\\\"\",\"role\":\"tool\",\"tool_call_id\":"
       "\"tu_\\\"1\\\"\"}],\"model\":\"up/model\",\"stream\":false,\"tools\":[{\"function\":{\"description\":\"Runs "
       "\\\"sh\\\".\\n\",\"name\":\"sh\",\"parameters\":{\"properties\":{\"cmd\":{\"description\":\"a \\\\ "
       "b\",\"type\":\"string\"}},\"type\":\"object\"}},\"type\":\"function\"}]}"},
      {"non-ASCII text",
       "{\"model\":\"c\",\"max_tokens\":8,\"messages\":[{\"role\":\"user\",\"content\":\"h\xC3\xA9llo "
       "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 \\u00e9 \\ud83d\\ude00 "
       "\\u2028\"}],\"tools\":[{\"name\":\"t\",\"description\":\"\xC3\xBC\\u00fc\",\"input_schema\":{\"properties\":{"
       "\"\xC3\xA9\":{\"description\":\"\xE2\x82\xAC\"}}}}]}",
       Outcome::text,
       "{\"max_tokens\":8,\"messages\":[{\"content\":[{\"text\":\"h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC "
       "\xF0\x9F\x98\x80 \xC3\xA9 \xF0\x9F\x98\x80 "
       "\xE2\x80\xA8\",\"type\":\"text\"}],\"role\":\"user\"}],\"model\":\"up/"
       "model\",\"stream\":false,\"tools\":[{\"function\":{\"description\":\"\xC3\xBC\xC3\xBC\",\"name\":\"t\","
       "\"parameters\":{\"properties\":{\"\xC3\xA9\":{\"description\":\"\xE2\x82\xAC\"}}}},\"type\":\"function\"}]}"},
      {"numbers of every kind",
       "{\"model\":\"c\",\"max_tokens\":1e3,\"temperature\":1.0,\"top_p\":0.95,\"stop_sequences\":[\"x\"],\"messages\":"
       "[{\"role\":\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"t1\",\"name\":\"n\",\"input\":{\"a\":-0,"
       "\"b\":1.0,\"c\":1e2,\"d\":0.1,\"e\":18446744073709551616,\"f\":-9223372036854775809,\"g\":1E-7,\"h\":1.5e300,"
       "\"i\":-0.0,\"j\":5e-324,\"k\":123456789012345678}}]}],\"tools\":[{\"name\":\"n\",\"input_schema\":{\"type\":"
       "\"number\",\"minimum\":-0,\"maximum\":1.0,\"multipleOf\":0.001,\"default\":2.5e-5}}]}",
       Outcome::text,
       "{\"max_tokens\":1000.0,\"messages\":[{\"content\":null,\"role\":\"assistant\",\"tool_calls\":[{\"function\":{"
       "\"arguments\":\"{\\\"a\\\":0,\\\"b\\\":1.0,\\\"c\\\":100.0,\\\"d\\\":0.1,\\\"e\\\":1.8446744073709552e+19,"
       "\\\"f\\\":-9.223372036854776e+18,\\\"g\\\":1e-07,\\\"h\\\":1.5e+300,\\\"i\\\":-0.0,\\\"j\\\":5e-324,\\\"k\\\":"
       "123456789012345678}\",\"name\":\"n\"},\"id\":\"t1\",\"type\":\"function\"}]}],\"model\":\"up/"
       "model\",\"stop\":[\"x\"],\"stream\":false,\"temperature\":1.0,\"tools\":[{\"function\":{\"description\":\"\","
       "\"name\":\"n\",\"parameters\":{\"default\":2.5e-05,\"maximum\":1.0,\"minimum\":0,\"multipleOf\":0.001,\"type\":"
       "\"number\"}},\"type\":\"function\"}],\"top_p\":0.95}"},
      {"a float past the double range",
       "{\"model\":\"c\",\"max_tokens\":8,\"messages\":[{\"role\":\"user\",\"content\":\"x\"}],\"tools\":[{\"name\":"
       "\"n\",\"input_schema\":{\"maximum\":1e400}}]}",
       Outcome::refused, "[json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"empty objects and arrays",
       "{\"model\":\"c\",\"max_tokens\":8,\"system\":[],\"messages\":[{\"role\":\"user\",\"content\":[]},{\"role\":"
       "\"assistant\",\"content\":[{\"type\":\"tool_use\",\"id\":\"t\",\"name\":\"e\",\"input\":{}}]},{\"role\":"
       "\"user\",\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":\"t\",\"content\":[]}]},{\"role\":\"user\","
       "\"content\":\"\"}],\"tools\":[{\"name\":\"e\",\"description\":\"\",\"input_schema\":{}},{\"name\":\"f\","
       "\"input_schema\":{\"type\":\"object\",\"properties\":{},\"required\":[],\"items\":[{}, [], "
       "{\"a\":[]}]}}],\"metadata\":{}}",
       Outcome::text,
       "{\"max_tokens\":8,\"messages\":[{\"content\":null,\"role\":\"assistant\",\"tool_calls\":[{\"function\":{"
       "\"arguments\":\"{}\",\"name\":\"e\"},\"id\":\"t\",\"type\":\"function\"}]},{\"content\":\"\",\"role\":\"tool\","
       "\"tool_call_id\":\"t\"},{\"content\":[{\"text\":\"\",\"type\":\"text\"}],\"role\":\"user\"}],\"model\":\"up/"
       "model\",\"stream\":false,\"tools\":[{\"function\":{\"description\":\"\",\"name\":\"e\",\"parameters\":{}},"
       "\"type\":\"function\"},{\"function\":{\"description\":\"\",\"name\":\"f\",\"parameters\":{\"items\":[{},[],{"
       "\"a\":[]}],\"properties\":{},\"required\":[],\"type\":\"object\"}},\"type\":\"function\"}]}"},
      {"repeated keys",
       "{\"model\":\"a\",\"max_tokens\":5,\"messages\":[{\"role\":\"assistant\",\"role\":\"user\",\"content\":"
       "\"first\",\"content\":\"second\"}],\"max_tokens\":7,\"tools\":[{\"name\":\"old\",\"name\":\"d\",\"input_"
       "schema\":{\"type\":\"string\",\"type\":\"object\",\"properties\":{\"x\":1,\"x\":{\"y\":2}}},\"description\":"
       "\"one\",\"description\":\"two\"}],\"stream\":false,\"stream\":true}",
       Outcome::text,
       "{\"max_tokens\":7,\"messages\":[{\"content\":[{\"text\":\"second\",\"type\":\"text\"}],\"role\":\"user\"}],"
       "\"model\":\"up/"
       "model\",\"stream\":true,\"stream_options\":{\"include_usage\":true},\"tools\":[{\"function\":{\"description\":"
       "\"two\",\"name\":\"d\",\"parameters\":{\"properties\":{\"x\":{\"y\":2}},\"type\":\"object\"}},\"type\":"
       "\"function\"}]}"},
      {"white space everywhere",
       " \r\n\t{ \"model\" : \"c\" , \"max_tokens\" : 9 , \"messages\" : [ { \"role\" : \"user\" , \"content\" : [ { "
       "\"type\" : \"text\" , \"text\" : \" spaced \" } ] } ] , \"tools\" : [ { \"name\" : \"t\" , \"input_schema\" : "
       "{ \"b\" : [ 1 , 2 ] , \"a\" : { } } } ] } \n",
       Outcome::text,
       "{\"max_tokens\":9,\"messages\":[{\"content\":[{\"text\":\" spaced "
       "\",\"type\":\"text\"}],\"role\":\"user\"}],\"model\":\"up/"
       "model\",\"stream\":false,\"tools\":[{\"function\":{\"description\":\"\",\"name\":\"t\",\"parameters\":{\"a\":{}"
       ",\"b\":[1,2]}},\"type\":\"function\"}]}"},
      {"nesting at the limit", body_nested_to(kMaxJsonNesting), Outcome::text,
       R"({"max_tokens":8,"messages":[{"content":[{"text":"x","type":"text"}],"role":"user"}],"model":"up/model",)"
       R"("stream":false,"tools":[{"function":{"description":"","name":"d","parameters":)" +
           nested_schema + R"(},"type":"function"}]})"},
      {"nesting past the limit", body_nested_to(kMaxJsonNesting + 1), Outcome::refused,
       "JSON nesting is deeper than 128 levels"},
  };
  // In the rows above, a repeated key takes its last value, so max_tokens 5 then 7 sends 7, and
  // stream false then true streams. An empty system list and a user message with an empty part
  // list leave no message behind, while an empty content string still makes a message with empty
  // text.
  for (const BodyBytes& c : cases) {
    // Reading can already refuse a body: 1e400 exceeds the range of a double, and the parser's own
    // message is the one expected.
    const Result<Json> body = parse_json_document(c.body);
    // Both strings start empty and one is filled, so a row can also state that the other outcome
    // did not occur.
    std::string sent;
    std::string refusal;
    if (!body.ok()) {
      refusal = body.error().message;
    } else if (auto text = convert_request_text(*body, ApiFormat::messages, ApiFormat::chat_completions); text.ok()) {
      // The slash in this model name is written as it is, without an escape, as the expected texts
      // show.
      sent = text->with_model("up/model");
    } else {
      // text was declared in the condition above and is still in scope in this branch, which reads
      // the error from it.
      refusal = text.error().message;
    }
    if (c.outcome == Outcome::text) {
      // Checking the refusal first puts its message in the output when a body that should convert
      // does not.
      EXPECT_EQ(refusal, "") << c.label;
      EXPECT_EQ(sent, c.expected) << c.label;
    } else {
      EXPECT_EQ(sent, "") << c.label;
      EXPECT_EQ(refusal, c.expected) << c.label;
    }
  }
}

}  // namespace
}  // namespace velmora::translation
