/*
 * Writes one agent's status as JSON from a single static field table, so the rows of that table,
 * not the struct's declaration, decide which members appear and in what order; the text form is
 * the same record put through json::to_text.
 */
#include "agents/catalog/agent_status.h"

#include <vector>

#include "common/json/record.h"

namespace velmora::agents {
namespace {

using json::kDefaulted;

// Written only; the table is the record's key order.
const std::vector<json::Field<AgentStatus>>& agent_status_fields() {
  // Built on the first call and shared by later ones; C++ makes that first initialisation safe
  // across threads. A member added to AgentStatus stays out of the JSON until it has a row here.
  static const std::vector<json::Field<AgentStatus>> fields = {
      VELMORA_JSON_FIELD(AgentStatus, args, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, injection, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, icon, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, id, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, name, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, installed, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, connected, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, config_path, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, detail, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, route_id, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, command, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, executable_path, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, custom, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, can_connect, kDefaulted),
      VELMORA_JSON_FIELD(AgentStatus, connection_note, kDefaulted),
  };
  return fields;
}

}  // namespace

void write_json(json::Writer& w, const AgentStatus& v) {
  json::write_record(w, v, agent_status_fields());
}

std::string agent_status_to_json(const AgentStatus& v) {
  return json::to_text(v);
}

}  // namespace velmora::agents
