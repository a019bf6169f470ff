// Scalars the gateway does not write come back in the form they were written,
// so a YAML 1.1 reader (Hermes's PyYAML) reads the same values before and
// after a connect, whatever its resolvers make of the plain text.

#include <gtest/gtest.h>

#include "agents/formats/adapter_writers.h"
#include "agents/formats/config_text.h"
#include "agents/formats/yaml11_support.h"
#include "agents/formats/yaml_value.h"
#include "common/json/value_equal.h"
#include "support/agents_support.h"

namespace velmora::agents {
namespace {

using nlohmann::json;
using test_support::yaml11_view;
using test_support::Yaml11Value;

std::string describe(const std::map<std::string, Yaml11Value>& view, const std::string& place) {
  auto it = view.find(place);
  return it == view.end() ? "(missing)" : it->second.type + " " + it->second.value;
}

// Every place of `before` outside the gateway's own members reads the same in
// `after`.
void expect_same_yaml11(const std::string& before, const std::string& after, const std::string& label) {
  const auto old_view = yaml11_view(before);
  const auto new_view = yaml11_view(after);
  for (const auto& [place, value] : old_view) {
    if (place.starts_with("/model/") || place.starts_with("/providers/velmora")) continue;
    EXPECT_EQ(describe(new_view, place), value.type + " " + value.value) << label << " at " << place << "\n" << after;
  }
}

TEST(YamlForms, YamlOneOneScalarsReadTheSameAfterAHermesConnect) {
  // Each as a value, as a list item and as a key.
  const char* const scalars[] = {
      "off",
      "Off",
      "OFF",
      "no",
      "No",
      "yes",
      "on",
      "y",
      "n",
      "0755",
      "-0755",
      "0o755",
      "0x1F",
      "0b101",
      "1_000",
      "1_000.5",
      "1e3",
      "1.5e3",
      "1.0e+3",
      "1e16",
      "12:30",
      "190:20",
      "190:20:30.5",
      "007",
      "08",
      "+12",
      "-0",
      "1.",
      ".5",
      "0.1",
      "True",
      "FALSE",
      "~",
      "null",
      ".inf",
      "-.Inf",
      ".NaN",
      "=",
      "\"off\"",
      "'yes'",
      "\"0755\"",
      "plain text",
      "v1.0",
      "2024-01-31",
      "2024-1-5 10:30:00",
      "2001-12-14t21:59:43.10-05:00",
  };
  for (const char* s : scalars) {
    const std::string text = std::string("human_delay:\n  mode: ") + s + "\n  list:\n    - " + s + "\n    - other\n" +
                             "keys:\n  " + s + ": k\n";
    Result<std::vector<std::string>> out =
        write_agent_adapter_config("hermes", "hermes", {text}, 9527, "velmora/fast", "chat_completions");
    ASSERT_TRUE(out.ok()) << s << ": " << out.error().full_message();
    expect_same_yaml11(text, (*out)[0], s);
    // A YAML 1.2 reader, this program's, reads the same too.
    Result<json> before = parse_yaml_config(text);
    Result<json> after = parse_yaml_config((*out)[0]);
    ASSERT_TRUE(before.ok() && after.ok()) << s;
    for (const char* member : {"human_delay", "keys"}) {
      EXPECT_TRUE(velmora::json::json_values_equal((*after)[member], (*before)[member]))
          << s << ": " << (*after)[member].dump() << " was " << (*before)[member].dump();
    }
  }
}

// The values the gateway writes follow its own quoting; a user's scalar at a
// place the gateway rewrites is replaced, not kept.
TEST(YamlForms, ChangedValuesAreWrittenFresh) {
  const std::string text = "model:\n  default: off\n  context_length: 0755\nother: 0755\n";
  Result<std::vector<std::string>> out =
      write_agent_adapter_config("hermes", "hermes", {text}, 9527, "yes", "chat_completions");
  ASSERT_TRUE(out.ok()) << out.error().full_message();
  const auto view = yaml11_view((*out)[0]);
  EXPECT_EQ(describe(view, "/model/default"), "str yes") << (*out)[0];
  EXPECT_EQ(describe(view, "/model/context_length"), "int 493") << (*out)[0];
  EXPECT_EQ(describe(view, "/other"), "int 493") << (*out)[0];
}

// A render from an edited value keeps the forms of the current text first,
// then of the earlier one (the restore of an edited file).
TEST(YamlForms, RenderFollowsTheCurrentTextThenTheEarlierOne) {
  const json value = {{"a", false}, {"b", 493u}, {"c", "off"}, {"d", 1000u}};
  Result<std::string> text =
      render_config_text("config.yaml", value, "a: no\nc: off\n", "b: 0755\nc: 'off'\nd: 1000\n");
  ASSERT_TRUE(text.ok()) << text.error().message;
  const auto view = yaml11_view(*text);
  EXPECT_EQ(describe(view, "/a"), "bool false") << *text;
  EXPECT_EQ(describe(view, "/b"), "int 493") << *text;
  EXPECT_EQ(describe(view, "/c"), "bool false") << *text;  // the current text wins
  EXPECT_EQ(describe(view, "/d"), "int 1000") << *text;
  // Sources that do not parse are passed over.
  Result<std::string> plain = render_config_text("config.yaml", value, "a: [", "");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, *render_yaml(value));
}

TEST(YamlForms, RealHermesFilesReadTheSameAfterAConnect) {
  for (const char* name : {"hermes/config.channingwalton.yaml", "hermes/config.g-ohara.yaml"}) {
    const std::string text = test_support::agent_fixture(name);
    ASSERT_FALSE(text.empty()) << name;
    Result<std::vector<std::string>> out =
        write_agent_adapter_config("hermes", "hermes", {text}, 9527, "velmora/fast", "chat_completions");
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().full_message();
    expect_same_yaml11(text, (*out)[0], name);
  }
}

}  // namespace
}  // namespace velmora::agents
