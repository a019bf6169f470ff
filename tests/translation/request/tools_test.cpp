/*
 * Tests three steps that prepare tools for an upstream API: flattening namespaces into plain tools
 * with derived names, converting tool definitions between formats, and converting the tool choice.
 * They share a ToolNameContext: flattening records in it which derived name stands for which
 * namespace and tool, definition conversion records custom tools from responses clients, and
 * choice conversion reads those custom names. Each table case gets a fresh context, so nothing
 * recorded by one case can affect the next. Results are mostly compared as compact JSON with
 * sorted keys, or as the exact error message.
 */
#include "translation/request/tools.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "common/sha256.h"
#include "support/protocol_support.h"

namespace velmora::translation {
namespace {

using test_support::j;
using velmora::json::compact_json;

// Must match the converter's refusal word for word, since the cases compare whole messages.
std::string unsupported(const std::string& feature) {
  return "Cross-protocol conversion does not support " + feature +
         ". Use a model with the client's native API for this feature.";
}

// Builds the expected name independently of the code under test. The zero byte is added as a
// one-character string because appending the literal "\0" would add nothing, and ns and name would
// then run together.
std::string upstream_name(const std::string& ns, const std::string& name) {
  return "vl_" + sha256_hex(ns + std::string(1, '\0') + name).substr(0, 60);
}

// One body covers every place a namespace can appear here: the tool list, calls in the history, an
// output and the tool choice. The derived name has to be the same in all of them, or the upstream
// would see a call or choice for a tool that was not declared.
TEST(FlattenNamespaceTools, ReplacesNamespaceWithRenamedInnerTools) {
  const nlohmann::json body = j(R"({
    "tools":[
      {"type":"function","name":"plain"},
      {"type":"namespace","name":"gh","description":"GitHub","tools":[
        {"type":"function","name":"create_issue","description":"Open one","parameters":{"type":"object"}},
        {"type":"custom","name":"patch"}]}],
    "input":[
      {"type":"function_call","namespace":"gh","name":"create_issue","call_id":"c1","arguments":"{}"},
      {"type":"function_call_output","namespace":"gh","call_id":"c1","output":"ok"},
      {"type":"function_call","namespace":"","name":"plain","call_id":"c2"}],
    "tool_choice":{"type":"function","namespace":"gh","name":"create_issue"}})");
  ToolNameContext context;
  const auto flat = flatten_namespace_tools(body, context);
  ASSERT_TRUE(flat.ok()) << flat.error().message;
  const std::string issue = upstream_name("gh", "create_issue");
  const std::string patch = upstream_name("gh", "patch");
  EXPECT_EQ(issue.size(), 63u);
  // The two inner tools take the place of the namespace entry, after plain. Their descriptions
  // start with namespace.tool and the namespace description, then a newline and the tool's own
  // text. patch has no text of its own, so its description ends in that newline.
  const nlohmann::json expected_tools =
      nlohmann::json::array({j(R"({"type":"function","name":"plain"})"),
                             {{"type", "function"},
                              {"name", issue},
                              {"description", "gh.create_issue: GitHub\nOpen one"},
                              {"parameters", {{"type", "object"}}}},
                             {{"type", "custom"}, {"name", patch}, {"description", "gh.patch: GitHub\n"}}});
  EXPECT_EQ((*flat)["tools"], expected_tools);
  // The call loses its namespace member as well as getting the new name; the other members stay as
  // they were.
  EXPECT_EQ(compact_json((*flat)["input"][0]),
            R"({"arguments":"{}","call_id":"c1","name":")" + issue + R"(","type":"function_call"})");
  // An output refers to its call by call_id and has no name to rewrite, so even its namespace
  // member stays.
  EXPECT_EQ((*flat)["input"][1], body["input"][1]) << "outputs are left alone";
  EXPECT_EQ((*flat)["input"][2], body["input"][2]) << "an empty namespace is not a namespace";
  EXPECT_EQ(compact_json((*flat)["tool_choice"]), R"({"name":")" + issue + R"(","type":"function"})");
  // These entries are the way back: a hashed name cannot be reversed, so the original pair has to
  // be looked up.
  EXPECT_EQ(context.namespaced_names.at(issue), (NamespacedName{"gh", "create_issue"}));
  EXPECT_EQ(context.namespaced_names.at(patch), (NamespacedName{"gh", "patch"}));
  EXPECT_EQ(body["tools"].size(), 2u) << "the client body is not changed";
}

TEST(FlattenNamespaceTools, RefusesMalformedNamespaces) {
  struct Case {
    const char* label;
    const char* body;
    std::string error;  // empty: succeeds
  };
  // Inner tools must be function or custom and have a name. The uniqueness check covers plain
  // tools too and treats missing names as equal, so web_search and file_search without names
  // conflict although their types differ. A missing name is also an error in a history call or a
  // tool choice that has a namespace.
  const Case cases[] = {
      {"namespace without name", R"({"tools":[{"type":"namespace","tools":[]}]})", "Missing name in protocol content"},
      {"namespace without tools", R"({"tools":[{"type":"namespace","name":"n"}]})", "Namespace tools must be an array"},
      {"namespace tools not a list", R"({"tools":[{"type":"namespace","name":"n","tools":{}}]})",
       "Namespace tools must be an array"},
      {"inner web search", R"({"tools":[{"type":"namespace","name":"n","tools":[{"type":"web_search"}]}]})",
       unsupported("nested namespace tool type")},
      {"inner without type", R"({"tools":[{"type":"namespace","name":"n","tools":[{"name":"x"}]}]})",
       unsupported("nested namespace tool type")},
      {"inner without name", R"({"tools":[{"type":"namespace","name":"n","tools":[{"type":"function"}]}]})",
       "Missing name in protocol content"},
      {"duplicate plain names", R"({"tools":[{"type":"function","name":"a"},{"type":"custom","name":"a"}]})",
       "Conflicting tool names after namespace conversion"},
      {"two nameless tools conflict", R"({"tools":[{"type":"web_search"},{"type":"file_search"}]})",
       "Conflicting tool names after namespace conversion"},
      {"history call in namespace without name", R"({"input":[{"type":"custom_tool_call","namespace":"n"}]})",
       "Missing name in protocol content"},
      {"tool choice in namespace without name", R"({"tool_choice":{"type":"function","namespace":"n"}})",
       "Missing name in protocol content"},
      {"tools not a list becomes empty list", R"({"tools":"x"})", ""},
      {"no tools stays without tools", R"({"input":"hi"})", ""},
  };
  for (const Case& c : cases) {
    ToolNameContext context;
    const auto flat = flatten_namespace_tools(j(c.body), context);
    if (c.error.empty()) {
      // ASSERT leaves the test at the first case with the wrong outcome, because the error or
      // value read afterwards would not exist.
      ASSERT_TRUE(flat.ok()) << c.label << ": " << flat.error().message;
    } else {
      ASSERT_FALSE(flat.ok()) << c.label;
      EXPECT_EQ(flat.error().message, c.error) << c.label;
    }
  }
  // The table only proves that these two bodies succeed; their output is checked here. They can be
  // dereferenced unchecked because the loop has already asserted success for the same inputs. A
  // tools member that is not a list becomes an empty list, while an absent one is not added.
  ToolNameContext context;
  EXPECT_EQ(compact_json(*flatten_namespace_tools(j(R"({"tools":"x"})"), context)), R"({"tools":[]})");
  EXPECT_EQ(compact_json(*flatten_namespace_tools(j(R"({"input":"hi"})"), context)), R"({"input":"hi"})");
}

struct ToolsCase {
  const char* label;
  ApiFormat client;
  ApiFormat upstream;
  const char* body;
  std::string expected;  // compact list or error
};

// Chat wraps a definition in a function object, responses keeps it flat, and messages calls the
// schema input_schema. strict passes between chat and responses, even when null, but is dropped
// for messages.
TEST(ConvertTools, ShapesEveryPair) {
  const auto chat = ApiFormat::chat_completions;
  const auto resp = ApiFormat::responses;
  const auto msg = ApiFormat::messages;
  const char* chat_tool =
      R"({"tools":[{"type":"function","function":{"name":"get","description":"Get it","parameters":{"type":"object","properties":{"q":{"type":"string"}}},"strict":true}}]})";
  const char* msg_tool =
      R"({"tools":[{"name":"get","description":"Get it","input_schema":{"type":"object","properties":{"q":{"type":"string"}}}}]})";
  const char* resp_tool =
      R"({"tools":[{"type":"function","name":"get","description":"Get it","parameters":{"type":"object","properties":{"q":{"type":"string"}}},"strict":null}]})";
  // An absent schema becomes an object schema with no properties, but an explicit null is copied.
  // A description that is not a string, such as 5, becomes empty. A responses custom tool turns
  // into a function with one required string named input, and its format is dropped; a custom tool
  // from a messages client is treated as an ordinary tool. Refusals quote the tool's type, so a
  // chat tool without a type leaves that part of the sentence empty.
  const ToolsCase cases[] = {
      {"chat to messages drops strict", chat, msg, chat_tool,
       R"([{"description":"Get it","input_schema":{"properties":{"q":{"type":"string"}},"type":"object"},"name":"get"}])"},
      {"chat to responses keeps strict", chat, resp, chat_tool,
       R"([{"description":"Get it","name":"get","parameters":{"properties":{"q":{"type":"string"}},"type":"object"},"strict":true,"type":"function"}])"},
      {"messages to chat", msg, chat, msg_tool,
       R"([{"function":{"description":"Get it","name":"get","parameters":{"properties":{"q":{"type":"string"}},"type":"object"}},"type":"function"}])"},
      {"messages to responses", msg, resp, msg_tool,
       R"([{"description":"Get it","name":"get","parameters":{"properties":{"q":{"type":"string"}},"type":"object"},"type":"function"}])"},
      {"responses to chat keeps null strict", resp, chat, resp_tool,
       R"([{"function":{"description":"Get it","name":"get","parameters":{"properties":{"q":{"type":"string"}},"type":"object"},"strict":null},"type":"function"}])"},
      {"responses to messages", resp, msg, resp_tool,
       R"([{"description":"Get it","input_schema":{"properties":{"q":{"type":"string"}},"type":"object"},"name":"get"}])"},
      {"responses custom tool to chat", resp, chat,
       R"({"tools":[{"type":"custom","name":"apply_patch","format":{"type":"grammar"}}]})",
       R"([{"function":{"description":"","name":"apply_patch","parameters":{"additionalProperties":false,"properties":{"input":{"type":"string"}},"required":["input"],"type":"object"}},"type":"function"}])"},
      {"default schema when absent", msg, chat, R"({"tools":[{"name":"x","description":5}]})",
       R"([{"function":{"description":"","name":"x","parameters":{"properties":{},"type":"object"}},"type":"function"}])"},
      {"null schema copied", chat, msg, R"({"tools":[{"type":"function","function":{"name":"x","parameters":null}}]})",
       R"([{"description":"","input_schema":null,"name":"x"}])"},
      {"messages custom type accepted", msg, chat, R"({"tools":[{"type":"custom","name":"x"}]})",
       R"([{"function":{"description":"","name":"x","parameters":{"properties":{},"type":"object"}},"type":"function"}])"},
      {"messages server tool refused", msg, chat, R"({"tools":[{"type":"web_search_20250305","name":"web_search"}]})",
       unsupported("web_search_20250305")},
      {"chat tool without type refused with empty words", chat, msg, R"({"tools":[{"function":{"name":"x"}}]})",
       unsupported("")},
      {"responses web search refused", resp, chat, R"({"tools":[{"type":"web_search"}]})", unsupported("web_search")},
      {"missing name", chat, msg, R"({"tools":[{"type":"function","function":{}}]})",
       "Missing name in protocol content"},
      {"function member not an object", chat, msg, R"({"tools":[{"type":"function","function":"x"}]})",
       "Missing name in protocol content"},
      {"tools not a list", chat, msg, R"({"tools":{"a":1}})", "[]"},
  };
  for (const ToolsCase& c : cases) {
    ToolNameContext context;
    const auto tools = convert_tools(j(c.body), c.client, c.upstream, context);
    // Parentheses convert the list itself; braces would start an initializer list and could wrap
    // it in a second array.
    EXPECT_EQ(tools.ok() ? compact_json(nlohmann::json(*tools)) : tools.error().message, c.expected) << c.label;
  }
}

// The client format decides what is recorded: the same custom tool is remembered for responses and
// ignored for messages. The function tool f beside it shows that being a responses tool is not
// enough.
TEST(ConvertTools, RecordsResponsesCustomToolsOnly) {
  ToolNameContext context;
  ASSERT_TRUE(convert_tools(j(R"({"tools":[{"type":"custom","name":"patch"},{"type":"function","name":"f"}]})"),
                            ApiFormat::responses, ApiFormat::chat_completions, context)
                  .ok());
  // The comparator has to be written out because a set with another comparator is a different type
  // and could not be compared.
  EXPECT_EQ(context.custom_tools, (std::set<std::string, std::less<>>{"patch"}));
  ToolNameContext messages_context;
  ASSERT_TRUE(convert_tools(j(R"({"tools":[{"type":"custom","name":"patch"}]})"), ApiFormat::messages,
                            ApiFormat::chat_completions, messages_context)
                  .ok());
  EXPECT_TRUE(messages_context.custom_tools.empty());
}

struct ChoiceCase {
  const char* label;
  ApiFormat client;
  ApiFormat upstream;
  const char* body;
  std::string expected;  // compact upstream body members or error
};

// The word required in chat and responses corresponds to any in messages, while auto and none keep
// their names. A tool name outweighs the kind, so type auto with name get selects get.
TEST(ConvertToolChoice, MapsKindsNamesAndParallelism) {
  const auto chat = ApiFormat::chat_completions;
  const auto resp = ApiFormat::responses;
  const auto msg = ApiFormat::messages;
  // The parallel setting is inverted for messages and sits inside tool_choice: parallel_tool_calls
  // false becomes disable_parallel_tool_use true. With no choice given, type auto is added to hold
  // it. In the other direction, disable false becomes parallel_tool_calls true beside the choice.
  // Chat names are read from the function object alone, so a name placed next to type is refused.
  const ChoiceCase cases[] = {
      {"absent writes nothing", chat, msg, R"({})", "{}"},
      {"null writes nothing", chat, msg, R"({"tool_choice":null})", "{}"},
      {"messages any to chat required", msg, chat, R"({"tool_choice":{"type":"any"}})",
       R"({"tool_choice":"required"})"},
      {"chat required to messages any", chat, msg, R"({"tool_choice":"required"})",
       R"({"tool_choice":{"type":"any"}})"},
      {"chat auto to responses", chat, resp, R"({"tool_choice":"auto"})", R"({"tool_choice":"auto"})"},
      {"responses none to messages", resp, msg, R"({"tool_choice":"none"})", R"({"tool_choice":{"type":"none"}})"},
      {"chat named to messages", chat, msg, R"({"tool_choice":{"type":"function","function":{"name":"get"}}})",
       R"({"tool_choice":{"name":"get","type":"tool"}})"},
      {"messages named to chat", msg, chat, R"({"tool_choice":{"type":"tool","name":"get"}})",
       R"({"tool_choice":{"function":{"name":"get"},"type":"function"}})"},
      {"named wins over kind", msg, resp, R"({"tool_choice":{"type":"auto","name":"get"}})",
       R"({"tool_choice":{"name":"get","type":"function"}})"},
      {"named custom tool for responses", msg, resp, R"({"tool_choice":{"type":"tool","name":"patch"}})",
       R"({"tool_choice":{"name":"patch","type":"custom"}})"},
      {"chat name read from function only", chat, msg, R"({"tool_choice":{"type":"function","name":"get"}})",
       unsupported("this tool_choice")},
      {"unknown kind", chat, msg, R"({"tool_choice":"sometimes"})", unsupported("this tool_choice")},
      {"number choice", chat, msg, R"({"tool_choice":3})", unsupported("this tool_choice")},
      {"parallel false for messages adds auto", chat, msg, R"({"parallel_tool_calls":false})",
       R"({"tool_choice":{"disable_parallel_tool_use":true,"type":"auto"}})"},
      {"parallel true with named choice for messages", chat, msg,
       R"({"parallel_tool_calls":true,"tool_choice":{"type":"function","function":{"name":"g"}}})",
       R"({"tool_choice":{"disable_parallel_tool_use":false,"name":"g","type":"tool"}})"},
      {"parallel for chat", resp, chat, R"({"parallel_tool_calls":false})", R"({"parallel_tool_calls":false})"},
      {"disable_parallel_tool_use to chat", msg, chat,
       R"({"tool_choice":{"type":"auto","disable_parallel_tool_use":true}})",
       R"({"parallel_tool_calls":false,"tool_choice":"auto"})"},
      {"disable_parallel_tool_use to responses", msg, resp,
       R"({"tool_choice":{"type":"any","disable_parallel_tool_use":false}})",
       R"({"parallel_tool_calls":true,"tool_choice":"required"})"},
      {"parallel not a boolean is ignored", chat, resp, R"({"parallel_tool_calls":"no"})", "{}"},
  };
  for (const ChoiceCase& c : cases) {
    ToolNameContext context;
    // Stands in for an earlier convert_tools call. The one case that names patch shows the effect:
    // its choice for responses gets type custom, where get gets type function.
    context.custom_tools.insert("patch");
    // Starts as an object because cases that write nothing expect {}, while a default-constructed
    // value would print as null.
    nlohmann::json out = nlohmann::json::object();
    const Status status = convert_tool_choice(j(c.body), c.client, c.upstream, context, out);
    EXPECT_EQ(status.ok() ? compact_json(out) : status.error().message, c.expected) << c.label;
  }
}

}  // namespace
}  // namespace velmora::translation
