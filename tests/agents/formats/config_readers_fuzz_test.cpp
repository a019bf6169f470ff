// Mutated agent files through the YAML and dotenv readers and writers, a fixed
// number of rounds from a fixed seed: every text gives a value or an error
// with a message, never an exception or a crash, and whatever is read is
// written back to a text that reads as the same value.

#include <gtest/gtest.h>

#include <random>

#include "agents/formats/dotenv.h"
#include "agents/formats/yaml_value.h"
#include "common/json/value_equal.h"
#include "support/agents_support.h"

namespace velmora::agents {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pieces that steer mutations into the readers' corners.
const std::vector<std::string> kYamlPieces = {
    "&a ",      "*a",           "&b [",     "]",          "{",       "}",        ": ",    "- ",          "? ",
    "\n",       "\r",           "\r\n",     "\t",         "#",       "'",        "\"",    "\\r",         "|\n",
    ">-\n",     "!!str ",       "!!int ",   "!!float ",   "!!null ", "!custom ", "---\n", "...\n",       "~",
    "off",      "0755",         "1_000",    "2024-01-31", "1e3",     ".inf",     ",",     "%YAML 1.2\n", "\xEF\xBB\xBF",
    "\xC2\x85", "\xE2\x80\xA8", "<<: *a\n", "  ",
};
const std::vector<std::string> kDotenvPieces = {"=",  "\n", "\r", "\r\n",           "export ", "#",        " ",
                                                "\t", "\"", "'",  "GEMINI_API_KEY", "a=b",     "\xC2\xA0", "\\n"};

std::string mutate(std::string text, const std::vector<std::string>& pieces, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 4) {
      case 0:
        text.insert(at, pieces[rng() % pieces.size()]);
        break;
      case 1:
        if (!text.empty()) text.erase(std::min(at, text.size() - 1), 1 + rng() % 8);
        break;
      case 2:
        if (!text.empty()) text[std::min(at, text.size() - 1)] = static_cast<char>(rng() % 128);
        break;
      default: {
        // A copy of some other stretch of the text: repeated structure.
        if (text.empty()) break;
        const std::size_t from = rng() % text.size();
        text.insert(at, text.substr(from, 1 + rng() % 24));
        break;
      }
    }
  }
  return text;
}

std::vector<std::string> seeds(const std::vector<const char*>& fixtures, std::vector<std::string> extra) {
  for (const char* name : fixtures) extra.push_back(test_support::agent_fixture(name));
  return extra;
}

// A value's JSON text; bytes that are no UTF-8 are shown as U+FFFD.
std::string shown(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `rounds` mutations of `inputs`: each text is read or refused with a message,
// and what is read is written, fresh and following the text's forms, to a text
// that reads back as the same value. Returns how many texts were read.
int fuzz_yaml_round_trip(const std::vector<std::string>& inputs, const std::vector<std::string>& pieces,
                         std::uint32_t seed, int rounds) {
  std::mt19937 rng(seed);
  int read = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string text = mutate(inputs[rng() % inputs.size()], pieces, rng);
    Result<json> value = parse_yaml_document(text);
    if (!value.ok()) {
      EXPECT_FALSE(value.error().message.empty()) << text;
      continue;
    }
    ++read;
    for (bool with_forms : {false, true}) {
      Result<std::string> written = with_forms ? render_yaml(*value, {text}) : render_yaml(*value);
      EXPECT_TRUE(written.ok()) << text << "\n" << written.error().message;
      if (!written.ok()) return read;
      Result<json> again = parse_yaml_document(*written);
      EXPECT_TRUE(again.ok()) << "from\n" << text << "\nwritten\n" << *written << "\n" << again.error().message;
      if (!again.ok()) return read;
      EXPECT_TRUE(velmora::json::json_values_equal(*again, *value))
          << "from\n"
          << text << "\nwritten\n"
          << *written << "\nread " << shown(*value) << "\nthen " << shown(*again);
    }
  }
  return read;
}

