// Reading the current gateway binding back from each adapter agent's files.

#include "agents/formats/adapter_binding.h"

#include <gtest/gtest.h>

#include "agents/formats/adapter_writers.h"
#include "agents/formats/model_catalog.h"

namespace velmora::agents {
namespace {

// One read-back check. `first` and `second` are the texts handed to adapter_binding_from_texts and
// `binding` is what it must return. An empty optional means a missing file in the first two, and
// no gateway binding found in the last.
struct Case {
  const char* label;
  const char* agent;
  std::optional<std::string> first;
  std::optional<std::string> second;
  std::optional<std::string> binding;
};

// The reader takes off the first `velmora/`, which is the provider key, and keeps the rest, so
// `velmora/velmora/fast` gives `velmora/fast`. The cursor and custom id rows reuse this text to
// show that the agent id, not the content, decides whether anything is read.
const std::string kOpencodeLocal =
    R"({"model":"velmora/velmora/fast","provider":{"velmora":{"options":{"baseURL":"http://127.0.0.1:9527/v1"}}}})";

// The three places a Hermes binding can come from hold different values, so the result shows which
// one won: `fast`, from velmora_default_binding. Later rows take the sources away in turn and get
// `header-binding`, then the plain default `d`.
const std::string kHermesGateway = R"(model:
  provider: velmora
  base_url: http://127.0.0.1:9527/v1
  default: velmora/fast
providers:
  velmora:
    velmora_default_binding: fast
    extra_headers:
      x-velmora-binding: header-binding
)";

// Rows are grouped by agent. For Hermes with provider `openrouter` on a local URL, the binding
// stored under `velmora` is passed over and the default `d` is returned. For Gemini, a base URL
// line that starts with `export` is not counted.
const std::vector<Case>& cases() {
  // Built on the first call, from inside a running test, when the namespace-scope strings copied
  // into it are already constructed.
  static const std::vector<Case> table{
      // opencode
      {"opencode local", "opencode", kOpencodeLocal, std::nullopt, "velmora/fast"},
      {"opencode localhost is not the gateway", "opencode",
       R"({"model":"velmora/fast","provider":{"velmora":{"options":{"baseURL":"http://localhost:9527/v1"}}}})",
       std::nullopt, std::nullopt},
      {"opencode other port still counts", "opencode",
       R"({"model":"velmora/m","provider":{"velmora":{"options":{"baseURL":"http://127.0.0.1:1"}}}})", std::nullopt,
       "m"},
      {"opencode model of another provider", "opencode",
       R"({"model":"anthropic/x","provider":{"velmora":{"options":{"baseURL":"http://127.0.0.1:9527"}}}})",
       std::nullopt, std::nullopt},
      {"opencode no base URL", "opencode", R"({"model":"velmora/fast"})", std::nullopt, std::nullopt},
      {"opencode JSONC comments", "opencode",
       "// mine\n{model: 'velmora/a', provider: {velmora: {options: {baseURL: 'http://127.0.0.1:9'}}},}", std::nullopt,
       "a"},
      {"opencode broken JSON", "opencode", R"({"model":"velmora/a",)", std::nullopt, std::nullopt},
      {"opencode model not a string", "opencode",
       R"({"model":7,"provider":{"velmora":{"options":{"baseURL":"http://127.0.0.1:9"}}}})", std::nullopt,
       std::nullopt},
      {"missing first file", "opencode", std::nullopt, std::nullopt, std::nullopt},
      // openclaw
      {"openclaw primary", "openclaw",
       R"({"agents":{"defaults":{"model":{"primary":"velmora/model/m1"}}},)"
       R"("models":{"providers":{"velmora":{"baseUrl":"http://127.0.0.1:9527/v1"}}}})",
       std::nullopt, "model/m1"},
      {"openclaw other primary", "openclaw",
       R"({"agents":{"defaults":{"model":{"primary":"anthropic/x"}}},)"
       R"("models":{"providers":{"velmora":{"baseUrl":"http://127.0.0.1:9527/v1"}}}})",
       std::nullopt, std::nullopt},
      // kimi
      {"kimi gateway default", "kimi",
       "default_model = \"velmora/fast\"\n[providers.velmora]\nbase_url = \"http://127.0.0.1:9527/v1\"\n"
       "[models.\"velmora/fast\"]\nprovider = \"velmora\"\nmodel = \"velmora/fast\"\n",
       std::nullopt, "velmora/fast"},
      {"kimi default of another provider", "kimi",
       "default_model = \"mine\"\n[providers.velmora]\nbase_url = \"http://127.0.0.1:9527/v1\"\n"
       "[models.mine]\nprovider = \"other\"\nmodel = \"m\"\n",
       std::nullopt, std::nullopt},
      {"kimi broken TOML", "kimi", "default_model = \n", std::nullopt, std::nullopt},
      // grok
      {"grok default", "grok",
       "[models]\ndefault = \"velmora/fast\"\n[model.\"velmora/fast\"]\nmodel = \"velmora/fast\"\n"
       "base_url = \"http://127.0.0.1:9527/v1\"\n",
       std::nullopt, "velmora/fast"},
      {"grok default without base URL", "grok", "[models]\ndefault = \"x\"\n[model.x]\nmodel = \"x\"\n", std::nullopt,
       std::nullopt},
      // omp
      {"omp roles in the second file", "omp", "providers:\n  velmora:\n    baseUrl: http://127.0.0.1:9527/v1\n",
       "modelRoles:\n  default: velmora/velmora/fast\n", "velmora/fast"},
      {"omp without its second file", "omp", "providers:\n  velmora:\n    baseUrl: http://127.0.0.1:9527/v1\n",
       std::nullopt, std::nullopt},
      {"omp broken second file", "omp", "providers:\n  velmora:\n    baseUrl: http://127.0.0.1:9527/v1\n",
       "modelRoles: [\n", std::nullopt},
      // hermes
      {"hermes stored binding first", "hermes", kHermesGateway, std::nullopt, "fast"},
      {"hermes header binding next", "hermes",
       "model:\n  provider: velmora\n  base_url: http://127.0.0.1:9527/v1\n  default: d\n"
       "providers:\n  velmora:\n    extra_headers:\n      x-velmora-binding: header-binding\n",
       std::nullopt, "header-binding"},
      {"hermes default last", "hermes",
       "model:\n  provider: velmora\n  base_url: http://127.0.0.1:9527/v1\n  default: d\n", std::nullopt, "d"},
      {"hermes other provider on a local URL", "hermes",
       "model:\n  provider: openrouter\n  base_url: http://127.0.0.1:9527/v1\n  default: d\n"
       "providers:\n  velmora:\n    velmora_default_binding: fast\n",
       std::nullopt, "d"},
      {"hermes remote URL", "hermes",
       "model:\n  provider: velmora\n  base_url: https://openrouter.ai/api/v1\n  default: d\n", std::nullopt,
       std::nullopt},
      // gemini
      {"gemini key auth and local .env", "gemini",
       R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"model":{"name":"velmora/fast"}})",
       "GEMINI_API_KEY=velmora-local-gemini\r\nGOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\r\n", "velmora/fast"},
      {"gemini without the .env", "gemini",
       R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"model":{"name":"velmora/fast"}})", std::nullopt,
       std::nullopt},
      {"gemini exported line does not count", "gemini",
       R"({"security":{"auth":{"selectedType":"gemini-api-key"}},"model":{"name":"velmora/fast"}})",
       "export GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\n", std::nullopt},
      {"gemini oauth", "gemini",
       R"({"security":{"auth":{"selectedType":"oauth-personal"}},"model":{"name":"velmora/fast"}})",
       "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:9527\n", std::nullopt},
      // agents without a read-back
      {"cursor", "cursor", kOpencodeLocal, std::nullopt, std::nullopt},
      {"custom id", "my-agent", kOpencodeLocal, std::nullopt, std::nullopt},
  };
  return table;
}

