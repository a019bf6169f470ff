/*
 * Exercises an editor that changes TOML text in place and leaves the bytes around each edit as
 * they were. A test parses a text into a TomlDocument, edits it directly or through a TomlTable
 * handle for one path, and compares the resulting text, often byte for byte. A handle works on the
 * document it came from, so an insert through it shows up in that document's text. Tests on real
 * files compare the text before and after an edit to see what was removed and inserted, and the
 * batch calls near the end are held to the text that the same edits give when made one key at a
 * time.
 */
#include "agents/formats/toml_edit.h"

#include "agents/formats/toml_support.h"

namespace velmora::agents {
namespace {

using test_support::parse_or_fail;
using test_support::read_fixture;
using test_support::splice_between;

// Both the one-byte variant test and the real-file edit test walk this list. A file added here
// needs LF line ends and must not already use the probe names those tests insert, such as
// velmora_new_key or a velmora table, because they expect pure insertions.
const char* const kFixtures[] = {
    "codex/config.feiskyer.toml", "codex/config.vegerot.toml",      "codex/plan.config.urmzd.toml",
    "kimi/config.troopai.toml",   "kimi/config.kimi-cli-docs.toml", "grok/config.phall1.toml",
    "grok/config.phatblat.toml",
};

// One document with every kind of key.
const char* const kAllKinds =
    "top = 1\n"
    "dot.a = 1\n"
    "dot.deep.b = 2\n"
    "inl = { x = 1, sub = { y = 2 }, d.e = 3 }\n"
    "arr = [1, 2]\n"
    "[std]\n"
    "k = \"v\" # note\n"
    "[imp.child]\n"
    "z = 1\n"
    "[[aot]]\n"
    "n = 1\n"
    "[aot.sub]\n"
    "m = 1\n"
    "[\"q.uoted\".'lit']\n"
    "w = 1\n";

TEST(TomlDocument, ClassifiesEveryKindOfKey) {
  auto doc = parse_or_fail(kAllKinds);
  struct Row {
    TomlPath path;
    TomlKind kind;
  };
  // The empty path is the root. A table that exists just because a longer header names it, like
  // imp through [imp.child], is implicit, while one made by a key such as dot.a is dotted.
  // Anything reached through an array of tables, even aot.n, reports array_of_tables because the
  // path does not say which element is meant. A path that continues below a plain value, like
  // top.below, is absent.
  const Row rows[] = {
      {{}, TomlKind::standard_table},
      {{"top"}, TomlKind::value},
      {{"arr"}, TomlKind::value},
      {{"dot"}, TomlKind::dotted_table},
      {{"dot", "deep"}, TomlKind::dotted_table},
      {{"dot", "a"}, TomlKind::value},
      {{"inl"}, TomlKind::inline_table},
      {{"inl", "sub"}, TomlKind::inline_table},
      {{"inl", "sub", "y"}, TomlKind::value},
      {{"inl", "d"}, TomlKind::dotted_table},
      {{"std"}, TomlKind::standard_table},
      {{"std", "k"}, TomlKind::value},
      {{"imp"}, TomlKind::implicit_table},
      {{"imp", "child"}, TomlKind::standard_table},
      {{"aot"}, TomlKind::array_of_tables},
      {{"aot", "sub"}, TomlKind::array_of_tables},
      {{"aot", "n"}, TomlKind::array_of_tables},
      {{"q.uoted", "lit"}, TomlKind::standard_table},
      {{"q.uoted"}, TomlKind::implicit_table},
      {{"missing"}, TomlKind::absent},
      {{"std", "missing"}, TomlKind::absent},
      {{"top", "below"}, TomlKind::absent},
  };
  for (const auto& row : rows) {
    // The rows have no label, so the path is printed to tell which one failed.
    EXPECT_EQ(doc.kind(row.path), row.kind) << ::testing::PrintToString(row.path);
  }
  // Keys come in the order of their first appearance and once each: dot is set on two lines but
  // listed once, and imp is listed although it has no header of its own.
  EXPECT_EQ(doc.keys({}), (std::vector<std::string>{"top", "dot", "inl", "arr", "std", "imp", "aot", "q.uoted"}));
  EXPECT_EQ(doc.keys({"inl"}), (std::vector<std::string>{"x", "sub", "d"}));
  EXPECT_EQ(doc.get_string({"std", "k"}), "v");
  // The key exists but holds an integer. A value of another type gives nullopt rather than its
  // text.
  EXPECT_EQ(doc.get_string({"top"}), std::nullopt);
}

TEST(TomlDocument, RejectsInvalidTextWithTheReadersPosition) {
  auto doc = TomlDocument::parse("a = 1\nb = \n");
  ASSERT_FALSE(doc.ok());
  EXPECT_NE(doc.error().message.find("line 2"), std::string::npos) << doc.error().message;
  // TOML forbids defining the same table twice, so this is refused although each line is well
  // formed alone.
  EXPECT_FALSE(TomlDocument::parse("[a]\n[a]\n").ok());
  // A text of nothing but white space is a valid, empty document.
  EXPECT_TRUE(TomlDocument::parse(" \n\t\r\n").ok());
}

TEST(TomlRender, WritesBasicStringsAndBareOrQuotedKeys) {
  struct Row {
    std::string in, string, key;
  };
  const Row rows[] = {
      {"plain", "\"plain\"", "plain"},
      {"a-b_9", "\"a-b_9\"", "a-b_9"},
      {"", "\"\"", "\"\""},
      {"b/c", "\"b/c\"", "\"b/c\""},
      {"x.y", "\"x.y\"", "\"x.y\""},
      {"q\"b\\", "\"q\\\"b\\\\\"", "\"q\\\"b\\\\\""},
      {"t\tn\nr\rf\fb\b", "\"t\\tn\\nr\\rf\\fb\\b\"", "\"t\\tn\\nr\\rf\\fb\\b\""},
      {std::string("nul\x01\x7f", 5), "\"nul\\u0001\\u007F\"", "\"nul\\u0001\\u007F\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\"", "\"caf\xC3\xA9\""},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(render_toml_string(row.in), row.string);
    EXPECT_EQ(render_toml_key(row.in), row.key);
    // Every rendering reads back as the same text.
    auto doc = parse_or_fail(render_toml_key(row.in) + " = " + render_toml_string(row.in) + "\n");
    // The lookup path has a single element, so "x.y" is found just when its key was quoted.
    // Written bare it would read back as y inside x.
    EXPECT_EQ(doc.get_string({row.in}), row.in);
  }
}

TEST(TomlDocument, SetReplacesAValueInItsPlace) {
  const std::string before = read_fixture("codex/config.feiskyer.toml");
  auto doc = parse_or_fail(before);
  ASSERT_TRUE(doc.root().insert("model", std::string("velmora/fast")).ok());
  // The splice leaves out what the old and new text share at both ends. The quotes stand around
  // both values, which is why they appear in neither removed nor inserted.
  auto s = splice_between(before, doc.text());
  EXPECT_EQ(s.removed, "gpt-5.2");
  EXPECT_EQ(s.inserted, "velmora/fast");

  // A value inside an inline table, with the odd spacing kept.
  auto provider = toml_table(doc.root(), "model_providers");
  ASSERT_TRUE(provider.ok());
  auto github = toml_table(*provider, "github");
  ASSERT_TRUE(github.ok());
  auto headers = toml_table(*github, "http_headers");
  ASSERT_TRUE(headers.ok());
  EXPECT_EQ(headers->kind(), TomlKind::inline_table);
  // The second baseline is taken after the first edit, so the next splice shows the header change
  // alone.
  const std::string mid = doc.text();
  ASSERT_TRUE(headers->insert("Authorization", std::string("x")).ok());
  s = splice_between(mid, doc.text());
  EXPECT_EQ(s.removed, "Bearer sk-dummy");
  EXPECT_EQ(s.inserted, "x");
  // The key also keeps the quotes the user gave it, though a freshly rendered Authorization would
  // be bare.
  EXPECT_NE(doc.text().find("{ \"Authorization\"= \"x\"}"), std::string::npos);

  // A trailing comment and an integer.
  auto small = parse_or_fail("[std]\nk = \"v\" # note\n");
  // The new value may have another type than the old one. The explicit int64_t selects the integer
  // form, and the replacement ends where the old value ended, so the comment behind it survives.
  ASSERT_TRUE(TomlTable(small, {"std"}).insert("k", std::int64_t{128000}).ok());
  EXPECT_EQ(small.text(), "[std]\nk = 128000 # note\n");
}

TEST(TomlDocument, SetReplacesATableByAValue) {
  auto doc = parse_or_fail("a = 1\n\n[default_model]\nx = 1\n\n[b]\ny = 2\n");
  // The value cannot take the place of the table, since a key line after a header belongs to that
  // header. The header and its keys are removed and the new line joins the root keys, after a = 1
  // and before the blank line that precedes [b].
  ASSERT_TRUE(doc.root().insert("default_model", std::string("velmora")).ok());
  EXPECT_EQ(doc.text(), "a = 1\ndefault_model = \"velmora\"\n\n[b]\ny = 2\n");
}

TEST(TomlDocument, NewRootKeysFollowTheLastRootKey) {
  struct Row {
    const char* label;
    std::string before, after;
  };
  // A root key must stand above the first header, or TOML would read it as a member of that table.
  // With no root key to follow, it goes in front of the first header and of the comment directly
  // above it, with a blank line after it; a comment set apart by a blank line counts as the file's
  // own and stays on top. The new line takes the line ending of the text, and a missing final
  // break is added first.
  const Row rows[] = {
      {"empty", "", "k = \"v\"\n"},
      {"no final break", "a = 1", "a = 1\nk = \"v\"\n"},
      {"after keys, before tables", "a = 1\n\n[t]\nb = 2\n", "a = 1\nk = \"v\"\n\n[t]\nb = 2\n"},
      {"header first", "[t]\nb = 2\n", "k = \"v\"\n\n[t]\nb = 2\n"},
      {"comment kept with its header", "# about t\n[t]\n", "k = \"v\"\n\n# about t\n[t]\n"},
      {"file comment stays first", "# file\n\n[t]\n", "# file\n\nk = \"v\"\n\n[t]\n"},
      {"CR LF", "a = 1\r\n[t]\r\n", "a = 1\r\nk = \"v\"\r\n[t]\r\n"},
  };
  for (const auto& row : rows) {
    auto doc = parse_or_fail(row.before);
    ASSERT_TRUE(doc.root().insert("k", std::string("v")).ok()) << row.label;
    EXPECT_EQ(doc.text(), row.after) << row.label;
  }
}

TEST(TomlDocument, NewKeysOfTablesOfEveryKind) {
  struct Row {
    const char* label;
    std::string before;
    TomlPath table;
    std::string after;
  };
  // The kind of the table decides how the key is written. A standard table takes it after its last
  // key, an implicit one first gets its own header ahead of its sub-table, a dotted one repeats
  // the prefix (t.k), and an inline one takes it inside the braces. A table not yet in the text
  // goes after the last sibling with the same parent, here [p.y] after [p.x], or at the end when
  // there is no sibling header.
  const Row rows[] = {
      {"standard", "[t]\na = 1\n\n[u]\n", {"t"}, "[t]\na = 1\nk = \"v\"\n\n[u]\n"},
      {"standard, no keys", "[t]\n[u]\n", {"t"}, "[t]\nk = \"v\"\n[u]\n"},
      {"header at the end", "[t]", {"t"}, "[t]\nk = \"v\"\n"},
      {"implicit", "a = 1\n\n# sub\n[t.s]\nb = 1\n", {"t"}, "a = 1\n\n[t]\nk = \"v\"\n\n# sub\n[t.s]\nb = 1\n"},
      {"dotted", "t.a = 1\nt.b = 2\nz = 3\n", {"t"}, "t.a = 1\nt.b = 2\nt.k = \"v\"\nz = 3\n"},
      {"dotted, deeper", "[s]\nt.u.a = 1\n", {"s", "t"}, "[s]\nt.u.a = 1\nt.k = \"v\"\n"},
      {"inline", "t = { a = 1 }\n", {"t"}, "t = { a = 1, k = \"v\" }\n"},
      {"inline, empty", "t = {}\n", {"t"}, "t = { k = \"v\" }\n"},
      {"inline, nested", "t = { s = { a = 1 } }\n", {"t", "s"}, "t = { s = { a = 1, k = \"v\" } }\n"},
      {"dotted inside inline", "t = { s.a = 1 }\n", {"t", "s"}, "t = { s.a = 1, s.k = \"v\" }\n"},
      {"new table", "a = 1\n", {"n", "b/c"}, "a = 1\n\n[n.\"b/c\"]\nk = \"v\"\n"},
      {"new table after its siblings",
       "[p.x]\na = 1\n\n[m]\n",
       {"p", "y"},
       "[p.x]\na = 1\n\n[p.y]\nk = \"v\"\n\n[m]\n"},
      {"new table before a comment block that follows its sibling",
       "[p.x]\na = 1\n\n# later\n\n[q]\n",
       {"p", "y"},
       "[p.x]\na = 1\n\n[p.y]\nk = \"v\"\n\n# later\n\n[q]\n"},
      {"a commented-out key stays with its table",
       "[p.x]\na = 1\n# b = 2\n\n[q]\n",
       {"p", "y"},
       "[p.x]\na = 1\n# b = 2\n\n[p.y]\nk = \"v\"\n\n[q]\n"},
      {"new table at the end, trailing blank line kept",
       "[p.x]\na = 1\n\n",
       {"p", "y"},
       "[p.x]\na = 1\n\n[p.y]\nk = \"v\"\n\n"},
      {"new table under a dotted one",
       "a = 1\np.x = 1\n\n[q]\n",
       {"p", "y"},
       "a = 1\np.x = 1\n\n[q]\n\n[p.y]\nk = \"v\"\n"},
  };
  for (const auto& row : rows) {
    auto doc = parse_or_fail(row.before);
    // The handle is built straight from a path, which need not exist yet: in the "new table" row
    // the insert writes the header as well as the key.
    ASSERT_TRUE(TomlTable(doc, row.table).insert("k", std::string("v")).ok()) << row.label;
    EXPECT_EQ(doc.text(), row.after) << row.label;
    // Matching text does not prove that the document still finds the key after the edit, so it is
    // also looked up under the table's path with k appended.
    EXPECT_EQ(doc.get_string([&] {
      auto p = row.table;
      p.push_back("k");
      return p;
    }()),
              "v")
        << row.label;
  }
}

TEST(TomlTableLookup, CreatesOrReturnsTablesAndRefusesValues) {
  auto doc = parse_or_fail("s = \"x\"\ninl = { a = 1 }\n[[arr]]\nb = 1\n");
  auto fresh = toml_table(doc.root(), "fresh");
  ASSERT_TRUE(fresh.ok());
  // Left empty, a new standard table writes nothing, but it is there.
  EXPECT_EQ(doc.text(), "s = \"x\"\ninl = { a = 1 }\n[[arr]]\nb = 1\n");
  // The document remembers the empty table without any text for it, so kind, contains and a second
  // lookup must agree that it exists.
  EXPECT_EQ(fresh->kind(), TomlKind::standard_table);
  EXPECT_TRUE(doc.root().contains("fresh"));
  EXPECT_TRUE(toml_table(doc.root(), "fresh").ok());
  auto deeper = toml_table(*fresh, "b/c");
  ASSERT_TRUE(deeper.ok());
  // Writing the first key puts out the header of the deepest table and none for its parent fresh.
  ASSERT_TRUE(deeper->insert("k", std::int64_t{1}).ok());
  EXPECT_EQ(doc.text(), "s = \"x\"\ninl = { a = 1 }\n[[arr]]\nb = 1\n\n[fresh.\"b/c\"]\nk = 1\n");
  // The handle reports the present state, not the one at its creation: with [fresh."b/c"] written
  // and no [fresh], the same handle now names an implicit table.
  EXPECT_EQ(fresh->kind(), TomlKind::implicit_table);

  auto inl = toml_table(doc.root(), "inl");
  ASSERT_TRUE(inl.ok());
  // Inside an inline parent a new table has no header to wait for. It is written at once as sub =
  // {}, unlike the standard table above, and later inserts fill those braces.
  auto sub = toml_table(*inl, "sub");
  ASSERT_TRUE(sub.ok());
  EXPECT_NE(doc.text().find("inl = { a = 1, sub = {} }"), std::string::npos) << doc.text();
  ASSERT_TRUE(sub->insert("z", std::string("y")).ok());
  EXPECT_NE(doc.text().find("inl = { a = 1, sub = { z = \"y\" } }"), std::string::npos);

  // A string and an array of tables are both refused, since neither is a single table that keys
  // could be put into.
  for (const char* key : {"s", "arr"}) {
    auto bad = toml_table(doc.root(), key);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, std::string("Invalid table: ") + key);
  }
  // A refused lookup must not leave a half-made edit behind, so the text is compared with the copy
  // taken before it.
  const std::string kept = doc.text();
  EXPECT_FALSE(toml_table(*inl, "a").ok());
  EXPECT_EQ(doc.text(), kept);

