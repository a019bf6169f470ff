// The command table and how a call's arguments are read.

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/records/provider_model.h"
#include "http/http_types.h"
#include "routing/router/route_decision.h"
#include "shell/commands.h"
#include "shell/snapshot.h"

namespace velmora::shell {
namespace {

using nlohmann::json;

// A command's name and argument keys, "?" after an optional one.
std::string signature(const CommandEntry& entry) {
  std::string text(entry.name);
  for (std::size_t i = 0; i < entry.args.size(); ++i) {
    // An optional kind that is missing from this list would be printed without its "?", and both
    // the expected list and the page comparison would then disagree.
    const ArgKind k = entry.args[i].kind;
    const bool optional = k == ArgKind::optional_text || k == ArgKind::optional_boolean ||
                          k == ArgKind::optional_list || k == ArgKind::optional_json;
    // The first key opens the bracket and later ones add a comma, giving for example
    // "delete_provider(id)". A command without arguments stays a bare name, since the closing
    // bracket is also skipped.
    text += (i == 0 ? "(" : ",") + std::string(entry.args[i].key) + (optional ? "?" : "");
  }
  if (!entry.args.empty()) text += ")";
  return text;
}

TEST(CommandTable, NamesArgumentsAndSnapshotRowsInTableOrder) {
  // The order is part of the check. Adding, removing or moving a command means changing this list
  // and, for everything after it, the row numbers at the end of the test.
  const std::vector<std::string> expected = {
      "get_snapshot",
      "start_model_speed_tests(ids)",
      "cancel_model_speed_tests",
      "save_performance_settings(settings)",
      "get_request_logs(since)",
      "save_provider(provider,apiKey?,addTestModel?,originalId?,creating?)",
      "import_providers(source)",
      "delete_provider(id)",
      "save_model(model)",
      "save_route(route,creating,apiKey?,originalId?)",
      "delete_route(id)",
      "get_model_performance",
      "delete_model(id)",
      "save_policy(policy,velmoraKey?)",
      "test_zun_settings(policy,apiKey?)",
      "save_gateway_settings(gateway)",
      "reset_gateway_health(modelId?)",
      "get_gateway_health",
      "start_proxy",
      "stop_proxy",
      "pause_proxy",
      "preview_route(input)",
      "debug_request(target,endpoint,prompt,history?,parameters?,sessionId?,onProgress)",
      "detect_agents",
      "open_agent_config(id,index)",
      "launch_agent(id)",
      "save_custom_agent(agent)",
      "test_custom_agent(agent)",
      "connect_agent(id,routeId,routeIds?,onlyConnected?)",
      "restore_agent(id)",
      "test_provider(id)",
      "test_provider_draft(provider,apiKey?)",
      "debug_curl(id,endpoint,body,headers,onProgress)",
      "cancel_debug_curl(id)"};
  std::vector<std::string> actual;
  std::vector<int> snapshot_rows;
  int row = 0;
  for (const CommandEntry& entry : command_entries()) {
    // Rows are counted from 1, so row 1 is get_snapshot and row 6 is save_provider.
    ++row;
    actual.push_back(signature(entry));
    if (entry.snapshot_result) snapshot_rows.push_back(row);
    // Tested in both directions: cancel_debug_curl must be immediate, and no other command in the
    // table may be.
    EXPECT_EQ(entry.immediate, entry.name == "cancel_debug_curl") << entry.name;
  }
  EXPECT_EQ(actual, expected);
  // These are positions in the list above, for example 11 for delete_route and 30 for
  // restore_agent. A command inserted near the top shifts every number behind it.
  EXPECT_EQ(snapshot_rows, (std::vector<int>{1, 6, 8, 9, 10, 11, 13, 14, 16, 17, 19, 20, 21, 27, 29, 30}));
}

// The index just past the bracket that closes the one at `open`.
std::size_t past_close(const std::string& text, std::size_t open, char opening, char closing) {
  // Nested pairs raise and lower the depth, and the scan ends when it returns to 0. For "{a{b}c}d"
  // from index 0 the depth goes 1, 2, 1, 0 and the result is 7. The character at `open` must be
  // the opening one. If the pair is never closed the result is npos.
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == opening) ++depth;
    if (text[i] == closing && --depth == 0) return i + 1;
  }
  return std::string::npos;
}

