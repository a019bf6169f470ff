/*
 * Checks the JSON readers and writers of two records, a journal and a backup, against exact texts.
 * Tables of input and expected message go through two helpers that reduce a parse result to one
 * string, so accepted and rejected inputs share one loop. Separate tests write a record, compare
 * the text, read it back and compare the values.
 */
#include "agents/ownership/ownership_records.h"

#include <gtest/gtest.h>

#include "support/record_support.h"

namespace velmora::agents {
namespace {

using config::test_support::ErrorCase;

std::string journal_error(std::string_view text) {
  auto r = parse_journal(text);
  return r.ok() ? "ok" : r.error().message;
}

std::string backup_error(std::string_view text) {
  auto r = parse_backup(text);
  return r.ok() ? "ok" : r.error().message;
}

TEST(JournalRecord, Reading) {
  // A value error carries the 1-based column of the value's last byte: in {"port":65536} the
  // number ends at byte 13, hence column 13. The array form takes members by position, so three
  // elements pass because model_ids may be absent, while a fifth is reported at the comma after
  // the fourth, column 15.
  const ErrorCase cases[] = {
      {"no model_ids", R"({"port":9527,"original":"a","applied":"b"})", "ok"},
      {"no original", R"({"port":9527,"applied":"b"})", "ok"},
      {"model_ids null", R"({"port":1,"applied":"b","model_ids":null})",
       "invalid type: null, expected a sequence at line 1 column 40"},
      {"port 65536", R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {"port -1", R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {"port fraction", R"({"port":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 11"},
      {"port as string", R"({"port":"9527"})", "invalid type: string \"9527\", expected u16 at line 1 column 14"},
      {"port and applied missing", R"({"original":null})", "missing field `port` at line 1 column 17"},
      {"applied null", R"({"applied":null})", "invalid type: null, expected a string at line 1 column 15"},
      {"unknown member", R"({"port":1,"applied":"","version":2})", "ok"},
      {"array of three", R"([1,null,"b"])", "ok"},
      {"array of two", R"([1,null])", "invalid length 2, expected struct Journal with 4 elements at line 1 column 8"},
      {"array of five", R"([1,null,"b",[],0])", "trailing characters at line 1 column 15"},
      {"text after", R"({"port":1,"applied":""}  x)", "trailing characters at line 1 column 26"},
      {"whitespace after", "{\"port\":1,\"applied\":\"\"}\r\n\t ", "ok"},
      {"invalid UTF-8 text", "{\"port\":1,\"applied\":\"\xc3\"}", "invalid unicode code point at line 1 column 22"},
      {"not a record", "1", "invalid type: integer `1`, expected struct Journal at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(journal_error(c.text), c.error) << c.label;
}

TEST(JournalRecord, WritesEveryMemberAndRoundTrips) {
  auto j = parse_journal(R"({"port":9527,"applied":"b"})");
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(j->original, std::nullopt);
  EXPECT_EQ(serialize_journal(*j), R"({"port":9527,"original":null,"applied":"b","model_ids":[]})");

  Journal full{
      65535, std::string("{\n  \"a\": \"\\u0000\"\n}\0", 20), "applied \xE4\xB8\xAD", {"m1", "m2"}, std::nullopt};
  auto back = parse_journal(serialize_journal(full));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, full);
}

TEST(BackupRecord, Reading) {
  // The array form is positional here too: [[null]] is a record whose list holds one null entry,
  // whereas [[],[]] has one element too many and fails at the comma in column 4.
  const ErrorCase cases[] = {
      {"no original", "{}", "missing field `original` at line 1 column 2"},
      {"original null", R"({"original":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {"empty list", R"({"original":[]})", "ok"},
      {"null entry", R"({"original":[null,[104,105]]})", "ok"},
      {"byte 256", R"({"original":[[256]]})", "invalid value: integer `256`, expected u8 at line 1 column 17"},
      {"byte -1", R"({"original":[[-1]]})", "invalid value: integer `-1`, expected u8 at line 1 column 16"},
      {"entry as string", R"({"original":["hi"]})",
       "invalid type: string \"hi\", expected a sequence at line 1 column 17"},
      {"empty array form", "[]", "invalid length 0, expected struct Backup with 1 element at line 1 column 2"},
      {"array form", "[[null]]", "ok"},
      {"array of two", "[[],[]]", "trailing characters at line 1 column 4"},
      {"text after", R"({"original":[]}])", "trailing characters at line 1 column 16"},
      {"not a record", "null", "invalid type: null, expected struct Backup at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_error(c.text), c.error) << c.label;
}

TEST(BackupRecord, WritesBytesAsDecimalArrays) {
  // A null entry and an empty one must stay apart, so they are written as null and []. The values
  // 0 and 255 are the ends of the u8 range.
  Backup b{{std::nullopt, std::vector<std::uint8_t>{0, 104, 255}, std::vector<std::uint8_t>{}}};
  EXPECT_EQ(serialize_backup(b), R"({"original":[null,[0,104,255],[]]})");
  auto back = parse_backup(serialize_backup(b));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, b);
}

}  // namespace
}  // namespace velmora::agents
