#include "agents/catalog/agent_status.h"

namespace velmora::agents {

void write_json(json::Writer& w, const AgentStatus& v) {
  using config::write_json;
  using json::write_json;
  w.begin_object();
  w.key("args");
  write_json(w, v.args);
  w.key("injection");
  write_json(w, v.injection);
  w.key("icon");
  write_json(w, v.icon);
  w.key("id");
  w.string(v.id);
  w.key("name");
  w.string(v.name);
  w.key("installed");
  w.boolean(v.installed);
  w.key("connected");
  w.boolean(v.connected);
  w.key("config_path");
  w.string(v.config_path);
  w.key("detail");
  w.string(v.detail);
  w.key("route_id");
  write_json(w, v.route_id);
  w.key("command");
  w.string(v.command);
  w.key("executable_path");
  write_json(w, v.executable_path);
  w.key("custom");
  w.boolean(v.custom);
  w.key("can_connect");
  w.boolean(v.can_connect);
  w.key("connection_note");
  write_json(w, v.connection_note);
  w.end_object();
}

std::string agent_status_to_json(const AgentStatus& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

}  // namespace velmora::agents
