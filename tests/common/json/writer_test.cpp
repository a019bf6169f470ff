#include "common/json/writer.h"

#include <gtest/gtest.h>

#include "support/recorded_json_support.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>

namespace velmora::json {
namespace {

// Bodies sent upstream and to clients are compared byte for byte, so the text
// of every kind of value is fixed here.
TEST(CompactJson, WritesParsedValues) {
  struct Case {
    const char* label;
    nlohmann::json value;
    std::string text;
  };
  const Case cases[] = {
      {"scalars", nlohmann::json::array({nullptr, true, false, 0, -7, std::numeric_limits<std::uint64_t>::max(), "s"}),
       R"([null,true,false,0,-7,18446744073709551615,"s"])"},
      {"floats", nlohmann::json::array({0.1, 1.0, -0.0, 1e16, 1e-5, 1.5e300}), "[0.1,1.0,-0.0,1e+16,1e-05,1.5e+300]"},
      {"nested, keys ascending", nlohmann::json::parse(R"({"b":{"z":[1,{"y":[]}],"a":{}},"a":[[],[null]]})"),
       R"({"a":[[],[null]],"b":{"a":{},"z":[1,{"y":[]}]}})"},
      {"empty containers", nlohmann::json::parse(R"([{},[],""])"), R"([{},[],""])"},
      {"escapes", nlohmann::json(std::string("q\"b\\/\b\f\n\r\t\x01\x1f\x7f", 13)),
       "\"q\\\"b\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\""},
      {"unicode as UTF-8", nlohmann::json{{"caf\xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8"}},
       "{\"caf\xC3\xA9\":\"\xE2\x82\xAC \xF0\x9F\x98\x80 \xE2\x80\xA8\"}"},
      {"stray byte replaced",
       nlohmann::json("a\xFF"
                      "b"),
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"lone continuation replaced", nlohmann::json("\x80x"), "\"\xEF\xBF\xBDx\""},
      // A cut-off sequence is one replacement, and the byte that cut it is kept.
      {"cut-off sequence before ASCII", nlohmann::json("\xE2\x82x"), "\"\xEF\xBF\xBDx\""},
      {"cut-off sequence at the end", nlohmann::json("a\xE2\x82"), "\"a\xEF\xBF\xBD\""},
      {"surrogate replaced byte by byte", nlohmann::json("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"invalid key replaced", nlohmann::json{{"k\xC3", 1}}, "{\"k\xEF\xBF\xBD\":1}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compact_json(c.value), c.text) << c.label;
    std::string out = "data: ";
    append_compact_json(out, c.value);
    EXPECT_EQ(out, "data: " + c.text) << c.label;
    std::string written;
    Writer w(written);
    w.begin_array();
    write_json(w, c.value);
    w.end_array();
    EXPECT_EQ(written, "[" + c.text + "]") << c.label;
    if (c.value.is_string()) {
      std::string quoted = "data: ";
      append_compact_string(quoted, c.value.get_ref<const std::string&>());
      EXPECT_EQ(quoted, "data: " + c.text) << c.label;
    }
  }
}

// Past the containers a writer tracks in place the rest are kept aside: every
// container, at each depth on either side of that edge, takes its comma back
// when it closes, so the sibling after it is separated.
TEST(CompactJson, DeepNestingKeepsEachLevelsCommas) {
  // Level n: [n,<level n+1>,"after"] when n is even, else {"a":n,"n":<level n+1>,"z":"after"}.
  const auto write_level = [](Writer& w, int level, int depth, const auto& self) -> void {
    if (level > depth) {
      w.string("innermost");
      return;
    }
    if (level % 2 == 0) {
      w.begin_array();
      w.u64(static_cast<std::uint64_t>(level));
      self(w, level + 1, depth, self);
      w.string("after");
      w.end_array();
    } else {
      w.begin_object();
      w.key("a");
      w.u64(static_cast<std::uint64_t>(level));
      w.key("n");
      self(w, level + 1, depth, self);
      w.key("z");
      w.string("after");
      w.end_object();
    }
  };
  for (const int depth : {1, 2, 63, 64, 65, 66, 127, 128, 129, 300}) {
    nlohmann::json value = "innermost";
    for (int level = depth; level > 0; --level) {
      value = level % 2 == 0 ? nlohmann::json::array({level, std::move(value), "after"})
                             : nlohmann::json{{"a", level}, {"n", std::move(value)}, {"z", "after"}};
    }
    std::string written;
    Writer w(written);
    w.begin_array();
    write_level(w, 1, depth, write_level);
    write_level(w, 1, depth, write_level);
    w.end_array();
    write_level(w, 1, depth, write_level);  // side by side at the top, as before any nesting
    EXPECT_EQ(written, "[" + value.dump() + "," + value.dump() + "]" + value.dump()) << "depth " << depth;
  }
}

TEST(CompactJson, OrderedValuesKeepTheirKeyOrder) {
  const std::string text = R"({"z":1,"a":{"m":[{"y":null,"b":"\u00e9"}],"c":2.5},"k\u0001":"v"})";
  EXPECT_EQ(compact_json(nlohmann::ordered_json::parse(text)),
            "{\"z\":1,\"a\":{\"m\":[{\"y\":null,\"b\":\"\xC3\xA9\"}],\"c\":2.5},\"k\\u0001\":\"v\"}");
  EXPECT_EQ(compact_json(nlohmann::json::parse(text)),
            "{\"a\":{\"c\":2.5,\"m\":[{\"b\":\"\xC3\xA9\",\"y\":null}]},\"k\\u0001\":\"v\",\"z\":1}");
  nlohmann::ordered_json bad;
  bad["second"] = "x\xC3";
  bad["first"] = 1;
  EXPECT_EQ(compact_json(bad), "{\"second\":\"x\xEF\xBF\xBD\",\"first\":1}");
}

// The compact text is written without the library's serializer; it must be the
// text that serializer writes, for every value and wherever in it a string
// holds invalid UTF-8 (that case is the library's to write).
std::string library_text(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void expect_library_text(const nlohmann::json& v, const std::string& label) {
  EXPECT_EQ(compact_json(v), library_text(v)) << label;
  std::string out = "x";
  append_compact_json(out, v);
  EXPECT_EQ(out, "x" + library_text(v)) << label;
}

TEST(CompactJson, WritesWhatTheLibrarySerializerWrites) {
  nlohmann::json late_invalid = nlohmann::json::parse(R"({"a":[1,2.5,{"b":"ok"}],"z":null})");
  late_invalid["z"] = "bad\xED\xA0\x80";  // invalid after much valid text: the whole value goes to the library
  nlohmann::json invalid_key = nlohmann::json::array({1, nlohmann::json::object({{"k\xFF", true}})});
  const std::pair<const char*, nlohmann::json> cases[] = {
      {"integers at the edges",
       nlohmann::json::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
                              std::numeric_limits<std::uint64_t>::max(), -1, 0})},
      {"floats", nlohmann::json::array({0.1, -0.0, 5e-324, 1.7976931348623157e308, 123456789012345680.0, 1e21, 1e-7,
                                        2.5, 100.0, 1.0 / 3})},
      {"non-finite floats",
       nlohmann::json::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()})},
      {"invalid UTF-8 late in the value", late_invalid},
      {"invalid UTF-8 in a key", invalid_key},
      {"control bytes and DEL", nlohmann::json(std::string("\x00\x1f\x7f\"\\/", 6))},
  };
  for (const auto& [label, value] : cases) expect_library_text(value, label);
}

// Random values against the library's public dump: floats from random bits and
// from short decimals (where the library's digits are not always the shortest),
// and strings mixing escapes, multi-byte characters and invalid bytes.
TEST(CompactJson, WritesRandomValuesAsTheLibraryDumps) {
  std::mt19937_64 rng(64);
  const std::string pieces[] = {"a",
                                " word",
                                "\"",
                                "\\",
                                "\n",
                                "\x01",
                                "\x1f",
                                "\x7f",
                                "\xC3\xA9",
                                "\xE2\x82\xAC",
                                "\xF0\x9F\x98\x80",
                                "\xFF",
                                "\x80",
                                "\xC0\xAF",
                                "\xE2\x82",
                                "\xED\xA0\x80",
                                "\xF4\x90"};
  const auto random_text = [&] {
    std::string text;
    for (std::uint64_t i = rng() % 6; i > 0; --i) text += pieces[rng() % std::size(pieces)];
    return text;
  };
  const auto random_double = [&] {
    const std::uint64_t bits = rng();
    if (bits % 2 == 0) {
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;  // non-finite ones included: the library writes null
    }
    return static_cast<double>(static_cast<std::int64_t>(bits % 2000001) - 1000000) / std::pow(10.0, (bits >> 40) % 12);
  };
  const auto random_value = [&](int depth, const auto& self) -> nlohmann::json {
    switch (rng() % (depth < 4 ? 8 : 6)) {
      case 0:
        return nullptr;
      case 1:
        return rng() % 2 == 0;
      case 2:
        return static_cast<std::int64_t>(rng());
      case 3:
        return rng();
      case 4:
        return random_double();
      case 5:
        return random_text();
      case 6: {
        nlohmann::json a = nlohmann::json::array();
        for (std::uint64_t i = rng() % 5; i > 0; --i) a.push_back(self(depth + 1, self));
        return a;
      }
      default: {
        nlohmann::json o = nlohmann::json::object();
        for (std::uint64_t i = rng() % 5; i > 0; --i) o[random_text()] = self(depth + 1, self);
        return o;
      }
    }
  };
  for (int round = 0; round < 3000; ++round) {
    const nlohmann::json value = random_value(0, random_value);
    expect_library_text(value, "round " + std::to_string(round));
    const std::string text = random_text();
    std::string quoted = "x";
    append_compact_string(quoted, text);
    ASSERT_EQ(quoted, "x" + library_text(nlohmann::json(text))) << round;
  }
  for (int round = 0; round < 20000; ++round) {
    const double v = random_double();
    if (!std::isfinite(v)) continue;
    std::string out = "[";
    append_dumped_f64(out, v);
    ASSERT_EQ(out, "[" + nlohmann::json(v).dump()) << round;
  }
}

// A string is appended after what the buffer holds, whether it needs no
// escape at all (written in one piece) or has one first, last or mid-word.
TEST(CompactJson, AppendsStringsAfterExistingText) {
  const std::string cases[] = {"",
                               "k",
                               "exactly8",
                               "a plain text of more than one word",
                               "\"first",
                               "last\n",
                               "mid\tword and more",
                               std::string(40, 'x') + "\xC3\xA9",
                               std::string("\x00", 1)};
  for (const std::string& text : cases) {
    std::string out = "{\"key\":";
    EXPECT_TRUE(append_quoted(out, text)) << text;
    EXPECT_EQ(out, "{\"key\":" + nlohmann::json(text).dump()) << text;
  }
}

// Long texts dense with escapes and replaced bytes outgrow any room made for
// them at the start: each is written as the concatenation of its pieces'
// texts, after what the buffer held.
TEST(CompactJson, QuotesLongTextsDenseWithEscapes) {
  const std::pair<std::string, std::string> pieces[] = {{"a", "a"},
                                                        {"plain text", "plain text"},
                                                        {"\"", "\\\""},
                                                        {"\\", "\\\\"},
                                                        {"\n", "\\n"},
                                                        {"\x01", "\\u0001"},
                                                        {"\x7f", "\x7f"},
                                                        {"\xC3\xA9", "\xC3\xA9"},
                                                        {"智", "智"},
                                                        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                                                        {"\xFF", "\xEF\xBF\xBD"},
                                                        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}};
  std::mt19937 rng(5);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    std::string expected = "[1,\"";
    bool valid = true;
    const int count = static_cast<int>(rng() % 400);
    for (int i = 0; i < count; ++i) {
      const auto& [piece, quoted] = pieces[rng() % std::size(pieces)];
      text += piece;
      expected += quoted;
      if (piece[0] == '\xFF' || piece[0] == '\xC0') valid = false;
    }
    expected += '"';
    std::string out = "[1,";
    EXPECT_EQ(append_quoted(out, text), valid) << round;
    ASSERT_EQ(out, expected) << round;
  }
}

TEST(CompactJson, WritesEveryRecordedReplyAsTheLibraryDoes) {
  const std::vector<std::string> texts = velmora::test_support::recorded_json_documents();
  ASSERT_GT(texts.size(), 100u);
  for (const std::string& t : texts) expect_library_text(nlohmann::json::parse(t), t.substr(0, 200));
}

}  // namespace
}  // namespace velmora::json