TEST(AdapterBinding, ReadsEachAgentsFormat) {
  for (const Case& c : cases()) {
    // Optionals are compared as a whole, so a row that expects no binding fails on an empty string
    // too. EXPECT lets the loop go on after a bad row, and the label names that row.
    EXPECT_EQ(adapter_binding_from_texts(c.agent, c.first, c.second), c.binding) << c.label;
  }
}

TEST(AdapterBinding, LocalGatewayTestIsAPrefixOfSeventeenBytes) {
  EXPECT_TRUE(is_local_gateway_base_url("http://127.0.0.1:"));
  EXPECT_TRUE(is_local_gateway_base_url("http://127.0.0.1:9527/v1"));
  EXPECT_FALSE(is_local_gateway_base_url("http://127.0.0.1"));
  EXPECT_FALSE(is_local_gateway_base_url("https://127.0.0.1:9527"));
  EXPECT_FALSE(is_local_gateway_base_url("http://localhost:9527"));
  EXPECT_FALSE(is_local_gateway_base_url(""));
}

}  // namespace
}  // namespace velmora::agents

namespace velmora::agents {
namespace {

// What the connect path writes must read back as the entry the agent now uses
// (Hermes reports the binding itself, the others the entry id).
TEST(AdapterBinding, ReadsBackWhatTheWritersWrote) {
  // Two entries, so the read-back has to find the one in use and not just the one listed.
  const std::vector<config::Entry> catalog{{"fast", "velmora/fast", "Fast"}, {"model/m1", "openrouter/m1", "M1"}};
  struct Row {
    const char* agent;
    // Whether apply_model_catalog runs after the writer; the Gemini row leaves that step out.
    bool with_catalog;
    std::string expected;
  };
  const std::vector<Row> rows{
      {"opencode", true, "velmora/fast"}, {"openclaw", true, "velmora/fast"}, {"kimi", true, "velmora/fast"},
      {"grok", true, "velmora/fast"},     {"omp", true, "velmora/fast"},      {"hermes", true, "fast"},
      {"gemini", false, "velmora/fast"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.agent);
    // One empty text for each file of the agent, as on a first connect with no config yet. The
    // writer refuses a list that is too short.
    const std::vector<std::string> empty(adapter_text_count(row.agent), "");
    Result<std::vector<std::string>> texts =
        write_agent_adapter_config(row.agent, row.agent, empty, 9527, "velmora/fast", "chat_completions");
    // ASSERT, since `*texts` is used below; a failure here ends the test and the remaining rows do
    // not run.
    ASSERT_TRUE(texts) << texts.error().full_message();
    if (row.with_catalog) {
      // Changes the texts in place. The writer alone stores no binding for Hermes, so that row
      // would read back `velmora/fast` from the default model; the expected `fast` comes from this
      // step.
      const Status applied = apply_model_catalog(row.agent, "fast", catalog, *texts);
      ASSERT_TRUE(applied) << applied.error().full_message();
    }
    // An agent with one file gets an empty optional, as in the table of cases, and `[1]` is not
    // touched.
    const std::optional<std::string> second = texts->size() > 1 ? std::optional((*texts)[1]) : std::nullopt;
    EXPECT_EQ(adapter_binding_from_texts(row.agent, (*texts)[0], second), row.expected);
  }
}

}  // namespace
}  // namespace velmora::agents
