#pragma once
// Connecting the agent Vorrik, which keeps its configuration in a SQLite
// database: two rows of its `configs` table (the provider "velmora" and the
// setting "agents.defaults", system scope only) are rewritten, with the
// adapter's own backup and ownership tables (velmora_config_backup,
// velmora_config_owned) kept in the same database. Format: docs/vorrik-tables.md.
//
// Every call opens its own connection (never creating the file), sets a 5 s
// busy timeout and closes it before returning. Connect and restore are one
// immediate transaction each: all or nothing, waiting up to the busy timeout
// while Vorrik itself writes. Callers hold the
// agent-configuration lock around connect and restore; the two reads need
// none. Every value reaches SQL through a bound parameter; the only variable
// SQL pieces are the constant row filters of the two schema variants.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::sqlite {
class Connection;
}

namespace velmora::agents {

inline constexpr std::string_view kUnsupportedSchema = "Unsupported Vorrik database schema";
inline constexpr std::string_view kInvalidConfiguration = "Invalid Vorrik configuration";
inline constexpr std::string_view kNoBackup = "No Velmora backup exists";
inline constexpr std::string_view kEndpointNotRestored = "Vorrik gateway endpoint could not be restored";
inline constexpr std::string_view kCannotRestoreVorrik = "Cannot restore Vorrik; gateway remains running";
inline constexpr std::string_view kCannotRestoreVorrikBecause = "Cannot restore Vorrik: ";

// The system-scope variant of a Vorrik database. The texts are constants.
struct VorrikSchema {
  enum class Variant { scope, user_agent };
  Variant variant = Variant::scope;
  std::string_view row_filter;     // SQL placed after "WHERE "
  std::string_view scope_columns;  // for INSERT
  std::string_view scope_values;   // for INSERT (constant SQL literals)
};

// From `PRAGMA table_info(configs)`: a column "scope" gives the scope /
// scope_id variant; else both "user_id" and "agent_id" give the user_id /
// agent_id variant; anything else (no table included) fails with
// kUnsupportedSchema. Database errors pass through.
Result<VorrikSchema> probe_vorrik_schema(sqlite::Connection& connection);

// The binding Vorrik uses through a gateway: the enabled "agents.defaults"
// setting's `model` after "velmora/", when the enabled "velmora" provider's
// `apiBase` begins with "http://127.0.0.1:". Opens the file read-only. Every
// failure gives none.
std::optional<std::string> vorrik_current_binding(const std::filesystem::path& db);

// Points Vorrik at the gateway on `port` with the model "velmora/" + binding;
// `api` "messages" selects the Messages form, anything else Chat Completions.
// The first connect after a restore records the rows' former state; later ones
// follow the user's edits into that record. Errors: kUnsupportedSchema,
// kInvalidConfiguration, the JSON reader's and the database's messages (a row
// id that is not text is a type error); the database is then unchanged.
Status apply_vorrik_config(const std::filesystem::path& db, std::uint16_t port, std::string_view binding,
                           std::string_view api);

// Puts the recorded rows back (keeping the user's edits made while connected)
// and empties both adapter tables. Errors: kNoBackup, kEndpointNotRestored
// (the restored provider would still reach this gateway's port),
// kInvalidConfiguration, the JSON reader's and the database's messages (such
// as a missing backup table); the database is then unchanged.
Status restore_vorrik_config(const std::filesystem::path& db);

// True when the "velmora" provider row (enabled or not) has an `apiBase` URL
// on host 127.0.0.1 with the explicit port `port`. False without the file,
// with an unsupported schema, without the row, or when its data is no JSON
// or its `apiBase` no such URL. A database that is there but cannot be read
// (locked beyond the busy timeout, not a database, an I/O error) is the
// database's error: whoever must not leave Vorrik pointing at a gateway that
// is going away cannot take "cannot tell" for "no".
Result<bool> check_vorrik_points_to_gateway(const std::filesystem::path& db, std::uint16_t port);

// A failure of the agent's own restore (its status check or
// restore_vorrik_config) as the user reads it: the adapter's messages as they
// are; any other (the database's, such as "database is locked", or the JSON
// reader's) as "Cannot restore Vorrik: " followed by it, its causes underneath.
Error vorrik_restore_failure(Error error);

// check_vorrik_points_to_gateway with every error taken as false: for the
// status shown, which may say "not connected" when it cannot tell.
bool vorrik_points_to_gateway(const std::filesystem::path& db, std::uint16_t port);

}  // namespace velmora::agents