// The signatures of the page's command map (`interface Commands` of
// ui/src/lib/commands.ts: `name: Command<{ key: T; key?: T }, Result>;` or
// `Command<NoArgs, Result>`), in its order; a line it cannot read is kept as
// "unreadable: ..." so the comparison shows it.
std::vector<std::string> page_signatures(const std::string& text) {
  std::vector<std::string> out;
  const std::size_t head = text.find("export interface Commands {");
  if (head == std::string::npos) return {"unreadable: no interface Commands"};
  const std::size_t open = text.find('{', head);
  // Holds the index of the interface's own closing brace, which bounds the scan so that later
  // declarations in the file are not read as commands.
  const std::size_t end = past_close(text, open, '{', '}') - 1;
  std::size_t i = open + 1;
  // Stops at `end` as well as at the first non-space. The cast is needed because std::isspace is
  // undefined for negative char values, which bytes of non-ASCII text can be.
  auto skip_space = [&] {
    while (i < end && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  // Each round reads one command and leaves `i` just past its closing semicolon, so the loop ends
  // once only space is left before the brace.
  for (skip_space(); i < end; skip_space()) {
    const std::size_t colon = text.find(':', i);
    std::string name = text.substr(i, colon - i);
    // Names containing a dot must be quoted in the page's source, and the table has them without
    // quotes.
    if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
    i = colon + 1;
    skip_space();
    // Points just past the "<", so stepping back by one gives the bracket that past_close has to
    // start from.
    const std::size_t args_open = i + std::string("Command<").size();
    // Returns this single entry and drops the signatures gathered so far. The comparison then
    // fails and shows the 40 characters where reading stopped.
    if (text.compare(i, args_open - i, "Command<") != 0) return {"unreadable: " + text.substr(i, 40)};
    // Matching the angle brackets by depth keeps an inner pair such as Record<string, string> from
    // being taken for the end of the command.
    const std::size_t command_end = past_close(text, args_open - 1, '<', '>');
    std::string signature = name;
    i = args_open;
    skip_space();
    if (text[i] == '{') {
      const std::size_t args_end = past_close(text, i, '{', '}') - 1;
      // Keys are the fields' heads up to their colon, fields split at top-level semicolons.
      std::size_t field = i + 1;
      int depth = 0;
      bool first = true;
      // The loop includes args_end itself, because the last field may have no semicolon and is
      // completed by the closing brace instead.
      for (std::size_t j = field; j <= args_end; ++j) {
        const char c = text[j];
        if (c == '{' || c == '<' || c == '(' || c == '[') ++depth;
        if (c == '}' || c == '>' || c == ')' || c == ']') --depth;
        // A semicolon inside a nested type has a depth above 0 and does not split the field. At
        // args_end the depth no longer matters, since the position alone ends the last field.
        if ((c == ';' && depth == 0) || j == args_end) {
          std::string body = text.substr(field, j - field);
          const std::size_t key_end = body.find(':');
          // An optional key is written "c?: X", so cutting at the colon keeps its "?" and gives
          // the same mark that signature() adds.
          std::string key = body.substr(0, key_end);
          key.erase(0, key.find_first_not_of(" \n"));
          key.erase(key.find_last_not_of(" \n") + 1);
          // A semicolon after the last field leaves a piece of pure white space. Trimming empties
          // it, and it must not count as a key.
          if (!key.empty()) {
            signature += (first ? "(" : ",") + key;
            first = false;
          }
          field = j + 1;
        }
      }
      // Written only if a key opened the bracket, so an empty argument object gives the bare name,
      // as signature() does for a command without arguments.
      if (!first) signature += ")";
    } else if (text.compare(i, 6, "NoArgs") != 0) {
      return {"unreadable: " + text.substr(i, 40)};
    }
    out.push_back(signature);
    // Searching from the end of the whole Command<...> skips the semicolons inside the argument
    // and result types.
    i = text.find(';', command_end) + 1;
  }
  return out;
}

// The page types every call from this map: a name or key the backend does not
// read the same way is a call that fails only when it is made.
TEST(CommandTable, PageCommandMapMatchesTheTable) {
  // The path is a macro supplied by the build. The assertion makes a missing file fail with its
  // path, where an empty text would only show a long mismatch.
  std::ifstream file(VELMORA_UI_COMMAND_MAP);
  ASSERT_TRUE(file) << VELMORA_UI_COMMAND_MAP;
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> backend;
  for (const CommandEntry& entry : command_entries()) backend.push_back(signature(entry));
  // The page's map must list the host's commands after the table's, because the two lists are
  // compared in order.
  for (const CommandEntry& entry : host_command_entries()) backend.push_back(signature(entry));
  EXPECT_EQ(page_signatures(text.str()), backend);
  // Checks the small parser itself, so that the comparison above can be relied on. The sample has
  // a comma inside a type, an optional key with a union, a quoted name and a result type with its
  // own semicolon; the two signatures must come out as "a(b,c?)" and "shell.d".
  EXPECT_EQ(
      page_signatures("export interface Commands {\n  a: Command<{ b: Record<string, string>; c?: X | null }, R>;\n"
                      "  \"shell.d\": Command<NoArgs, { e: number }>;\n}\n"),
      (std::vector<std::string>{"a(b,c?)", "shell.d"}));
}

TEST(CommandTable, NamesMatchExactly) {
  EXPECT_NE(find_command_entry("get_snapshot"), nullptr);
  // Covers a change of case, a space on either side, a bare prefix and the empty name: lookup
  // neither trims nor folds nor completes what it is given.
  for (const char* name : {"Get_snapshot", "get_snapshot ", " get_snapshot", "get_snap", "GET_SNAPSHOT", ""}) {
    EXPECT_EQ(find_command_entry(name), nullptr) << name;
  }
  EXPECT_EQ(unknown_command("Get_snapshot").message, "Unknown command: Get_snapshot");
}

// Reads `args` for the command and returns the error text ("" on success).
std::string read_error(std::string_view command, const json& args) {
  const CommandEntry* entry = find_command_entry(command);
  // A function that returns a value cannot use ASSERT_NE, so the failure is recorded here and the
  // next line returns before the null entry is used.
  EXPECT_NE(entry, nullptr) << command;
  if (entry == nullptr) return "no such command";
  // Only reads the arguments and runs no handler, so the tests can use commands that would delete
  // or save without a store behind them.
  Result<Args> read = read_args(*entry, args, nullptr);
  return read.ok() ? "" : read.error().message;
}

TEST(ArgumentKinds, AcceptedAndRefusedValues) {
  const std::string index_error = "Invalid argument `index` for command open_agent_config: ";
  struct Case {
    const char* command;
    json args;
    std::string error_prefix;  // "" = accepted
  };
  // Unknown keys are ignored. A required text refuses both null and absence, while an optional one
  // accepts both. Integers go by their JSON type, so 1.0 is refused although its value is whole.
  // The save_route case stops its prefix before the key, leaving open which argument is named. In
  // the history case the extra braces make a list holding one object.
  const std::vector<Case> cases = {
      // text
      {"delete_route", {{"id", "a"}}, ""},
      {"delete_route", json::object(), "Invalid argument `id` for command delete_route: missing required key"},
      {"delete_route", {{"id", nullptr}}, "Invalid argument `id` for command delete_route: "},
      {"delete_route", {{"id", 5}}, "Invalid argument `id` for command delete_route: invalid type"},
      {"delete_route", {{"id", "a"}, {"extra", true}}, ""},
      // optional text: null and absent are none
      {"reset_gateway_health", {{"modelId", nullptr}}, ""},
      {"reset_gateway_health", json::object(), ""},
      {"reset_gateway_health", {{"modelId", 1}}, "Invalid argument `modelId` for command reset_gateway_health: "},
      // boolean vs optional boolean
      {"save_route", {{"route", {{"id", "r"}}}}, "Invalid argument `"},
      {"connect_agent",
       {{"id", "codex"}, {"routeId", "r"}, {"onlyConnected", "yes"}},
       "Invalid argument `onlyConnected` for command connect_agent: "},
      {"connect_agent", {{"id", "codex"}, {"routeId", "r"}, {"onlyConnected", nullptr}}, ""},
      // non-negative integer
      {"open_agent_config", {{"id", "codex"}, {"index", 0}}, ""},
      {"open_agent_config", {{"id", "codex"}, {"index", 3}}, ""},
      {"open_agent_config", {{"id", "codex"}, {"index", -1}}, index_error},
      {"open_agent_config", {{"id", "codex"}, {"index", 0.5}}, index_error},
      {"open_agent_config", {{"id", "codex"}, {"index", 1.0}}, index_error},
      {"open_agent_config", {{"id", "codex"}, {"index", "1"}}, index_error},
      // list of texts
      {"start_model_speed_tests", {{"ids", {"a", "b"}}}, ""},
      {"start_model_speed_tests", {{"ids", {"a", 1}}}, "Invalid argument `ids` for command start_model_speed_tests: "},
      {"start_model_speed_tests", {{"ids", nullptr}}, "Invalid argument `ids`"},
      // optional list, of texts and of any JSON
      {"connect_agent", {{"id", "codex"}, {"routeId", "r"}, {"routeIds", {"r", 2}}}, "Invalid argument `routeIds`"},
      // JSON value: null is a value, absence is not
      {"debug_curl",
       {{"id", "1"},
        {"endpoint", "responses"},
        {"body", nullptr},
        {"headers", json::object()},
        {"onProgress", {{"__channel", true}}}},
       ""},
      {"debug_curl",
       {{"id", "1"}, {"endpoint", "responses"}, {"headers", json::object()}, {"onProgress", {{"__channel", true}}}},
       "Invalid argument `body` for command debug_curl: missing required key"},
      // header map
      {"debug_curl",
       {{"id", "1"},
        {"endpoint", "responses"},
        {"body", json::object()},
        {"headers", {{"x-a", 1}}},
        {"onProgress", {{"__channel", true}}}},
       "Invalid argument `headers`"},
      // progress channel
      {"debug_curl",
       {{"id", "1"},
        {"endpoint", "responses"},
        {"body", json::object()},
        {"headers", json::object()},
        {"onProgress", true}},
       "Invalid argument `onProgress`"},
      {"debug_request",
       {{"target", "velmora/r"},
        {"endpoint", "responses"},
        {"prompt", "hi"},
        {"history", {{{"role", "user"}}}},
        {"onProgress", {{"__channel", true}}}},
       ""},
      {"debug_request",
       {{"target", "velmora/r"},
        {"endpoint", "responses"},
        {"prompt", "hi"},
        {"history", "x"},
        {"onProgress", {{"__channel", true}}}},
       "Invalid argument `history`"},
      // records, object and array form
      {"save_custom_agent", {{"agent", 3}}, "Invalid argument `agent` for command save_custom_agent: "},
      {"save_gateway_settings", {{"gateway", "fast"}}, "Invalid argument `gateway`"},
  };
  for (const Case& c : cases) {
    const std::string error = read_error(c.command, c.args);
    // Accepted cases need their own branch: every string starts with "", so the prefix test below
    // would let any error through.
    if (c.error_prefix.empty()) {
      EXPECT_EQ(error, "") << c.command << " " << c.args.dump();
    } else {
      // rfind limited to position 0 is a starts-with test, which leaves the rest of the message,
      // such as the JSON library's own wording, unpinned.
      EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.command << " " << c.args.dump() << " gave: " << error;
    }
  }
}

TEST(ArgumentKinds, FirstBadArgumentInTableOrderWins) {
  // Both route and creating are wrong: route comes first in the table.
  EXPECT_EQ(read_error("save_route", {{"route", 1}}).rfind("Invalid argument `route` for command save_route", 0), 0u);
  // save_provider without creating runs; save_route without it does not.
  const json provider = {
      {"id", "p"}, {"name", "P"}, {"kind", "openrouter"}, {"base_url", "https://openrouter.ai/api"}, {"enabled", true}};
  EXPECT_EQ(read_error("save_provider", {{"provider", provider}}), "");
  // A list with only the id is refused and reported against the argument as a whole.
  EXPECT_EQ(read_error("save_provider", {{"provider", json::array({"p"})}}).rfind("Invalid argument `provider`", 0),
            0u);
}

TEST(ArgumentKinds, ValuesReachTheHandlerTyped) {
  const CommandEntry* entry = find_command_entry("debug_curl");
  ASSERT_NE(entry, nullptr);
  // The sender passed to read_args captures this list by reference, so it is declared first and
  // outlives the arguments that hold the sender.
  std::vector<std::string> sent;
  Result<Args> read = read_args(*entry,
                                {{"id", "run-1"},
                                 {"endpoint", "messages"},
                                 {"body", {{"a", 1}}},
                                 {"headers", {{"x-b", "2"}, {"x-a", "1"}}},
                                 {"onProgress", {{"__channel", true}}}},
                                [&](std::string_view text) { sent.emplace_back(text); });
  ASSERT_TRUE(read.ok()) << read.error().message;
  // get<T>() gives a pointer when T is the type the arguments were read into and null for any
  // other type, which the DebugRequestArgs line below confirms.
  const DebugCurlArgs* curl = read->get<DebugCurlArgs>();
  ASSERT_NE(curl, nullptr);
  EXPECT_EQ(read->get<DebugRequestArgs>(), nullptr);
  EXPECT_EQ(curl->id, "run-1");
  EXPECT_EQ(curl->endpoint, "messages");
  EXPECT_EQ(curl->body, (json{{"a", 1}}));
  EXPECT_EQ(curl->headers.size(), 2u);
  // The arguments carry the sender given to read_args, and the text must reach it unchanged.
  curl->on_progress("{\"x\":1}");
  EXPECT_EQ(sent, std::vector<std::string>{"{\"x\":1}"});

  const CommandEntry* open = find_command_entry("open_agent_config");
  Result<Args> index = read_args(*open, {{"id", "codex"}, {"index", 2}}, nullptr);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->get<OpenAgentConfigArgs>()->index, 2u);
  const CommandEntry* reset = find_command_entry("reset_gateway_health");
  Result<Args> none = read_args(*reset, {{"modelId", nullptr}}, nullptr);
  ASSERT_TRUE(none.ok());
  // JSON null arrives as no value and not as an empty string, so a handler can tell "no model
  // given" from an id.
  EXPECT_EQ(none->get<ResetHealthArgs>()->model_id, std::nullopt);
  Result<Args> some = read_args(*reset, {{"modelId", "m1"}}, nullptr);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->get<ResetHealthArgs>()->model_id, "m1");
}