  // An inline member replaced by a new empty table.
  auto providers = parse_or_fail("p = { velmora = { name = \"x\" }, other = {} }\n");
  // The old member goes with its content and the new one is appended, which is why velmora ends up
  // behind other.
  ASSERT_TRUE(providers.set_empty_inline({"p"}, "velmora").ok());
  EXPECT_EQ(providers.text(), "p = { other = {}, velmora = {} }\n");
  // The root is not an inline table, so there are no braces to put the member in and the call
  // fails.
  EXPECT_FALSE(providers.set_empty_inline({}, "q").ok());
}

TEST(TomlDocument, RemovesKeysEntriesAndTablesWithTheirSubTables) {
  struct Row {
    const char* label;
    std::string before;
    TomlPath table;
    std::string key;
    std::string after;
  };
  // Removing an inline entry also takes one comma, so {a, b, c} stays well formed whichever entry
  // goes, and the last one leaves {}. A table takes its sub-tables and the blank line that set it
  // apart, but comments that belong to what follows stay. Dotted keys are removed wherever they
  // stand, even with other keys between them, and an array of tables loses each of its elements.
  const Row rows[] = {
      {"key line", "a = 1\nb = 2 # c\nc = 3\n", {}, "b", "a = 1\nc = 3\n"},
      {"first entry", "t = { a = 1, b = 2, c = 3 }\n", {"t"}, "a", "t = { b = 2, c = 3 }\n"},
      {"middle entry", "t = { a = 1, b = 2, c = 3 }\n", {"t"}, "b", "t = { a = 1, c = 3 }\n"},
      {"last entry", "t = { a = 1, b = 2, c = 3 }\n", {"t"}, "c", "t = { a = 1, b = 2 }\n"},
      {"only entry", "t = { a = 1 }\n", {"t"}, "a", "t = {}\n"},
      {"inline table", "t = { a = 1 }\nu = 2\n", {}, "t", "u = 2\n"},
      {"nested inline table", "t = { a = { b = 1 }, c = 2 }\n", {"t"}, "a", "t = { c = 2 }\n"},
      {"dotted keys in an inline table", "t = { s.a = 1, c = 3, s.b = 2 }\n", {"t"}, "s", "t = { c = 3 }\n"},
      {"table with sub-tables",
       "[m.a]\nx = 1\n\n[m.a.s]\ny = 1\n\n# b\n[m.b]\nz = 1\n",
       {"m"},
       "a",
       "# b\n[m.b]\nz = 1\n"},
      {"last table", "[m.b]\nz = 1\n\n[m.a]\nx = 1\n", {"m"}, "a", "[m.b]\nz = 1\n"},
      {"last table, trailing blank line kept", "[m.b]\nz = 1\n\n[m.a]\nx = 1\n\n", {"m"}, "a", "[m.b]\nz = 1\n\n"},
      {"comments after a table stay", "[m.a]\nx = 1\n\n# about b\n\n[m.b]\n", {"m"}, "a", "# about b\n\n[m.b]\n"},
      {"comments at the end stay", "a = 1\n\n[m.a]\nx = 1\n\n# end\n", {"m"}, "a", "a = 1\n\n# end\n"},
      {"dotted table", "t.a = 1\nu = 1\nt.b = 2\n", {}, "t", "u = 1\n"},
      {"dotted key in a table", "[s]\nt.a = 1\nu = 1\n", {"s", "t"}, "a", "[s]\nu = 1\n"},
      {"array of tables", "a = 1\n\n[[h]]\nx = 1\n\n[[h]]\nx = 2\n", {}, "h", "a = 1\n"},
      {"missing", "a = 1\n", {}, "zz", "a = 1\n"},
  };
  for (const auto& row : rows) {
    auto doc = parse_or_fail(row.before);
    // Removal must succeed for the "missing" row too: a key that is not there is no error and
    // leaves the text unchanged.
    ASSERT_TRUE(doc.remove(row.table, row.key).ok()) << row.label;
    EXPECT_EQ(doc.text(), row.after) << row.label;
  }
}

TEST(TomlDocument, RemovingASubTableOfARealFileKeepsEverythingElse) {
  const std::string before = read_fixture("codex/config.vegerot.toml");
  auto doc = parse_or_fail(before);
  ASSERT_TRUE(doc.remove({"mcp_servers"}, "chrome_devtools").ok());
  // The table and its seven tool tables go, up to the next table of the file.
  const auto from = before.find("[mcp_servers.chrome_devtools]\n");
  // This relies on the order of the fixture: the table after the last tool table must be
  // mcp_servers.codebase, or the expected cut would be too long or too short.
  const auto to = before.find("[mcp_servers.codebase]\n");
  // Both headers must be found before the substr calls. With npos as its start, the second would
  // throw instead of reporting a failed expectation.
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  EXPECT_EQ(doc.text(), before.substr(0, from) + before.substr(to));
  EXPECT_EQ(doc.kind({"mcp_servers", "chrome_devtools", "tools", "click"}), TomlKind::absent);
  EXPECT_EQ(doc.kind({"mcp_servers", "codebase", "env_http_headers"}), TomlKind::standard_table);
}

TEST(TomlDocument, CopiesATableUnderANewKey) {
  auto doc = parse_or_fail(
      "[model.velmora]\nname = \"Velmora\" # ours\nmodel = \"m\"\napi_key = 'k'\n"
      "\n[model.velmora.extra_headers]\nx = \"1\"\n\n[models]\ndefault = \"velmora\"\n");
  // The copy is taken before the original is removed and must not depend on it afterwards. This
  // order is what renames a table.
  auto copy = doc.copy_table({"model", "velmora"});
  ASSERT_TRUE(copy.ok());
  EXPECT_FALSE(copy->inline_form);
  ASSERT_TRUE(doc.remove({"model"}, "velmora").ok());
  // Replacements whose key is in the copy are written at that member's place, and the others are
  // appended, as with added.
  ASSERT_TRUE(
      doc.insert_copy(
             {"model"}, "velmora/fast", *copy,
             {{"name", std::string("Fast")}, {"model", std::string("velmora/fast")}, {"added", std::int64_t{3}}})
          .ok());
  // Members keep their order and raw value text, so 'k' keeps its single quotes, but the comment
  // behind name is not carried over. The sub-table becomes the dotted key extra_headers.x, so the
  // copy needs just one header.
  EXPECT_EQ(doc.text(),
            "[models]\ndefault = \"velmora\"\n\n[model.\"velmora/fast\"]\nname = \"Fast\"\n"
            "model = \"velmora/fast\"\napi_key = 'k'\nextra_headers.x = \"1\"\nadded = 3\n");
  // A copy never overwrites: the key now exists, so the second insert fails.
  EXPECT_FALSE(doc.insert_copy({"model"}, "velmora/fast", *copy, {}).ok());

  auto inl = parse_or_fail("model = { velmora = { name = \"V\", h = { a = 1 } } }\n");
  auto icopy = inl.copy_table({"model", "velmora"});
  ASSERT_TRUE(icopy.ok());
  EXPECT_TRUE(icopy->inline_form);
  // A copy of an inline table goes into the inline parent as a new last entry. Its nested table h
  // comes along, and name is replaced in place.
  ASSERT_TRUE(inl.insert_copy({"model"}, "x", *icopy, {{"name", std::string("X")}}).ok());
  EXPECT_EQ(inl.text(), "model = { velmora = { name = \"V\", h = { a = 1 } }, x = { name = \"X\", h = { a = 1 } } }\n");
  // The path leads to a string, and just tables can be copied.
  EXPECT_FALSE(inl.copy_table({"model", "velmora", "name"}).ok());
}

// Syntax that a line-based reading gets wrong: header-like lines inside strings,
// arrays over several lines, spaced dotted keys, date-times with a space.
TEST(TomlDocument, FindsItsWayThroughEveryValueForm) {
  // In s, the escaped quote is followed by two more, which do not close the string. The five
  // quotes at the end are two of content and three that close it, and l ends the same way with
  // single quotes. The header-like lines in both are therefore plain text.
  const std::string before =
      "\xEF\xBB\xBF"
      R"toml(# bom
s = """
[not.a.table]
x = \""" # """""
l = '''
[nor.this]'''''
lit = 'C:\path # not a comment'
esc = "\u00e9\U0001F600\""
arr = [
  1, # one
  [2, 3],
  { a = [4] },
]
when = 1979-05-27 07:32:00Z
f = -1.5e+3
[ a . "b c" . 'd' ]
k = true
)toml";
  auto doc = parse_or_fail(before);
  EXPECT_EQ(doc.kind({"not"}), TomlKind::absent);
  EXPECT_EQ(doc.kind({"nor"}), TomlKind::absent);
  EXPECT_EQ(doc.kind({"a", "b c", "d"}), TomlKind::standard_table);
  EXPECT_EQ(doc.kind({"when"}), TomlKind::value);
  EXPECT_EQ(doc.keys({}), (std::vector<std::string>{"s", "l", "lit", "esc", "arr", "when", "f", "a"}));
  EXPECT_EQ(doc.get_string({"esc"}), "\xC3\xA9\xF0\x9F\x98\x80\"");

