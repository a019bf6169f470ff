// The JSON form of the agent status record: every member, in its fixed order.

#include "agents/catalog/agent_status.h"

#include <gtest/gtest.h>

namespace velmora::agents {
namespace {

// Optional members left unset are written as null, an empty args as [], and the three flags the
// test never assigns (installed, connected, custom) as false. The whole text is compared, so an
// omitted, renamed or moved member fails here even if the JSON still parses to the same values.
TEST(AgentStatusJson, BuiltInRecordWritesEmptyListAndNulls) {
  AgentStatus status;
  status.id = "codex";
  status.name = "Codex";
  status.config_path = "~/.codex/config.toml";
  status.detail = "OpenAI Responses API";
  status.command = "codex";
  status.can_connect = true;
  EXPECT_EQ(agent_status_to_json(status),
            R"({"args":[],"injection":null,"icon":null,"id":"codex","name":"Codex","installed":false,)"
            R"("connected":false,"config_path":"~/.codex/config.toml","detail":"OpenAI Responses API",)"
            R"("route_id":null,"command":"codex","executable_path":null,"custom":false,"can_connect":true,)"
            R"("connection_note":null})");
}

// The members are assigned in exactly the reverse of their output order, last one first. A writer
// that followed the order of assignment would give a different text.
TEST(AgentStatusJson, MembersKeepTheirOrderWhateverWasFilledFirst) {
  AgentStatus status;
  status.connection_note = "note";
  status.can_connect = true;
  status.custom = true;
  status.executable_path = "/usr/bin/my-agent";
  status.command = "my-agent";
  status.route_id = "model/m1";
  status.detail = "my-agent";
  status.config_path = "~/.my/config.toml";
  status.connected = true;
  status.installed = true;
  // The quotes inside the name must come out as \" or the JSON string would end early.
  status.name = "Mine \"quoted\"";
  status.id = "mine";
  status.icon = "robot";
  status.injection = config::Injection{"kimi", "~/.my/config.toml", "chat_completions"};
  status.args = {"--prompt", "{prompt}"};
  const std::string text = agent_status_to_json(status);
  EXPECT_EQ(text, R"({"args":["--prompt","{prompt}"],"injection":{"template":"kimi","path":"~/.my/config.toml",)"
                  R"("api":"chat_completions"},"icon":"robot","id":"mine","name":"Mine \"quoted\"","installed":true,)"
                  R"("connected":true,"config_path":"~/.my/config.toml","detail":"my-agent","route_id":"model/m1",)"
                  R"("command":"my-agent","executable_path":"/usr/bin/my-agent","custom":true,"can_connect":true,)"
                  R"("connection_note":"note"})");
}

TEST(AgentStatusJson, ListOfRecordsIsAnArray) {
  AgentStatus a;
  a.id = "a";
  AgentStatus b;
  b.id = "b";
  std::string out;
  json::Writer w(out);
  // The writer puts its text into out, so out is parsed only after this call.
  write_json(w, std::vector<AgentStatus>{a, b});
  const nlohmann::json parsed = nlohmann::json::parse(out);
  // This must stop the test on a wrong size, because indexing a const nlohmann array past its end
  // is undefined.
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["id"], "a");
  EXPECT_EQ(parsed[1]["id"], "b");
  // Only id was set on this record, yet all 15 members are present.
  EXPECT_EQ(parsed[1].size(), 15u);
}

}  // namespace
}  // namespace velmora::agents
