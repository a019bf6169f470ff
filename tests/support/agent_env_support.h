#pragma once
// A temporary home for the agent tests with every variable that moves an
// agent's configuration unset, so each agent's files are found under it.

#include <memory>
#include <vector>

#include "support/agents_support.h"
#include "support/temp_home_support.h"

namespace velmora::test_support {

class AgentHome {
 public:
  AgentHome() {
    for (const char* name :
         {"PI_CODING_AGENT_DIR", "GROK_HOME", "HERMES_HOME", "OPENCLAW_CONFIG_PATH", "OPENCLAW_STATE_DIR",
          "OPENCODE_CONFIG", "XDG_CONFIG_HOME", "VORRIK_HOME", "CURSOR_CONFIG_DIR"}) {
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }
  const std::filesystem::path& path() const { return home_.path(); }

 private:
  TempHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace velmora::test_support
