// Restore: the recorded rows go back, keeping what the user changed while
// connected, and both adapter tables are emptied.

#include <vector>

#include "agents/ownership/owned_merge.h"
#include "agents/vorrik/vorrik_adapter.h"
#include "agents/vorrik/vorrik_db.h"
#include "common/json/writer.h"

namespace velmora::agents {

namespace {

using detail::parse_json;
using json::compact_json;

struct BackupRow {
  std::string target_id;
  std::optional<std::string> original;
  std::optional<std::int64_t> original_enabled;
  std::string kind;
};

// Reads the whole table into memory before any row is restored, so no select is still stepping
// while rows change. Column indices 0 to 3 follow the order of the select list. One column of the
// wrong type fails the whole read.
Result<std::vector<BackupRow>> read_backups(sqlite::Connection& connection) {
  ASSIGN_OR_RETURN(
      sqlite::Statement select,
      connection.prepare("SELECT target_id,original_data,original_enabled,kind FROM velmora_config_backup"));
  std::vector<BackupRow> rows;
  for (;;) {
    ASSIGN_OR_RETURN(bool more, select.step());
    if (!more) break;
    BackupRow row;
    ASSIGN_OR_RETURN(row.target_id, detail::text_column(select, 0, "target_id"));
    ASSIGN_OR_RETURN(row.original, detail::optional_text_column(select, 1, "original_data"));
    ASSIGN_OR_RETURN(row.original_enabled, detail::optional_int_column(select, 2, "original_enabled"));
    ASSIGN_OR_RETURN(row.kind, detail::text_column(select, 3, "kind"));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The applied text recorded for the row; none when there is no ownership row
// or the query fails (an ownership table that is gone counts as none).
std::optional<std::string> applied_for(sqlite::Connection& connection, const std::string& target_id) {
  // The ownership table has no target_id, so its row is reached through the backup row of the same
  // kind.
  Result<sqlite::Statement> select = connection.prepare(
      "SELECT o.applied FROM velmora_config_owned o JOIN velmora_config_backup b ON o.kind=b.kind WHERE "
      "b.target_id=?1");
  if (!select.ok()) return std::nullopt;
  Result<bool> found = detail::first_row(*select, target_id);
  if (!found.ok() || !*found) return std::nullopt;
  return select->column_text(0);
}

struct CurrentRow {
  std::string data;
  std::int64_t enabled = 0;
};

// An empty optional means the row does not exist. A NULL or mistyped column is an error instead,
// so a damaged row is not mistaken for a deleted one.
Result<std::optional<CurrentRow>> current_row(sqlite::Connection& connection, const std::string& id) {
  ASSIGN_OR_RETURN(sqlite::Statement select, connection.prepare("SELECT data,enabled FROM configs WHERE id=?1"));
  ASSIGN_OR_RETURN(bool found, detail::first_row(select, id));
  if (!found) return std::optional<CurrentRow>();
  CurrentRow row;
  ASSIGN_OR_RETURN(row.data, detail::text_column(select, 0, "data"));
  ASSIGN_OR_RETURN(row.enabled, detail::int_column(select, 1, "enabled"));
  return std::optional<CurrentRow>(std::move(row));
}

// A backup without its ownership row: the gateway's members of the kind are
// put back from the recorded original into the current row, and that row
// stands in for what was applied. False when the row is gone (nothing to do).
Result<bool> substitute_records(sqlite::Connection& connection, BackupRow& backup, std::string& applied) {
  ASSIGN_OR_RETURN(std::optional<CurrentRow> row, current_row(connection, backup.target_id));
  if (!row) return false;
  // With no recorded original this stays an empty object, so the loop below erases each listed
  // member.
  nlohmann::json original = nlohmann::json::object();
  if (backup.original) {
    ASSIGN_OR_RETURN(original, parse_json(*backup.original));
  }
  ASSIGN_OR_RETURN(nlohmann::json value, parse_json(row->data));
  if (!value.is_object()) return make_error(std::string(kInvalidConfiguration));
  static const std::vector<std::string> kProviderMembers = {"apiBase", "apiKey", "apiType", "models"};
  static const std::vector<std::string> kSettingMembers = {"model"};
  // Any kind other than provider uses the settings list. For a provider whose original holds only
  // apiKey "a" and whose current row holds apiBase, apiKey "b" and note, the result keeps note,
  // sets apiKey to "a" and drops apiBase.
  for (const std::string& name : backup.kind == "provider" ? kProviderMembers : kSettingMembers) {
    if (original.is_object() && original.contains(name)) {
      value[name] = original[name];
    } else {
      value.erase(name);
    }
  }
  // An object left with no members is recorded as no original, the same state as a NULL
  // original_data.
  backup.original = value.empty() ? std::nullopt : std::optional<std::string>(compact_json(value));
  applied = row->data;
  return true;
}

// The restored value would still send Vorrik to the gateway it was connected to.
bool still_points_at_gateway(const nlohmann::json& restored, const nlohmann::json& applied) {
  if (!restored.is_object() || !restored.contains("apiBase")) return false;
  const std::optional<std::uint16_t> port = detail::loopback_ipv4_port(restored["apiBase"]);
  if (!port || !applied.is_object() || !applied.contains("apiBase")) return false;
  // On the applied side only the port counts; the restored side has already had to name 127.0.0.1.
  // Port 4000 on both gives true, 4000 against 5000 gives false.
  const std::optional<Url> applied_url = detail::url_of(applied["apiBase"]);
  return applied_url && applied_url->port == port;
}

// Takes the backup by value because substitute_records may rewrite its original. An error returned
// here reaches in_write_transaction, which also undoes the rows restored before this one.
Status restore_row(sqlite::Connection& connection, BackupRow backup) {
  std::string applied_text;
  if (std::optional<std::string> applied = applied_for(connection, backup.target_id)) {
    applied_text = std::move(*applied);
  } else {
    ASSIGN_OR_RETURN(bool present, substitute_records(connection, backup, applied_text));
    if (!present) return ok_status();
  }
  ASSIGN_OR_RETURN(std::optional<CurrentRow> row, current_row(connection, backup.target_id));
  if (!row) return ok_status();  // the user deleted it while connected; it stays deleted

  agents::OptionalValue original;
  if (backup.original) {
    ASSIGN_OR_RETURN(original, parse_json(*backup.original));
  }
  ASSIGN_OR_RETURN(nlohmann::json applied, parse_json(applied_text));
  ASSIGN_OR_RETURN(nlohmann::json current, parse_json(row->data));
  // Merges three versions of the row: the recorded original, what was applied and what it holds
  // now. An empty result deletes the row.
  const agents::OptionalValue restored = agents::owned_values(original, applied, current, {});
  if (!restored) return sqlite::execute_bound(connection, "DELETE FROM configs WHERE id=?1", backup.target_id);
  if (still_points_at_gateway(*restored, applied)) return make_error(std::string(kEndpointNotRestored));
  // A row that is not enabled now keeps its value; otherwise the recorded one returns, or 1 if
  // none was recorded. Current 0 with recorded 1 stays 0, and current 1 with recorded 0 becomes 0.
  const std::int64_t enabled = row->enabled != 1 ? row->enabled : backup.original_enabled.value_or(1);
  return sqlite::execute_bound(connection, "UPDATE configs SET data=?1,enabled=?2 WHERE id=?3", compact_json(*restored),
                               enabled, backup.target_id);
}

}  // namespace

Status restore_vorrik_config(const std::filesystem::path& db) {
  ASSIGN_OR_RETURN(sqlite::Connection connection, detail::open_vorrik(db, /*read_only=*/false));
  return detail::in_write_transaction(connection, [&]() -> Status {
    ASSIGN_OR_RETURN(std::vector<BackupRow> backups, read_backups(connection));
    if (backups.empty()) return make_error(std::string(kNoBackup));
    for (BackupRow& backup : backups) RETURN_IF_ERROR(restore_row(connection, std::move(backup)));
    (void)connection.execute("DELETE FROM velmora_config_owned");
    // This status decides the transaction: if the backups cannot be cleared, the restored rows are
    // rolled back too. The result of clearing the ownership table is dropped, since rows can be
    // restored without it.
    return connection.execute("DELETE FROM velmora_config_backup");
  });
}

// The listed messages are matched by their exact text and pass through unchanged. Any other error
// gets the prefix and keeps its kind and cause.
Error vorrik_restore_failure(Error error) {
  for (std::string_view own : {kUnsupportedSchema, kInvalidConfiguration, kNoBackup, kEndpointNotRestored}) {
    if (error.message == own) return error;
  }
  Error e(std::string(kCannotRestoreVorrikBecause) + error.message, error.kind);
  e.cause = error.cause;
  return e;
}

}  // namespace velmora::agents
