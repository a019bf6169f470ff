// Schema probe and connect.

#include <utility>
#include <vector>

#include "agents/formats/adapter_writers.h"
#include "agents/ownership/owned_merge.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "agents/vorrik/vorrik_db.h"
#include "agents/vorrik/vorrik_sql.h"
#include "common/json/writer.h"
#include "common/uuid.h"
#include "config/records/virtual_names.h"

namespace velmora::agents {

namespace {

using detail::parse_json;
using json::compact_json;

// `kind` and `name` view string literals, so entries can be moved and copied freely. `members`
// holds only the top-level members the gateway sets, not a whole row.
struct GatewayEntry {
  std::string_view kind;
  std::string_view name;
  nlohmann::json members;
};

// Builds the provider first, then the setting; connect_entry handles them in this order.
std::vector<GatewayEntry> gateway_entries(std::uint16_t port, std::string_view binding, std::string_view api) {
  const bool messages = api == "messages";
  std::string base = agents::gateway_base_url(port);
  // Cuts the last three characters unchecked, so the base URL must end in "/v1": one ending in
  // ":8080/v1" becomes ":8080".
  if (messages) base.resize(base.size() - std::string_view("/v1").size());
  nlohmann::json provider = nlohmann::json::object();
  provider["apiBase"] = base;
  provider["apiKey"] = agents::agent_placeholder_key("vorrik");
  provider["apiType"] = messages ? "anthropic-messages" : "openai-completions";
  // An empty list is written on purpose as a member: the merge then replaces any model list the
  // row already had.
  provider["models"] = nlohmann::json::array();
  nlohmann::json setting = nlohmann::json::object();
  setting["model"] = config::virtual_name(binding);
  std::vector<GatewayEntry> entries;
  entries.push_back({"provider", "velmora", std::move(provider)});
  entries.push_back({"setting", "agents.defaults", std::move(setting)});
  return entries;
}

struct ExistingRow {
  std::string id;
  std::string data;
  std::int64_t enabled = 0;
};

// No matching row gives none, while a column of the wrong type is an error, so a malformed row is
// never mistaken for a missing one and inserted a second time.
Result<std::optional<ExistingRow>> find_row(sqlite::Connection& connection, const detail::VariantSql& sql,
                                            const GatewayEntry& entry) {
  ASSIGN_OR_RETURN(sqlite::Statement select, connection.prepare(sql.find_entry));
  ASSIGN_OR_RETURN(bool found, detail::first_row(select, entry.kind, entry.name));
  if (!found) return std::optional<ExistingRow>();
  ExistingRow row;
  ASSIGN_OR_RETURN(row.id, detail::text_column(select, 0, "id"));
  ASSIGN_OR_RETURN(row.data, detail::text_column(select, 1, "data"));
  ASSIGN_OR_RETURN(row.enabled, detail::int_column(select, 2, "enabled"));
  return std::optional<ExistingRow>(std::move(row));
}

// The row text the last connect wrote for this kind. Since a restore empties the table, a value
// here means the kind is still connected.
Result<std::optional<std::string>> owned_applied(sqlite::Connection& connection, std::string_view kind) {
  ASSIGN_OR_RETURN(sqlite::Statement select,
                   connection.prepare("SELECT applied FROM velmora_config_owned WHERE kind=?1"));
  ASSIGN_OR_RETURN(bool found, detail::first_row(select, kind));
  if (!found) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string applied, detail::text_column(select, 0, "applied"));
  return std::optional<std::string>(std::move(applied));
}

template <class T>
Status bind_optional(sqlite::Statement& statement, int index, const std::optional<T>& value) {
  // None is stored as SQL NULL, which refresh_backup uses for a row that does not exist.
  return value ? statement.bind(index, *value) : statement.bind_null(index);
}

// The kind was connected before and not restored since: the recorded original
// becomes what a restore would put back now, so edits made while connected
// survive a second connect.
Status refresh_backup(sqlite::Connection& connection, std::string_view kind, std::string_view applied_text,
                      const std::string& row_id, const std::optional<ExistingRow>& row) {
  ASSIGN_OR_RETURN(sqlite::Statement select,
                   connection.prepare("SELECT original_data FROM velmora_config_backup WHERE kind=?1"));
  ASSIGN_OR_RETURN(bool found, detail::first_row(select, kind));
  // Both adapter rows are written in one transaction, so an owned row without its backup has no
  // original to work from; the connect fails instead of recording a gateway row as the original.
  if (!found) return make_error("Query returned no rows");
  ASSIGN_OR_RETURN(std::optional<std::string> original_text, detail::optional_text_column(select, 0, "original_data"));
  // Stays empty when the backup holds NULL: there was no row before the first connect.
  agents::OptionalValue original;
  if (original_text) {
    ASSIGN_OR_RETURN(original, parse_json(*original_text));
  }
  ASSIGN_OR_RETURN(nlohmann::json applied, parse_json(applied_text));
  agents::OptionalValue current;
  if (row) {
    ASSIGN_OR_RETURN(current, parse_json(row->data));
  }
  // Compares three states: before the connect, as the gateway wrote it, and as it is now. An empty
  // result is stored as NULL, so the backup again says that no row existed.
  const agents::OptionalValue restored = agents::owned_values(original, applied, current, {});
  std::optional<std::string> restored_text;
  if (restored) restored_text = compact_json(*restored);
  std::optional<std::int64_t> enabled;
  if (row) enabled = row->enabled;

  // Connecting sets enabled to 1 itself, so a 1 found now says nothing about the user's choice and
  // the recorded value stays: an original 0 remains 0 on a second connect. Any other number is an
  // edit made since and is recorded, and a missing row gives NULL. target_id is renewed because
  // the row may have been deleted and be about to return under a new id.
  ASSIGN_OR_RETURN(sqlite::Statement update,
                   connection.prepare("UPDATE velmora_config_backup SET target_id=?1,original_data=?2,"
                                      "original_enabled=CASE WHEN ?3 IS NULL THEN NULL WHEN ?3 != 1 THEN ?3 "
                                      "ELSE original_enabled END WHERE kind=?4"));
  RETURN_IF_ERROR(update.bind(1, row_id));
  RETURN_IF_ERROR(bind_optional(update, 2, restored_text));
  RETURN_IF_ERROR(bind_optional(update, 3, enabled));
  RETURN_IF_ERROR(update.bind(4, kind));
  return update.run();
}

// The order matters: the old applied text is read and the backup refreshed before the owned row is
// overwritten, and the backup is stored before the configs row changes.
Status connect_entry(sqlite::Connection& connection, const detail::VariantSql& sql, std::uint16_t port,
                     const GatewayEntry& entry) {
  ASSIGN_OR_RETURN(std::optional<ExistingRow> row, find_row(connection, sql, entry));
  nlohmann::json merged = nlohmann::json::object();
  if (row) {
    ASSIGN_OR_RETURN(merged, parse_json(row->data));
    if (!merged.is_object()) return make_error(std::string(kInvalidConfiguration));
  }
  // Replaces whole top-level members and keeps the rest: a row {"apiBase":"x","note":1} gets a new
  // apiBase and still has its note.
  for (const auto& [name, value] : entry.members.items()) merged[name] = value;
  const std::string merged_text = compact_json(merged);
  // The same id goes into the backup and, for a new row, into configs, so target_id names the row
  // that was written.
  const std::string row_id = row ? row->id : new_uuid_v4();

  ASSIGN_OR_RETURN(std::optional<std::string> applied, owned_applied(connection, entry.kind));
  if (applied) RETURN_IF_ERROR(refresh_backup(connection, entry.kind, *applied, row_id, row));

  {
    // Takes effect on the first connect only. On a later one the kind already has a backup row,
    // and IGNORE keeps the one just refreshed.
    ASSIGN_OR_RETURN(sqlite::Statement insert,
                     connection.prepare("INSERT OR IGNORE INTO velmora_config_backup(kind,target_id,original_data,"
                                        "original_enabled) VALUES(?1,?2,?3,?4)"));
    RETURN_IF_ERROR(insert.bind(1, entry.kind));
    RETURN_IF_ERROR(insert.bind(2, row_id));
    RETURN_IF_ERROR(row ? insert.bind(3, row->data) : insert.bind_null(3));
    RETURN_IF_ERROR(row ? insert.bind(4, row->enabled) : insert.bind_null(4));
    RETURN_IF_ERROR(insert.run());
  }
  // Records the full merged text, the user's members included, because the next refresh compares
  // the whole row against it.
  RETURN_IF_ERROR(sqlite::execute_bound(connection,
                                        "INSERT OR REPLACE INTO velmora_config_owned(kind,port,applied) "
                                        "VALUES(?1,?2,?3)",
                                        entry.kind, static_cast<std::int64_t>(port), merged_text));
  if (row) {
    // Enables the row whatever it was; its former value is already in the backup.
    return sqlite::execute_bound(connection,
                                 "UPDATE configs SET data=?1,enabled=1,updated_at=CURRENT_TIMESTAMP WHERE id=?2",
                                 merged_text, row->id);
  }
  return sqlite::execute_bound(connection, sql.insert_entry, row_id, entry.kind, entry.name, merged_text);
}

}  // namespace