  ASSERT_TRUE(doc.root().insert("new", std::string("n")).ok());
  ASSERT_TRUE(TomlTable(doc, {"a", "b c", "d"}).insert("k2", std::int64_t{2}).ok());
  ASSERT_TRUE(doc.root().insert("when", std::string("later")).ok());
  std::string expected = before;
  // The date-time is 20 characters long with its space. An editor that took the space for the end
  // of the value would leave the time behind.
  expected.replace(expected.find("1979-05-27 07:32:00Z"), 20, "\"later\"");
  // The new root key follows f, directly before the spaced header, and not at the end of the file,
  // where it would belong to that table.
  expected.insert(expected.find("[ a ."), "new = \"n\"\n");
  expected += "k2 = 2\n";
  EXPECT_EQ(doc.text(), expected);
  // The array spans five lines with a comment and nested brackets. Its removal must end at the
  // matching bracket and leave the keys behind it alone.
  ASSERT_TRUE(doc.remove({}, "arr").ok());
  EXPECT_EQ(doc.text().find("arr ="), std::string::npos);
  EXPECT_NE(doc.text().find("when = \"later\"\nf = -1.5e+3\nnew"), std::string::npos);
}

// Whatever the TOML reader accepts, the editor can follow and edit: one-byte
// changes of the real files with the bytes that matter to the syntax, at every
// 31st position (the reader throws on each rejected text, slow under the
// sanitizers).
TEST(TomlDocument, FollowsEveryVariantTheReaderAccepts) {
  const std::string bytes = "\"'[]={.#\n";
  int accepted = 0;
  for (const char* name : kFixtures) {
    const std::string base = read_fixture(name);
    // Each position gives one deletion and nine insertions, so ten variants. The bound includes
    // the end of the text, where a byte can still be inserted but none deleted, hence the check
    // before the erase.
    for (std::size_t pos = 0; pos <= base.size(); pos += 31) {
      std::vector<std::string> variants;
      if (pos < base.size()) variants.push_back(std::string(base).erase(pos, 1));
      for (char b : bytes) variants.push_back(std::string(base).insert(pos, 1, b));
      for (const auto& text : variants) {
        // Variants that the reader refuses say nothing about the editor and are skipped. For the
        // others, a parse failure or a failed edit is a fault of the editor.
        if (!validate_toml(text).ok()) continue;
        ++accepted;
        auto doc = TomlDocument::parse(text);
        ASSERT_TRUE(doc.ok()) << name << " at " << pos << ": " << doc.error().message;
        // The two edits need different places: the root key has to find the end of the root
        // section, and the new table a spot among the headers. A misread quote or bracket would
        // upset either.
        ASSERT_TRUE(doc->root().insert("velmora_probe", std::int64_t{1}).ok()) << name << " at " << pos;
        auto t = toml_table(doc->root(), "velmora_probe_table");
        ASSERT_TRUE(t.ok());
        ASSERT_TRUE(t->insert("k", std::string("v")).ok()) << name << " at " << pos;
      }
    }
  }
  // Without this floor the test would pass even if nearly every variant were refused and nothing
  // was checked.
  EXPECT_GT(accepted, 20);
}

