// The TOML catalogue writers on catalogues of a thousand entries: the texts
// they produce are pinned by digest, so that a faster way of writing them
// cannot change a byte. The digests were taken from the one-edit-at-a-time
// editor that the writers used before.

#include <gtest/gtest.h>

#include "agents/formats/adapter_writers.h"
#include "agents/formats/model_catalog.h"
#include "agents/formats/toml_support.h"
#include "common/sha256.h"

namespace velmora::agents {
namespace {

using config::Entry;
using test_support::read_fixture;

// Ids of every shape a catalogue holds: bare keys, provider/model names that
// need quoting, dots inside one key, and names with quotes and "#".
std::vector<Entry> catalogue(std::size_t n, std::size_t offset = 0) {
  std::vector<Entry> out;
  for (std::size_t k = offset; k < offset + n; ++k) {
    const std::string i = std::to_string(k);
    switch (k % 4) {
      case 0:
        out.push_back({"route" + i, "velmora/route" + i, "Route " + i});
        break;
      case 1:
        out.push_back({"model/or" + i, "openrouter/vendor/m" + i + ":free", "M #" + i});
        break;
      case 2:
        out.push_back({"model/b" + i, "bare" + i, "Say \"" + i + "\""});
        break;
      default:
        out.push_back({"model/d" + i, "anthropic/claude-4." + i, "Claude 4." + i});
        break;
    }
  }
  return out;
}

std::string connect(const std::string& agent, const std::string& text, const std::vector<Entry>& entries) {
  auto written = write_agent_adapter_config(agent, agent, {text}, 9527, entries.front().binding, "chat_completions");
  EXPECT_TRUE(written.ok()) << written.error().full_message();
  if (!written.ok()) return {};
  std::vector<std::string> texts = std::move(written).value();
  Status s = apply_model_catalog(agent, entries.front().binding, entries, texts);
  EXPECT_TRUE(s.ok()) << s.error().full_message();
  return texts.front();
}

// A connected file as a user may leave it: comments above and below some of
// the gateway's tables, one of their own tables in between, no final line
// break.
std::string hand_edited(std::string text, const std::string& table_prefix) {
  std::string out;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t lf = text.find('\n', at);
    const std::string line = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at + 1);
    if (line.rfind(table_prefix, 0) == 0) {
      ++count;
      if (count % 97 == 0) out += "# kept above " + std::to_string(count) + "\n";
      if (count % 89 == 0) out += "# loose " + std::to_string(count) + "\n\n";
      if (count == 300) out += "[" + table_prefix.substr(1) + "mine\"]\nprovider = \"other\"\n\n";
    }
    out += line;
    if (line.rfind(table_prefix, 0) == 0 && count % 53 == 0) out += "# right below the header\n";
    at += line.size();
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(LargeCatalog, TomlWritersKeepTheirBytes) {
  struct Row {
    std::string agent;
    std::string fixture;  // empty: no file yet
    std::string table_prefix;
    std::string first, edited, changed;  // digests
  };
  const Row rows[] = {
      {"kimi", "", "[models.\"", "92870e0c559451460d88184f2f649e2d5d9be4d05cdd4065daa2cec88643db07",
       "91b849985b8a03c289945655ec10875245290b9483127706d11001a4695b75ba",
       "770307bdd92254c4bd26a0fb461a6d4f11f7c7a4bebbd2a7a33fc9107c15a56a"},
      {"kimi", "kimi/config.troopai.toml", "[models.\"",
       "9ef711e0b81793272bce11c3185f5ff4c4252298ef929eeb0d4a326cb1240b22",
       "3d24e54c84e11fb2f3a2e40e8607269df7dd0ad817c0275deab537a2b4de1067",
       "b9c8d5b6460380bd7f8e2b945c338277f51faac7f7e85dbc68e9bb04a8f8c563"},
      {"kimi", "kimi/config.kimi-cli-docs.toml", "[models.\"",
       "b48496dea09dfafe06c06642846343e9707aeb7266caecc7e40cdf146945c311",
       "53a8c6c07bfb1b1054b2ff092db1c09693e27ff2bfc8e80212f6240ace15d74c",
       "2080919757bb88575605ebbe2376fc49c69794e8b07d300f763299976a59ac94"},
      {"grok", "", "[model.\"", "dc7e0d7ede2551f4f0044f46d99c55d61ab3df02aa1814c046ae97d1ba5535f5",
       "f691ef36209de87a1ea1ffa7c9857d0c16986dad337672630d1674a3923a7c41",
       "9a7e6198973f95a8bb525061f67158e92fa05751f1d32f1047b11e744b1eeccc"},
      {"grok", "grok/config.phall1.toml", "[model.\"",
       "3f2f01df05f7973fdec2a8b01efb375f0b8971ce4d056727164343f0bea1b30a",
       "3e8177663dc558b2f4334d84de839b0a982f276aa3731de3b8a54605d8d56464",
       "40fd185da6ca2eb894078d25b474c2a910b74b43b85125174c8cb15a7d0c70b1"},
      {"grok", "grok/config.phatblat.toml", "[model.\"",
       "cb57ab4aa1d0193d1933abe9de176c75ba00d16502478c64e4adb7b58e221d16",
       "4da908b9561df10a1307afe9d9a1fa7bffdcb716ba3f488e98ac0ffca2a0b19b",
       "d82bb42b1933f088a90d2bf3a0f62e1503b825c9b255ed8b03a32bd07280c217"},
  };
  const std::vector<Entry> thousand = catalogue(1000);
  // Seven tenths of the entries gone, four hundred new ones.
  std::vector<Entry> changed = catalogue(300, 700);
  for (const Entry& e : catalogue(400, 1000)) changed.push_back(e);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.agent + " " + row.fixture);
    const std::string before = row.fixture.empty() ? "" : read_fixture(row.fixture);
    const std::string first = connect(row.agent, before, thousand);
    const std::string again = connect(row.agent, first, thousand);
    const std::string edited = connect(row.agent, hand_edited(first, row.table_prefix), thousand);
    const std::string other = connect(row.agent, first, changed);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(validate_toml(edited).ok());
    EXPECT_EQ(sha256_hex(first), row.first);
    EXPECT_EQ(sha256_hex(edited), row.edited);
    EXPECT_EQ(sha256_hex(other), row.changed);
  }
}

}  // namespace
}  // namespace velmora::agents