// table_info returns no rows for a missing table instead of failing, so all three flags stay false
// and the schema counts as unsupported.
Result<VorrikSchema> probe_vorrik_schema(sqlite::Connection& connection) {
  ASSIGN_OR_RETURN(sqlite::Statement info, connection.prepare("PRAGMA table_info(configs)"));
  // table_info's columns are cid, name, type, notnull, dflt_value, pk.
  constexpr int kNameColumn = 1;
  bool scope = false;
  bool user_id = false;
  bool agent_id = false;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, info.step());
    if (!more) break;
    const std::optional<std::string> name = info.column_text(kNameColumn);
    if (!name) continue;
    scope = scope || *name == "scope";
    user_id = user_id || *name == "user_id";
    agent_id = agent_id || *name == "agent_id";
  }
  // Checked first, so a table with all three columns is treated as the scope variant.
  if (scope) return detail::kScopeSql.schema;
  if (user_id && agent_id) return detail::kUserAgentSql.schema;
  return make_error(std::string(kUnsupportedSchema));
}

// The schema is probed before the transaction, so an unsupported database never gets the adapter
// tables. Table creation and both entries share one transaction: if the setting fails, the
// provider's change is undone with it.
Status apply_vorrik_config(const std::filesystem::path& db, std::uint16_t port, std::string_view binding,
                           std::string_view api) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, detail::open_vorrik(db, /*read_only=*/false));
  ASSIGN_OR_RETURN(VorrikSchema schema, probe_vorrik_schema(connection));
  const detail::VariantSql& sql = detail::sql_for(schema);
  return detail::in_write_transaction(connection, [&]() -> Status {
    RETURN_IF_ERROR(connection.execute(detail::kCreateBackupTable));
    RETURN_IF_ERROR(connection.execute(detail::kCreateOwnedTable));
    for (const GatewayEntry& entry : gateway_entries(port, binding, api)) {
      RETURN_IF_ERROR(connect_entry(connection, sql, port, entry));
    }
    return ok_status();
  });
}

}  // namespace velmora::agents
