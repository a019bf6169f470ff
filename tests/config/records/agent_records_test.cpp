/*
 * Reads settings, samples, entries and custom agents from JSON and checks the exact error texts,
 * the defaults filled in and the text written back. The records can be given as an object with
 * named fields or as an array in field order, and are written as objects. Reading from text adds
 * line and column to an error, while the visitors that take a parsed value report the message
 * alone. Lists get their own checks: removing agents by id, and reading and writing a file of path
 * strings.
 */
#include "config/records/agent_records.h"

#include <gtest/gtest.h>

#include "support/record_support.h"

namespace velmora::config {
namespace {

using test_support::ErrorCase;
using test_support::rewritten;
using test_support::text_error;

TEST(PerformanceSettingsRecord, Reading) {
  // The expected text is "ok" when reading succeeds. Columns count from 1 and point at the last
  // character read: in {"version":256} the digit 6 is column 14. With four elements, the error
  // falls on column 11, the comma after the third, because the record is already complete there.
  const ErrorCase cases[] = {
      {"empty object", "{}", "ok"},
      {"empty array", "[]", "ok"},
      {"version 255", R"({"version":255})", "ok"},
      {"version 256", R"({"version":256})", "invalid value: integer `256`, expected u8 at line 1 column 14"},
      {"version -1", R"({"version":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 13"},
      {"version 1.0", R"({"version":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 14"},
      {"enabled null", R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {"interval null", R"({"interval_minutes":null})", "invalid type: null, expected u64 at line 1 column 24"},
      {"four elements", "[1,true,30,4]", "trailing characters at line 1 column 11"},
      {"not a record", R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<PerformanceSettings>(c.text), c.error) << c.label;
  // Every field has a default, so an empty object reads, and all three fields are written out even
  // though none was given.
  EXPECT_EQ(rewritten<PerformanceSettings>("{}"), R"({"version":0,"enabled":true,"interval_minutes":30})");
  // A short array fills fields from the left and leaves the rest at their defaults.
  EXPECT_EQ(rewritten<PerformanceSettings>("[1]"), R"({"version":1,"enabled":true,"interval_minutes":30})");
  auto v = performance_settings_from_value(nlohmann::json::parse(R"({"enabled":false,"interval_minutes":5})"));
  ASSERT_TRUE(v.ok()) << v.error().message;
  EXPECT_EQ(*v, (PerformanceSettings{0, false, 5}));
}

TEST(PerformanceSettingsRecord, CommandArgumentVisitorsTakeTheirOwnFormOnly) {
  // The general reader accepts both forms, but each visitor refuses the other's. Even an empty
  // array is an error for the map visitor, although "[]" reads as text.
  auto map = visit_performance_settings_map(nlohmann::json::parse(R"({"version":1,"interval_minutes":60})"));
  ASSERT_TRUE(map.ok()) << map.error().message;
  EXPECT_EQ(*map, (PerformanceSettings{1, true, 60}));
  auto seq = visit_performance_settings_seq(nlohmann::json::parse("[1,false]"));
  ASSERT_TRUE(seq.ok()) << seq.error().message;
  EXPECT_EQ(*seq, (PerformanceSettings{1, false, 30}));
  EXPECT_EQ(visit_performance_settings_map(nlohmann::json::array()).error().message,
            "invalid type: sequence, expected struct Settings");
  EXPECT_EQ(visit_performance_settings_seq(nlohmann::json::object()).error().message,
            "invalid type: map, expected struct Settings");
  // The range check on u8 holds here too, but with no source text there is no line or column to
  // report.
  EXPECT_EQ(visit_performance_settings_seq(nlohmann::json::parse("[256]")).error().message,
            "invalid value: integer `256`, expected u8");
}

// One element short of the nine fields. The last, requires_vision, has a default, so this still
// reads.
constexpr const char* kSampleEight = R"([-1,"f",true,null,10,null,100,false])";

TEST(SampleRecord, Reading) {
  // A default covers a missing field, not a null one: requires_vision may be absent but not null,
  // while first_content_ms is optional and takes null. Seven elements fail because probe, the
  // eighth, has no default; the message still speaks of nine. The smallest i64 is accepted, and
  // one past the largest is refused. A repeated key is an error even when both values are equal.
  const ErrorCase cases[] = {
      {"no requires_vision",
       R"({"at":1,"fingerprint":"f","success":true,"duration_ms":1,"context_tokens":1,"probe":true})", "ok"},
      {"requires_vision null", R"({"requires_vision":null})",
       "invalid type: null, expected a boolean at line 1 column 23"},
      {"first_content_ms null",
       R"({"first_content_ms":null,"at":1,"fingerprint":"f","success":true,"duration_ms":1,)"
       R"("context_tokens":1,"probe":true})",
       "ok"},
      {"no probe", R"({"at":1,"fingerprint":"f","success":true,"duration_ms":1,"context_tokens":1})",
       "missing field `probe` at line 1 column 76"},
      {"negative at",
       R"({"at":-9223372036854775808,"fingerprint":"f","success":false,"duration_ms":0,)"
       R"("context_tokens":0,"probe":false})",
       "ok"},
      {"at above i64", R"({"at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {"at fraction", R"({"at":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 9"},
      {"duration negative", R"({"duration_ms":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {"array of eight", kSampleEight, "ok"},
      {"array of seven", R"([-1,"f",true,null,10,null,100])",
       "invalid length 7, expected struct Sample with 9 elements at line 1 column 30"},
      {"array of ten", R"([-1,"f",true,null,10,null,100,false,false,1])", "trailing characters at line 1 column 42"},
      {"fingerprint twice", R"({"fingerprint":"a","fingerprint":"a"})",
       "duplicate field `fingerprint` at line 1 column 33"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Sample>(c.text), c.error) << c.label;

  // This json is not nlohmann::json, which is why that one is written out in full in this test
  // file.
  auto s = json::parse_text<Sample>(kSampleEight);
  ASSERT_TRUE(s.ok());
  // Absent optionals are written as null rather than left out, so the output below has all nine
  // fields.
  EXPECT_EQ(*s, (Sample{-1, "f", true, std::nullopt, 10, std::nullopt, 100, false, false}));
  EXPECT_EQ(json::to_text(*s), R"({"at":-1,"fingerprint":"f","success":true,"first_content_ms":null,"duration_ms":10,)"
                               R"("output_tokens":null,"context_tokens":100,"probe":false,"requires_vision":false})");
}

TEST(EntryRecord, Reading) {
  // Unknown keys are passed over, but a known key may appear only once. A missing field is
  // reported at the closing brace, since only there is it certain that the field will not follow:
  // column 24 for the entry without a name.
  const ErrorCase cases[] = {
      {"extra key ignored", R"({"binding":"model/m","id":"p/m","name":"M","icon":"x"})", "ok"},
      {"id twice", R"({"binding":"b","id":"a","id":"b"})", "duplicate field `id` at line 1 column 29"},
      {"no name", R"({"binding":"b","id":"a"})", "missing field `name` at line 1 column 24"},
      {"array of two", R"(["b","a"])", "invalid length 2, expected struct Entry with 3 elements at line 1 column 9"},
      {"name null", R"({"name":null})", "invalid type: null, expected a string at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<Entry>(c.text), c.error) << c.label;
  EXPECT_EQ(serialize_entry(Entry{"velmora/r", "velmora/r", "Route"}),
            R"({"binding":"velmora/r","id":"velmora/r","name":"Route"})");
}

TEST(CustomAgentRecord, Reading) {
  // Null is fine for injection but not for args, although args may be left out. Reading checks
  // shape and type only: the template "vim", a relative path and empty id, name and command all
  // pass. Inside an injection all three fields are required, and the error column is that of its
  // own closing brace or bracket.
  const ErrorCase cases[] = {
      {"args null", R"({"args":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {"injection null reads", R"({"injection":null,"id":"custom-x","name":"X","command":"x"})", "ok"},
      {"injection missing api", R"({"injection":{"template":"kimi","path":"~/a"}})",
       "missing field `api` at line 1 column 45"},
      {"unknown template reads",
       R"({"injection":{"template":"vim","path":"rel","api":"responses"},"id":"",)"
       R"("name":"","command":""})",
       "ok"},
      {"no command", R"({"id":"custom-x","name":"X"})", "missing field `command` at line 1 column 28"},
      {"array of six", R"([null,null,[],null,"custom-x","X"])",
       "invalid length 6, expected struct CustomAgent with 7 elements at line 1 column 34"},
      {"injection array of two", R"({"injection":["kimi","~/a"]})",
       "invalid length 2, expected struct Injection with 3 elements at line 1 column 27"},
      {"arg not a string", R"({"args":["a",1]})", "invalid type: integer `1`, expected a string at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<CustomAgent>(c.text), c.error) << c.label;

  // The written order is also the order of the array form, so reordering the fields would change
  // the meaning of stored arrays.
  EXPECT_EQ(rewritten<CustomAgent>(R"({"id":"custom-x","name":"X","command":"x"})"),
            R"({"config_path":null,"injection":null,"args":[],"icon":null,"id":"custom-x","name":"X","command":"x"})");

  // The two forms can be mixed: the agent is an object while its injection is an array.
  auto agent = custom_agent_from_value(nlohmann::json::parse(
      R"({"config_path":"/c.toml","injection":["kilo","/c.toml","chat_completions"],"args":["{prompt}"],)"
      R"("icon":"i","id":"custom-k","name":"K","command":"k"})"));
  ASSERT_TRUE(agent.ok()) << agent.error().message;
  EXPECT_EQ(agent->injection, (Injection{"kilo", "/c.toml", "chat_completions"}));
  // Writing turns the injection into an object, and reading that back must give an equal agent.
  auto back = json::parse_text<CustomAgent>(json::to_text(*agent));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, *agent);
  EXPECT_EQ(json::to_text(Injection{"hermes", "~/h.yaml", "chat_completions"}),
            R"({"template":"hermes","path":"~/h.yaml","api":"chat_completions"})");
}

TEST(CustomAgentList, RemoveByExactId) {
  // Names are unique while ids repeat, so the names tell which elements are left after a removal.
  auto agent = [](std::string id, std::string name) {
    CustomAgent a;
    a.id = std::move(id);
    a.name = std::move(name);
    return a;
  };
  // The two "custom-a" agents are not neighbours and both must go. "custom-A" stays because the
  // comparison is case sensitive.
  std::vector<CustomAgent> agents = {agent("custom-a", "1"), agent("custom-b", "2"), agent("custom-a", "3"),
                                     agent("custom-A", "4")};
  // Kept for comparing the whole list after removing an id that is not in it.
  auto untouched = agents;
  remove_custom_agent(agents, "custom-c");
  EXPECT_EQ(agents, untouched);
  remove_custom_agent(agents, "custom-a");
  // Stops the test on a wrong size, since the lines below index into the list.
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].name, "2");
  EXPECT_EQ(agents[1].name, "4");
}

TEST(CustomInjectionList, FileContent) {
  // Whitespace is allowed around and inside the array, line breaks included, but other text after
  // it is an error. An object is refused before its brace is consumed, hence column 0.
  const ErrorCase cases[] = {
      {"empty array", "[]", "ok"},
      {"spaces around and inside", " \n[ \t]\r\n ", "ok"},
      {"number element", R"(["/a",1])", "invalid type: integer `1`, expected a string at line 1 column 7"},
      {"text after", R"(["/a"] x)", "trailing characters at line 1 column 8"},
      {"object", R"({"a":1})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_custom_injection(c.text);
    // Folds success and failure into one string, so that a row can expect either.
    EXPECT_EQ(r.ok() ? "ok" : r.error().message, c.error) << c.label;
  }
  // In the raw literal the backslashes belong to the JSON and are decoded by the parser; in the
  // ordinary literal below they belong to C++. Both end up as C:\x"y, and writing restores the
  // JSON escapes.
  auto paths = parse_custom_injection(R"(["/home/u/.kimi/config.toml","C:\\x\"y"])");
  ASSERT_TRUE(paths.ok()) << paths.error().message;
  EXPECT_EQ(*paths, (std::vector<std::string>{"/home/u/.kimi/config.toml", "C:\\x\"y"}));
  EXPECT_EQ(*serialize_custom_injection(*paths), R"(["/home/u/.kimi/config.toml","C:\\x\"y"])");
  // The byte 0xff cannot occur in UTF-8. One such path fails the whole list, including the good
  // path before it.
  EXPECT_EQ(serialize_custom_injection({"/ok", "/bad\xff"}).error().message, "path contains invalid UTF-8 characters");
  // The number appears in decimal in the name, so different numbers lead to different files.
  EXPECT_EQ(custom_injection_file_name(9527), "custom-injections-9527.json");
}

}  // namespace
}  // namespace velmora::config