TEST(ConfigReadersFuzz, YamlReadsOrRefusesAndWhatItReadsWritesBack) {
  const std::vector<std::string> inputs =
      seeds({"hermes/config.g-ohara.yaml", "omp/config.ahstn.yml", "omp/models.phatblat.yml"},
            {"a: &x {b: [1, 2, *x]}\n", "base: &b {k: v}\nuse: *b\nlist: [*b, *b]\n", "k: \"x\\r\"\nl: |\n  one\n",
             "- off\n- 0755\n- 1_000\n- 2024-01-31\n- !!str 12\n", "{a: [b, {c: d}], e: 'f'}\n"});
  // the mutations leave enough readable texts to test the writer
  EXPECT_GT(fuzz_yaml_round_trip(inputs, kYamlPieces, 20261217, 1500), 100);
}

// Keys near and past the 1,024 characters an implicit key may hold, once
// written: long plain keys, block keys whose line breaks are escaped when
// written, keys of escapes, at the top and nested, in files of real agents.
TEST(ConfigReadersFuzz, YamlKeysPastTheImplicitLimitWriteBack) {
  const auto repeated = [](std::string_view piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
  };
  const std::string hermes = test_support::read_bytes(test_support::agent_fixtures() / "hermes/config.g-ohara.yaml");
  const std::string literal_key = "? |\n" + repeated("  xxxxxxx\n", 120) + ": v\n";
  const std::vector<std::string> inputs = {
      hermes + literal_key,
      "model:\n  default: m\n" + literal_key + "z: 1\n",
      repeated("k", 1000) + ": v\n" + repeated("j", 1020) + ": [1, 2]\n",
      "? " + repeated("k", 1100) + "\n: {a: 1, b: [x, y]}\n",
      "? \"" + repeated("\\x01", 300) + "\"\n: v\n",
      "? \"" + repeated("\\u2028", 350) + "\"\n: v\n",
      "list:\n- a: 1\n  ? |\n" + repeated("    yyyyyyy\n", 120) + "  : [1, {b: 2}]\n",
      "{" + repeated("f", 1000) + ": v, g: [" + repeated("h", 1000) + "]}\n",
  };
  std::vector<std::string> pieces = kYamlPieces;
  for (std::string piece : {std::string(300, 'k'), std::string("\\x01\\x01\\x01"), std::string("\\u2028"),
                            std::string("\n  xxxxxxx"), std::string("\"")}) {
    pieces.push_back(std::move(piece));
  }
  EXPECT_GT(fuzz_yaml_round_trip(inputs, pieces, 20261218, 1500), 100);
}

TEST(ConfigReadersFuzz, DotenvReadsEverythingAndWhatItReadsWritesBack) {
  const std::vector<std::string> inputs =
      seeds({"gemini/env.geminikit.env"}, {"A=1\nexport B = two\n# note\n\nC=\"q\"\r\n", "=\n==\nx\n"});
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutate(inputs[rng() % inputs.size()], kDotenvPieces, rng);
    const json value = parse_dotenv(text);
    ASSERT_TRUE(value.is_object());
    // The format has no escapes: a value ending in CR (a last line without its
    // LF) and a key that itself begins with "export " or "#" (read from behind
    // an export prefix) cannot be written back.
    bool writable = true;
    for (const auto& [key, member] : value.items()) {
      ASSERT_TRUE(member.is_string()) << text;
      EXPECT_EQ(key.find_first_of("=\n"), std::string::npos) << text;
      writable = writable && !member.get_ref<const std::string&>().ends_with('\r') && !key.starts_with("export ") &&
                 !key.starts_with('#');
    }
    if (!writable) continue;
    const std::string written = render_dotenv(value, text);
    EXPECT_TRUE(written.ends_with('\n')) << text;
    EXPECT_TRUE(velmora::json::json_values_equal(parse_dotenv(written), value)) << "from\n"
                                                                                << text << "\nwritten\n"
                                                                                << written;
  }
}

}  // namespace
}  // namespace velmora::agents