TEST(CommandTable, EveryCommandHasAHandler) {
  const CommandTable table = build_command_table();
  // The table of entries and the registered handlers are separate lists, so an entry added without
  // a handler would otherwise show up only when its command is called.
  for (const CommandEntry& entry : command_entries()) EXPECT_NE(table.find(entry.name), nullptr) << entry.name;
}

TEST(CommandTableDeathTest, AHandlerOfOtherArgumentsIsRefused) {
  using IdHandler = CommandTask (*)(CommandContext&, const IdArgs&);
  // EXPECT_DEATH runs the block in a child process and matches its error output, so the abort does
  // not end the test program. The name is a real command with other arguments than IdArgs. The
  // null handler is never called, because registration stops first.
  EXPECT_DEATH(
      {
        CommandTable table;
        table.add<IdArgs>("save_route", IdHandler{});
      },
      "save_route registered with arguments");
  // Here the argument type would suit delete_route, but the extra "s" makes the name unknown,
  // which must also stop the program at registration.
  EXPECT_DEATH(
      {
        CommandTable table;
        table.add<IdArgs>("delete_routes", IdHandler{});
      },
      "delete_routes registered");
}

// Answers go to the page as they were written, no longer parsed and written
// again: each must already be the text that round trip gave (floats in
// nlohmann's form, control characters escaped, invalid UTF-8 replaced).
std::string written_again(const std::string& text) {
  // The ordered type keeps the keys in their written order, -1 gives compact output and false
  // leaves non-ASCII characters as they are. Parsing throws on invalid UTF-8, so an answer that
  // still held such a byte would fail here rather than pass.
  return nlohmann::ordered_json::parse(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

TEST(Answers, AreTheTextsTheyWereParsedAndWrittenInto) {
  Snapshot snapshot;
  // Holds a line break, quotes, a control character, a valid two-byte character and a lone 0xFF,
  // which must already be replaced when the text is written.
  snapshot.recovery_notice = "line\n\"quoted\" \x01 caf\xC3\xA9 \xFF";
  config::Model model;
  model.id = "m1";
  model.input_cost_per_million = 0.000015;
  model.output_cost_per_million = 1234567890123456.0;
  model.cache_cost_per_million = 0.25;
  snapshot.models.push_back(model);
  // The costs run from tiny to huge because number writers differ in when they switch to an
  // exponent and in whether 3.0 keeps its fraction. Dividing by 3 adds values such as 1e-7 / 3
  // that need all their digits.
  for (double cost : {0.000015, 0.00001, 1e-7, 3.0, 1e21}) {
    config::RouteEvent event;
    event.id = "e";
    event.estimated_cost = cost;
    event.estimated_savings = cost / 3;
    snapshot.events.push_back(event);
  }
  snapshot.agent_catalogs["codex"] = {config::Entry{"r1", "velmora/r1", "R\t1"}};
  const std::string text = snapshot_json(snapshot);
  EXPECT_EQ(text, written_again(text));
  // Confirms that the small cost really is in the text and in exponent form with two digits, since
  // the round trip alone would also pass if the field were left out.
  EXPECT_NE(text.find("1.5e-05"), std::string::npos) << text;

  routing::ModelRecommendation recommendation;
  recommendation.model_id = "m1";
  recommendation.confidence = 0.72;
  recommendation.estimated_cost = 0.000015;
  recommendation.estimated_savings = 1e16;
  // The route preview has a serializer of its own, so its numbers are put through the same round
  // trip separately.
  const std::string preview = *routing::serialize_model_recommendation(recommendation);
  EXPECT_EQ(preview, written_again(preview));
}

}  // namespace
}  // namespace velmora::shell
