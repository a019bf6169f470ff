/*
 * Keeps a single detection result with the inputs it came from, and numbers scans at their start
 * so that overlapping ones are ranked by start, not by finish.
 */
#include "shell/agent_scan_cache.h"

namespace velmora::shell {

AgentScanInputs AgentScanInputs::of(const config::AppConfig& config) {
  return AgentScanInputs{config.custom_agents, config.agent_catalogs, config.agent_selections, config.port};
}

std::optional<std::vector<agents::AgentStatus>> AgentScanCache::find(const AgentScanInputs& inputs) const {
  std::lock_guard lock(mu_);
  if (!last_ || !(last_->inputs == inputs)) return std::nullopt;
  return last_->agents;
}

std::uint64_t AgentScanCache::begin_scan() {
  std::lock_guard lock(mu_);
  return ++next_scan_;
}

void AgentScanCache::remember(std::uint64_t scan, AgentScanInputs inputs, std::vector<agents::AgentStatus> agents) {
  std::lock_guard lock(mu_);
  // If scan 2 is stored before scan 1 finishes, the late scan 1 is dropped here.
  if (last_ && last_->scan > scan) return;
  last_ = Entry{scan, std::move(inputs), std::move(agents)};
}

}  // namespace velmora::shell
