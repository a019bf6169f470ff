/*
 * Checks how a user's config is recovered from three versions of it: before the gateway connected,
 * as the gateway wrote it, and as it stands now. A generic three-way merge comes first. A second
 * step then looks at a list of model and provider paths and puts the original back where the
 * current value is still one of the gateway's own names, which the merge alone would take for a
 * user edit. Absence is a value of its own throughout, because a missing file or member must be
 * told apart from an empty one.
 */
#include "agents/ownership/owned_merge.h"

#include <gtest/gtest.h>

namespace velmora::agents {
namespace {

using nlohmann::json;

// Distinct from JSON null: it stands for a file or member that does not exist.
const OptionalValue kAbsent = std::nullopt;

// Results are compared as text because nlohmann's `==` treats 1 and 1.0 as equal, while `dump`
// gives `1` and `1.0`. An absent value cannot be confused with the JSON string, which dumps with
// its quotes.
std::string show(const OptionalValue& v) {
  return v ? v->dump() : "absent";
}

struct MergeCase {
  const char* label;
  OptionalValue original, applied, current, expected;
};

// At each place, if the gateway changed nothing the current value stays, and if nobody has touched
// the gateway's value since, the original returns. Otherwise objects are merged member by member
// and any other conflict goes to the user. In the first row `a` was left alone by the gateway, so
// the user's 2 stays, `p` still equals the applied value and had no original, so it goes, and `u`
// is the user's addition.
TEST(CollectOwnedValues, CaseTable) {
  const MergeCase cases[] = {
      {"gateway member goes, user change and addition stay", json{{"a", 1}}, json{{"a", 1}, {"p", "velmora"}},
       json{{"a", 2}, {"p", "velmora"}, {"u", 3}}, json{{"a", 2}, {"u", 3}}},
      {"file created by the gateway and untouched: absent", kAbsent, json{{"p", 1}}, json{{"p", 1}}, kAbsent},
      {"untouched place keeps current", json{{"a", 1}}, json{{"a", 1}}, json{{"a", 5}}, json{{"a", 5}}},
      {"untouched place and no current", json{{"a", 1}}, json{{"a", 1}}, kAbsent, kAbsent},
      {"both absent: current", kAbsent, kAbsent, json(7), json(7)},
      {"gateway removed, user left it removed: original", json{{"k", "v"}}, kAbsent, kAbsent, json{{"k", "v"}}},
      {"gateway removed, user wrote it again: current", json(1), kAbsent, json(2), json(2)},
      {"gateway changed, user removed: absent", json("a"), json("b"), kAbsent, kAbsent},
      {"gateway changed, nobody since: original", json("a"), json("b"), json("b"), json("a")},
      {"gateway changed, user changed too: user wins", json("a"), json("b"), json("c"), json("c")},
      {"user replaced an object by a scalar", json{{"x", 1}}, json{{"x", 2}}, json(3), json(3)},
      {"1 and 1.0 differ", json(1), json(1.0), json(1.0), json(1)},
      {"1.0 is a user edit of 1", json("orig"), json(1), json(1.0), json(1.0)},
      {"nested gateway table removed, user key inside kept", json{{"env", {{"A", "1"}}}},
       json{{"env", {{"A", "1"}, {"URL", "gw"}}}}, json{{"env", {{"A", "1"}, {"URL", "gw"}, {"MINE", "m"}}}},
       json{{"env", {{"A", "1"}, {"MINE", "m"}}}}},
      {"gateway-created object emptied: removed", json::object(), json{{"env", {{"URL", "gw"}}}},
       json{{"env", {{"URL", "gw"}}}, {"k", 1}}, json{{"k", 1}}},
      {"a member the gateway removed comes back beside a user addition", json{{"p", 1}}, json{{"q", 1}},
       json{{"q", 1}, {"z", 1}}, json{{"p", 1}, {"z", 1}}},
      {"original member the gateway removed comes back", json{{"a", 1}, {"b", 2}}, json{{"a", 1}},
       json{{"a", 1}, {"c", 3}}, json{{"a", 1}, {"b", 2}, {"c", 3}}},
  };
  for (const MergeCase& c : cases) {
    EXPECT_EQ(show(collect_owned_values(c.original, c.applied, c.current)), show(c.expected)) << c.label;
  }
}

// `ids` holds extra model ids to treat as the gateway's, besides those the applied value lists
// itself.
struct OwnedCase {
  const char* label;
  OptionalValue original;
  json applied;
  OptionalValue current;
  std::vector<std::string> ids;
  OptionalValue expected;
};

// With original `gpt-5`, applied `velmora/a` and current `velmora/b`, the plain merge would keep
// `velmora/b` as an edit. The second step recognises the name as the gateway's and returns
// `gpt-5`, whereas `my-own` is unknown to it and stays. A name is recognised by its `velmora/`
// prefix, by the catalogue inside the applied value (`q/n` in the fourth row), or by the ids
// passed in. An absent merge result must not be turned into an object by this step.
TEST(OwnedValues, CaseTable) {
  const OwnedCase cases[] = {
      {"virtual model without an original model is removed",
       json{{"x", 1}},
       json{{"x", 1}, {"model", "velmora/a"}},
       json{{"x", 1}, {"model", "velmora/b"}},
       {},
       json{{"x", 1}}},
      {"switch between virtual names gives the original back",
       json{{"model", "gpt-5"}},
       json{{"model", "velmora/a"}},
       json{{"model", "velmora/b"}},
       {},
       json{{"model", "gpt-5"}}},
      {"a model the catalogue did not list stays",
       json{{"model", "gpt-5"}},
       json{{"model", "velmora/a"}},
       json{{"model", "my-own"}},
       {},
       json{{"model", "my-own"}}},
      {"a catalogue id of applied counts",
       json{{"model", "gpt-5"}},
       json{{"model", "p/m"}, {"models", json::array({{{"slug", "p/m"}}, {{"slug", "q/n"}}})}},
       json{{"model", "q/n"}, {"models", json::array({{{"slug", "p/m"}}, {{"slug", "q/n"}}})}},
       {},
       json{{"model", "gpt-5"}}},
      {"a given model id counts",
       json{{"model", "gpt-5"}},
       json{{"model", "x"}},
       json{{"model", "other/id"}},
       {"other/id"},
       json{{"model", "gpt-5"}}},
      {"model_provider velmora is the gateway's",
       json{{"model_provider", "openai"}},
       json{{"model_provider", "velmora"}, {"k", 1}},
       json{{"model_provider", "velmora"}, {"k", 2}},
       {},
       json{{"model_provider", "openai"}, {"k", 2}}},
      {"env model names put back",
       json{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"MINE", "1"}}}},
       json{
           {"env", {{"ANTHROPIC_MODEL", "velmora/r"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9527"}, {"MINE", "1"}}}},
       json{
           {"env", {{"ANTHROPIC_MODEL", "velmora/s"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9527"}, {"MINE", "2"}}}},
       {},
       json{{"env", {{"ANTHROPIC_MODEL", "opus"}, {"MINE", "2"}}}}},
      {"profiles from current",
       json{{"profiles", {{"p", {{"model", "o3"}}}}}},
       json{{"profiles", {{"p", {{"model", "velmora/x"}}}}}},
       json{{"profiles", {{"p", {{"model", "velmora/y"}}}}}},
       {},
       json{{"profiles", {{"p", {{"model", "o3"}}}}}}},
      {"model roles from current",
       json{{"modelRoles", json::object()}},
       json{{"modelRoles", {{"default", "velmora/x"}}}},
       json{{"modelRoles", {{"default", "velmora/y"}, {"fast", "f"}}}},
       {},
       json{{"modelRoles", {{"fast", "f"}}}}},
      {"absent merge stays absent", kAbsent, json{{"model", "velmora/x"}}, json{{"model", "velmora/x"}}, {}, kAbsent},
      {"no current: merge result", json{{"a", 1}}, json{{"a", 2}}, kAbsent, {}, kAbsent},
      {"parent not an object: unchanged",
       json{{"model", {{"name", "n"}}}},
       json{{"model", "velmora/a"}},
       json{{"model", "velmora/b"}},
       {},
       json{{"model", {{"name", "n"}}}}},
  };
  for (const OwnedCase& c : cases) {
    EXPECT_EQ(show(owned_values(c.original, c.applied, c.current, c.ids)), show(c.expected)) << c.label;
  }
}

TEST(OwnedPaths, FixedTableThenCurrentPaths) {
  const std::vector<ValuePath> fixed = owned_paths(std::nullopt);
  // An assertion that stops the test, since the lines below index into the vector.
  ASSERT_EQ(fixed.size(), 14u);
  EXPECT_EQ(fixed.front(), ValuePath({"model"}));
  EXPECT_EQ(fixed[7], ValuePath({"agents", "defaults", "model", "primary"}));
  EXPECT_EQ(fixed.back(), ValuePath({"env", "ANTHROPIC_DEFAULT_FABLE_MODEL"}));
  // Paths that depend on the user's own names follow the fixed 14: one for each of the two roles
  // and two for the profile, giving 18. Roles come out as a, b although b is written first,
  // because nlohmann keeps object members sorted. Profile `z` has neither member, yet both of its
  // paths are listed.
  const std::vector<ValuePath> more =
      owned_paths(json{{"modelRoles", {{"b", 1}, {"a", 1}}}, {"profiles", {{"z", {}}}}});
  ASSERT_EQ(more.size(), 18u);
  EXPECT_EQ(more[14], ValuePath({"modelRoles", "a"}));
  EXPECT_EQ(more[15], ValuePath({"modelRoles", "b"}));
  EXPECT_EQ(more[16], ValuePath({"profiles", "z", "model_provider"}));
  EXPECT_EQ(more[17], ValuePath({"profiles", "z", "model"}));
}

}  // namespace
}  // namespace velmora::agents