// The edits that point Codex at the gateway: root keys set in place, the
// provider table reached (a new inline table inside an inline parent), headers
// added. Everything the user wrote stays.
TEST(TomlDocument, CodexProviderEditsKeepTheUsersFile) {
  struct Row {
    const char* label;
    std::string before;
  };
  const Row rows[] = {
      {"feiskyer", read_fixture("codex/config.feiskyer.toml")},
      {"vegerot", read_fixture("codex/config.vegerot.toml")},
      {"profile overlay", read_fixture("codex/plan.config.urmzd.toml")},
      {"inline providers", "model = \"x\"\nmodel_providers = { velmora = { name = \"old\", keep = 1 } }\n"},
      {"inline headers", "[model_providers.velmora]\nhttp_headers = { a = \"b\" }\nextra = true\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto doc = parse_or_fail(row.before);
    auto root = doc.root();
    for (const char* key : {"model", "model_provider", "model_catalog_json", "web_search"}) {
      // Some rows have these keys and some do not. The same call replaces a value or adds a key,
      // so the caller need not tell the cases apart.
      ASSERT_TRUE(root.insert(key, std::string("v-") + key).ok());
    }
    auto providers = toml_table(root, "model_providers");
    ASSERT_TRUE(providers.ok());
    const bool inline_parent = providers->kind() == TomlKind::inline_table;
    if (inline_parent) {
      // Without this step, toml_table would return the user's existing entry and old members such
      // as keep would stay in it.
      ASSERT_TRUE(doc.set_empty_inline(providers->path(), "velmora").ok());
    }
    auto velmora = toml_table(*providers, "velmora");
    ASSERT_TRUE(velmora.ok());
    ASSERT_TRUE(velmora->insert("name", std::string("Velmora")).ok());
    ASSERT_TRUE(velmora->insert("base_url", std::string("http://127.0.0.1:9527/v1")).ok());
    auto headers = toml_table(*velmora, "http_headers");
    ASSERT_TRUE(headers.ok());
    ASSERT_TRUE(headers->insert("x-velmora-agent", std::string("codex")).ok());

    // The rows end up with headers, inline tables or a mix of both, so the result is checked by
    // its parsed values rather than by one expected text.
    const auto value = test_support::toml_json(doc.text());
    EXPECT_EQ(value["model_provider"], "v-model_provider");
    EXPECT_EQ(value["model_providers"]["velmora"]["name"], "Velmora");
    EXPECT_EQ(value["model_providers"]["velmora"]["http_headers"]["x-velmora-agent"], "codex");
    // An inline provider entry is replaced as a whole.
    if (inline_parent) {
      EXPECT_FALSE(value["model_providers"]["velmora"].contains("keep"));
    }
    // Each line of the user's file is still there, apart from the edited ones.
    std::istringstream lines(row.before);
    for (std::string line; std::getline(lines, line);) {
      // Calling rfind with position 0 tests for a prefix. Any line with an inline table is exempt,
      // since entries may be added inside its braces. Lines that set model_catalog_json or
      // web_search are not exempt, so a row that already gives them another value would fail here.
      const bool edited = line.rfind("model = ", 0) == 0 || line.rfind("model_provider = ", 0) == 0 ||
                          line.find(" = {") != std::string::npos;
      if (!edited) {
        EXPECT_NE(doc.text().find(line), std::string::npos) << line;
      }
    }
  }
}

// Every edit of every real file changes only the bytes it must, and the result
// reads back.
TEST(TomlDocument, EditsOfRealFilesTouchOnlyTheirOwnBytes) {
  for (const char* name : kFixtures) {
    SCOPED_TRACE(name);
    const std::string before = read_fixture(name);
    {
      auto doc = parse_or_fail(before);
      ASSERT_TRUE(doc.root().insert("velmora_new_key", std::string("v")).ok());
      auto s = splice_between(before, doc.text());
      EXPECT_TRUE(s.removed.empty()) << s.removed;
      // The match includes the line break, so the key has a whole line to itself.
      EXPECT_NE(s.inserted.find("velmora_new_key = \"v\"\n"), std::string::npos);
      EXPECT_TRUE(validate_toml(doc.text()).ok());
    }
    {
      auto doc = parse_or_fail(before);
      // Neither velmora nor "a b" exists yet. The two lookups write nothing, and the insert puts
      // out one header for the full path, with the space forcing quotes.
      auto t = toml_table(doc.root(), "velmora");
      ASSERT_TRUE(t.ok());
      auto sub = toml_table(*t, "a b");
      ASSERT_TRUE(sub.ok());
      ASSERT_TRUE(sub->insert("k", std::int64_t{7}).ok());
      auto s = splice_between(before, doc.text());
      EXPECT_TRUE(s.removed.empty()) << s.removed;
      EXPECT_NE(s.inserted.find("[velmora.\"a b\"]\nk = 7\n"), std::string::npos);
      EXPECT_TRUE(validate_toml(doc.text()).ok());
    }
    {
      // Every top-level key, replaced or removed on its own.
      auto probe = parse_or_fail(before);
      // The probe just lists the keys. Each edit starts from a fresh parse, so a splice shows the
      // effect of one edit and not of those before it.
      for (const auto& key : probe.keys({})) {
        SCOPED_TRACE(key);
        auto doc = parse_or_fail(before);
        // The kind is read before the removal, after which it would be absent.
        const TomlKind kind = doc.kind({key});
        ASSERT_TRUE(doc.remove({}, key).ok());
        auto s = splice_between(before, doc.text());
        EXPECT_TRUE(s.inserted.empty()) << s.inserted;
        EXPECT_EQ(doc.kind({key}), TomlKind::absent);
        // Replacement is tried for plain values alone, because setting a table to a value moves it
        // to the root keys and so touches more than one place.
        if (kind == TomlKind::value) {
          auto set = parse_or_fail(before);
          ASSERT_TRUE(set.root().insert(key, std::string("x")).ok());
          auto r = splice_between(before, set.text());
          // No line break among the inserted bytes means that the new value stayed on the line of
          // the old one.
          EXPECT_EQ(r.inserted.find('\n'), std::string::npos) << r.inserted;
          EXPECT_EQ(set.get_string({key}), "x");
        }
      }
    }
  }
}

}  // namespace
}  // namespace velmora::agents

