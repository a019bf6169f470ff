#pragma once
// Internal to the Vorrik adapter: every statement the adapter runs, written out in
// full per schema variant so that no SQL text is ever assembled at run time.

#include <string_view>

#include "agents/vorrik/vorrik_adapter.h"

namespace velmora::agents::detail {

struct VariantSql {
  VorrikSchema schema;
  std::string_view enabled_setting_data;   // agents.defaults, enabled
  std::string_view enabled_provider_data;  // velmora provider, enabled
  std::string_view provider_data;          // velmora provider, enabled or not
  std::string_view find_entry;             // ?1 kind, ?2 name -> id, data, enabled
  std::string_view insert_entry;           // ?1 id, ?2 kind, ?3 name, ?4 data
};

inline constexpr VariantSql kScopeSql{
    {VorrikSchema::Variant::scope, "scope = 'system' AND scope_id = ''", "scope,scope_id", "'system',''"},
    "SELECT data FROM configs WHERE scope = 'system' AND scope_id = '' AND kind='setting' AND "
    "name='agents.defaults' AND enabled=1",
    "SELECT data FROM configs WHERE scope = 'system' AND scope_id = '' AND kind='provider' AND name='velmora' "
    "AND enabled=1",
    "SELECT data FROM configs WHERE scope = 'system' AND scope_id = '' AND kind='provider' AND name='velmora'",
    "SELECT id,data,enabled FROM configs WHERE scope = 'system' AND scope_id = '' AND kind=?1 AND name=?2",
    "INSERT INTO configs(id,kind,scope,scope_id,name,enabled,data) VALUES(?1,?2,'system','',?3,1,?4)",
};

inline constexpr VariantSql kUserAgentSql{
    {VorrikSchema::Variant::user_agent, "user_id = '' AND agent_id = ''", "user_id,agent_id", "'',''"},
    "SELECT data FROM configs WHERE user_id = '' AND agent_id = '' AND kind='setting' AND "
    "name='agents.defaults' AND enabled=1",
    "SELECT data FROM configs WHERE user_id = '' AND agent_id = '' AND kind='provider' AND name='velmora' "
    "AND enabled=1",
    "SELECT data FROM configs WHERE user_id = '' AND agent_id = '' AND kind='provider' AND name='velmora'",
    "SELECT id,data,enabled FROM configs WHERE user_id = '' AND agent_id = '' AND kind=?1 AND name=?2",
    "INSERT INTO configs(id,kind,user_id,agent_id,name,enabled,data) VALUES(?1,?2,'','',?3,1,?4)",
};

inline const VariantSql& sql_for(const VorrikSchema& schema) {
  return schema.variant == VorrikSchema::Variant::scope ? kScopeSql : kUserAgentSql;
}

inline constexpr std::string_view kCreateBackupTable =
    "CREATE TABLE IF NOT EXISTS velmora_config_backup (kind TEXT PRIMARY KEY, target_id TEXT NOT NULL, "
    "original_data TEXT, original_enabled INTEGER)";
inline constexpr std::string_view kCreateOwnedTable =
    "CREATE TABLE IF NOT EXISTS velmora_config_owned (kind TEXT PRIMARY KEY, port INTEGER NOT NULL, applied TEXT "
    "NOT NULL)";

}  // namespace velmora::agents::detail
