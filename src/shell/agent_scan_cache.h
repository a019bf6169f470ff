#pragma once
// The agents page's last detection (agents::list_agents), kept so that a save
// which changed nothing the detection reads from the configuration can answer
// without searching the disk again. get_snapshot and every command that may
// change an agent's files detect afresh and remember what they found.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/catalog/agent_status.h"
#include "config/records/app_config.h"

namespace velmora::shell {

// What list_agents reads from the configuration.
struct AgentScanInputs {
  std::vector<config::CustomAgent> custom_agents;
  std::map<std::string, std::vector<config::Entry>> agent_catalogs;
  std::map<std::string, std::string> agent_selections;
  std::uint16_t port = 0;

  static AgentScanInputs of(const config::AppConfig& config);
  bool operator==(const AgentScanInputs&) const = default;
};

// Thread-safe; every section holds its mutex briefly and does no I/O.
class AgentScanCache {
 public:
  // The remembered list when it was detected for `inputs`.
  std::optional<std::vector<agents::AgentStatus>> find(const AgentScanInputs& inputs) const;
  // Taken before a detection starts, and given back to remember.
  std::uint64_t begin_scan();
  // Remembers a detection unless one begun later is remembered already.
  void remember(std::uint64_t scan, AgentScanInputs inputs, std::vector<agents::AgentStatus> agents);

 private:
  struct Entry {
    std::uint64_t scan = 0;
    AgentScanInputs inputs;
    std::vector<agents::AgentStatus> agents;
  };

  mutable std::mutex mu_;
  std::uint64_t next_scan_ = 0;
  std::optional<Entry> last_;
};

}  // namespace velmora::shell