namespace velmora::agents {
namespace {

// Many keys removed or many tables written in one call give the text that one
// call per key gives, whatever stands around the tables: comments above,
// below and between them, blank lines or none, a table at the very end, CRLF
// line ends, a byte order mark, and the forms that go one key at a time
// (dotted keys, deeper tables, inline tables, arrays of tables).
TEST(TomlDocument, BatchEditsWriteWhatOneEditPerKeyWrites) {
  struct Row {
    const char* label;
    std::string text;
    TomlPath path;
    std::vector<std::string> keys;
  };
  // Each table has different surroundings: a comment below a, a loose one after b, one right above
  // c, nothing but a comment in d, blank lines after e, and no final line break after f. [keep]
  // splits the run, so the tables to remove are not all adjacent.
  const std::string tables =
      "# head\n[m.a]\nx = 1\n# below a\n\n[m.b]\ny = 2\n\n# loose\n\n# above c\n[m.c]\n\n[keep]\nk = 1\n"
      "[m.d]\n# right below the header\n[m.e]\nz = 3\n\n\n[m.f]\nw = 4";
  std::string crlf;
  // Turns each LF into CR LF and copies other characters, so both texts differ in their line ends
  // alone.
  for (char c : tables) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const Row rows[] = {
      {"every table", tables, {"m"}, {"a", "b", "c", "d", "e", "f"}},
      {"every other table", tables, {"m"}, {"b", "d", "f"}},
      {"out of order, twice, and missing", tables, {"m"}, {"e", "a", "zz", "e", "c"}},
      {"the last ones", tables, {"m"}, {"f", "e"}},
      {"CRLF", crlf, {"m"}, {"a", "c", "d", "f"}},
      {"byte order mark", "\xEF\xBB\xBF# mark\n[m.a]\nx = 1\n# tail of a\n[m.b]\ny = 1\n", {"m"}, {"a", "b"}},
      {"comments run together", "[m.a]\nx = 1\n# after a\n[m.b]\n# after b\n[m.c]\n\n# lead\n[n]\n", {"m"}, {"b", "c"}},
      {"a later table first", "[m.a]\nx = 1\n# tail of a\n[m.b]\ny = 1\n[m.c]\n", {"m"}, {"b", "a"}},
      {"a later table first, its comments left",
       "[m.a]\nx = 1\n# tail of a\n# above b\n[m.b]\n[m.c]\n",
       {"m"},
       {"b", "a", "c"}},
      {"root keys before", "top = 1\n# c\n[m.a]\nx = 1\n[m.b]\n", {"m"}, {"a", "b"}},
      {"dotted key", "m.a.x = 1\n[m.b]\ny = 1\n", {"m"}, {"a", "b"}},
      {"deeper table", "[m.a]\nx = 1\n[m.a.sub]\ny = 1\n[m.b]\n", {"m"}, {"a", "b"}},
      {"inline table", "[m]\na = { x = 1 }\n[m.b]\ny = 1\n", {"m"}, {"a", "b"}},
      {"array of tables", "[[m.a]]\nx = 1\n[m.b]\ny = 1\n", {"m"}, {"a", "b"}},
      {"under an inline table", "m = { a = { x = 1 }, b = { y = 2 }, c = 3 }\n", {"m"}, {"a", "c"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TomlDocument one = parse_or_fail(row.text);
    // Keys are removed in the order of the row, not of the text. Which table goes first can decide
    // whom a comment between two tables belongs to, and the batch must give the same result. A
    // missing or repeated key changes nothing.
    for (const auto& key : row.keys) ASSERT_TRUE(one.remove(row.path, key).ok());
    TomlDocument batch = parse_or_fail(row.text);
    ASSERT_TRUE(batch.remove_keys(row.path, row.keys).ok());
    EXPECT_EQ(batch.text(), one.text());

    // And tables written into what is left, as copies with and without
    // members of their own.
    const TomlTableCopy copy{false, {{{"provider"}, "\"velmora\""}, {{"model"}, "\"\""}}};
    std::vector<std::pair<std::string, TomlReplacements>> added;
    // The keys n.2 and "q r" need quotes in a header, the others do not.
    for (const char* key : {"n1", "n.2", "q r", "n3"}) added.push_back({key, {{"model", std::string(key)}}});
    // The first copy has a model member, so the replacement takes its place after provider. The
    // empty copy has none, so model is added as the only member.
    for (const TomlTableCopy& from : {copy, TomlTableCopy{}}) {
      TomlDocument each = parse_or_fail(one.text());
      for (const auto& [key, replace] : added) ASSERT_TRUE(each.insert_copy(row.path, key, from, replace).ok());
      // Both ways start from the same text, the one left after the removals, so any difference
      // comes from the batch call itself.
      TomlDocument run = parse_or_fail(one.text());
      ASSERT_TRUE(run.insert_copies(row.path, from, added).ok());
      EXPECT_EQ(run.text(), each.text());
    }
  }
}

TEST(TomlDocument, SetAllWritesWhatOneSetPerKeyWrites) {
  const std::string text = "[t]\na = \"old\" # note\nb = { x = 1 }\nc = [1, 2]\n\n[u]\nd = 1\n";
  // The remarks on the cases describe the table t; in other places the same keys may be new. When
  // a key is listed twice, the later value wins, so a ends as "2". The name n.1 is one quoted key,
  // not a path.
  const std::vector<TomlReplacements> cases = {
      {{"a", std::string("new")}, {"b", std::int64_t{2}}, {"c", std::string("list")}},  // all in place
      {{"c", std::string("x")}, {"z", std::int64_t{3}}, {"a", std::string("y")}},       // one new key
      {{"a", std::string("1")}, {"a", std::string("2")}},                               // one key twice
      {{"n.1", std::string("x")}, {"n2", std::int64_t{3}}},                             // all new
  };
  // The table with keys, a table with only its header (at the very end of a
  // text without a final line break), a table not written yet, the root, a
  // dotted and an inline table.
  const std::vector<std::pair<std::string, TomlPath>> places = {
      {text, {"t"}}, {text + "[h]", {"h"}}, {text, {"new", "deep"}},
      {text, {}},    {"d.a = 1\n", {"d"}},  {"i = { a = \"old\" }\n", {"i"}},
  };
  // Each of the four cases is tried in each of the six places, which gives mixes of replaced and
  // added keys for several kinds of table.
  for (const auto& [doc, path] : places) {
    for (const auto& values : cases) {
      TomlDocument each = parse_or_fail(doc);
      for (const auto& [key, value] : values) ASSERT_TRUE(each.set(path, key, value).ok());
      TomlDocument all = parse_or_fail(doc);
      ASSERT_TRUE(all.set_all(path, values).ok());
      EXPECT_EQ(all.text(), each.text()) << doc;
    }
  }
}

TEST(TomlDocument, BatchInsertRefusesKeysThatExistOrRepeat) {
  TomlDocument doc = parse_or_fail("[m.a]\nx = 1\n");
  const std::string before = doc.text();
  // In both lists the offending key comes last: a is already in the text, and the second b repeats
  // the first. The expected message can therefore use keys.back().
  for (const auto& keys : {std::vector<std::string>{"b", "a"}, std::vector<std::string>{"b", "c", "b"}}) {
    std::vector<std::pair<std::string, TomlReplacements>> tables;
    for (const auto& key : keys) tables.push_back({key, {{"x", std::int64_t{1}}}});
    Status s = doc.insert_copies({"m"}, TomlTableCopy{}, tables);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message, "Key already exists: " + keys.back());
    // The keys before the bad one must not be written either: a refused batch leaves the text as
    // it was, without b or c.
    EXPECT_EQ(doc.text(), before);
  }
}

}  // namespace
}  // namespace velmora::agents
