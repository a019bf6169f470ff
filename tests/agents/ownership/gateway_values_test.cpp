/*
 * Pins down how a JSON config value is recognised as the gateway's. One check looks for a loopback
 * URL on the gateway's port, one for endpoint-like member names with text in them, and one gathers
 * the model ids a catalogue lists. The first two differ on MCP server tables: a URL there counts
 * as pointing at the port but not as naming an endpoint. Each check is driven by a table whose
 * label is printed on failure, and the checks share no state.
 */
#include "agents/ownership/gateway_values.h"

#include <gtest/gtest.h>

namespace velmora::agents {
namespace {

using nlohmann::json;

struct PointsCase {
  const char* label;
  json value;
  bool points;
};

TEST(ValuePointsToPort, CaseTable) {
  const PointsCase cases[] = {
      {"http on 127.0.0.1 with the port", "http://127.0.0.1:9527/v1", true},
      {"localhost in upper case", "http://LOCALHOST:9527", true},
      {"ipv6 loopback", "http://[::1]:9527/", true},
      {"ipv6 loopback written long", "http://[0:0:0:0:0:0:0:1]:9527", true},
      {"ipv4 short form normalised", "http://127.1:9527", true},
      {"scheme does not matter", "ws://127.0.0.1:9527", true},
      {"wrapped in double quotes", "\"http://127.0.0.1:9527/v1\"", true},
      {"several quotes each side", "\"\"http://localhost:9527\"\"", true},
      {"one line of a script", "#!/bin/sh\nexport BASE=\"http://127.0.0.1:9527\"\nexec agent", false},
      {"a quoted line of a script", "#!/bin/sh\n\"http://127.0.0.1:9527\"\r\nexec agent", true},
      {"crlf line end", "x\r\nhttp://127.0.0.1:9527\r\n", true},
      {"another port", "http://127.0.0.1:9528", false},
      {"another host", "http://192.168.1.2:9527", false},
      {"no scheme", "127.0.0.1:9527", false},
      {"localhost without scheme is an opaque URL", "localhost:9527", false},
      {"no port", "http://127.0.0.1/v1", false},
      {"default port of http", "http://127.0.0.1:80", false},
      {"non-loopback 0.0.0.0", "http://0.0.0.0:9527", false},
      {"number is not a URL", 9527, false},
      {"inside an array", json::array({"a", "http://localhost:9527"}), true},
      {"member name is not looked at", json{{"http://localhost:9527", "x"}}, false},
      {"an mcp server counts here", json{{"mcpServers", {{"gw", {{"url", "http://127.0.0.1:9527/mcp"}}}}}}, true},
      {"null", nullptr, false},
  };
  for (const PointsCase& c : cases) {
    EXPECT_EQ(value_points_to_port(c.value, 9527), c.points) << c.label;
  }
}

TEST(ValuePointsToPort, DefaultPortEqualToGatewayPortDoesNotCount) {
  EXPECT_FALSE(value_points_to_port("http://127.0.0.1:80/", 80));
  EXPECT_FALSE(value_points_to_port("https://localhost:443", 443));
  EXPECT_TRUE(value_points_to_port("https://localhost:80", 80));
}

struct EndpointCase {
  const char* label;
  json value;
  bool names;
};

// A name counts whatever its case and whatever surrounds the endpoint word, as in `MyEndPoint`,
// but its value must be a string that is not empty after quotes are stripped: `"\"\""` fails. The
// text need not be a URL.
TEST(NamesAnyEndpoint, CaseTable) {
  const EndpointCase cases[] = {
      {"baseURL with any text", json{{"baseURL", "https://api.example.com"}}, true},
      {"endpoint in any case", json{{"MyEndPoint", "x"}}, true},
      {"nested in an array", json{{"list", json::array({json{{"api_url", "u"}}})}}, true},
      {"empty url", json{{"url", ""}}, false},
      {"url of only quotes", json{{"url", "\"\""}}, false},
      {"url that is a number", json{{"url", 5}}, false},
      {"mcpServers skipped", json{{"mcpServers", {{"a", {{"url", "http://x"}}}}}}, false},
      {"mcp_servers skipped in any case", json{{"MCP_Servers", {{"a", {{"url", "http://x"}}}}}}, false},
      {"no endpoint names", json{{"model", "gpt"}, {"n", 1}}, false},
      {"top-level string", "http://x", false},
  };
  for (const EndpointCase& c : cases) {
    EXPECT_EQ(names_any_endpoint(c.value), c.names) << c.label;
  }
}

struct IdsCase {
  const char* label;
  json value;
  std::vector<std::string> ids;
};

// Within one entry slug is tried before id and id before model, and the first one present settles
// it: `{"slug": 1, "id": "x"}` yields nothing, with no fall back to `x`. The vectors are compared
// in order and with duplicates, so a result that was sorted or made unique would fail.
TEST(CollectCatalogModelIds, CaseTable) {
  const IdsCase cases[] = {
      {"codex catalogue slugs", json{{"models", json::array({{{"slug", "a"}}, {{"slug", "b"}}})}}, {"a", "b"}},
      {"slug before id before model",
       json{{"models", json::array({{{"id", "i"}, {"slug", "s"}}, {{"model", "m"}, {"id", "i2"}}, {{"model", "m2"}}})}},
       {"s", "i2", "m2"}},
      {"first present key decides even when not a string",
       json{{"models", json::array({{{"slug", 1}, {"id", "x"}}, "plain"})}},
       {}},
      {"claude model picker",
       json{{"modelPicker", {{"options", json::array({{{"model", "velmora/r"}}})}}}},
       {"velmora/r"}},
      {"opencode provider models object",
       json{{"provider", {{"velmora", {{"models", {{"p/m", {}}, {"q", {}}}}}}}}},
       {"p/m", "q"}},
      {"/models object names do not count by themselves", json{{"models", {{"x", {{"provider", "other"}}}}}}, {}},
      {"kimi models by provider",
       json{{"models", {{"k", {{"provider", "velmora"}, {"model", "up/k"}}}}}},
       {"k", "up/k"}},
      {"grok model by placeholder key",
       json{{"model", {{"g", {{"api_key", "velmora-local-grok"}}}, {"h", {{"api_key", "sk-real"}}}}}},
       {"g"}},
      {"openclaw nested providers",
       json{{"models", {{"providers", {{"velmora", {{"models", json::array({{{"id", "o"}}})}}}}}}}},
       {"o"}},
      {"duplicates kept", json{{"models", json::array({{{"slug", "a"}}, {{"slug", "a"}}})}}, {"a", "a"}},
      {"not an object", json::array({1}), {}},
  };
  for (const IdsCase& c : cases) {
    EXPECT_EQ(collect_catalog_model_ids(c.value), c.ids) << c.label;
  }
}

}  // namespace
}  // namespace velmora::agents
