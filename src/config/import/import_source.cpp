/*
 * Reads provider entries out of another tool's SQLite database and turns them into import
 * candidates. The source name selects the file under the home directory and the reader for it.
 * Both readers share one row loop that insists on text columns, and hand the content to converters
 * that yield candidates. Unusable entries are counted as skipped, while database errors end the
 * read.
 */
#include "config/import/import_source.h"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/data_dir.h"
#include "sqlite/sqlite.h"

namespace velmora::config {
namespace {

constexpr std::string_view kOpenFailure =
    "Could not open the source database. Make sure the app is installed on this device.";
constexpr std::string_view kCcSwitchQuery = "SELECT id, app_type, name, settings_config FROM providers";
constexpr std::string_view kPellwickQuery = "SELECT key, value FROM app_meta WHERE key = 'models'";

Error read_failure(const Error& cause) {
  return make_error("Could not read the source database: " + cause.message);
}

// The column number counts from zero, as in the statement: a bad name in the first query is
// reported as "column 2 (name)".
Error column_failure(int column, std::string_view name) {
  return make_error("Could not read the source database: column " + std::to_string(column) + " (" + std::string(name) +
                    ") is not text");
}

// Runs `query` and hands each row's columns, all read as text, to `visit`.
template <std::size_t N, class Visit>
Status for_each_text_row(sqlite::Connection& connection, std::string_view query,
                         const std::array<std::string_view, N>& columns, Visit&& visit) {
  // The first failure of any kind ends the loop: preparing, stepping, a column that is not text,
  // or an error returned by visit. Rows already visited are not undone, so the readers discard
  // their partial result by returning the error.
  Result<sqlite::Statement> statement = connection.prepare(query);
  if (!statement.ok()) return read_failure(statement.error());
  for (;;) {
    Result<bool> row = statement->step();
    if (!row.ok()) return read_failure(row.error());
    if (!*row) return ok_status();
    std::array<std::string, N> values;
    for (std::size_t i = 0; i < N; ++i) {
      std::optional<std::string> text = statement->column_text(static_cast<int>(i));
      // Tested before the value is used, so one column without text fails the whole read instead
      // of passing an empty string to visit.
      if (!text) return column_failure(static_cast<int>(i), columns[i]);
      values[i] = std::move(*text);
    }
    RETURN_IF_ERROR(visit(values));
  }
}

Result<SourceCandidates> read_ccswitch(sqlite::Connection& connection) {
  SourceCandidates out;
  // The names must stand in the order of the query's columns, since they are matched by index for
  // error messages and the row is unpacked by position.
  RETURN_IF_ERROR(for_each_text_row<4>(connection, kCcSwitchQuery, {"id", "app_type", "name", "settings_config"},
                                       [&](const std::array<std::string, 4>& row) -> Status {
                                         auto candidate = ccswitch_row_candidate(row[0], row[1], row[2], row[3]);
                                         // A row that gives no candidate is only counted and the
                                         // loop goes on, so one unusable entry does not block the
                                         // others.
                                         if (candidate) {
                                           out.candidates.push_back(std::move(*candidate));
                                         } else {
                                           ++out.skipped;
                                         }
                                         return ok_status();
                                       }));
  return out;
}

Result<SourceCandidates> read_pellwick(sqlite::Connection& connection) {
  SourceCandidates out;
  RETURN_IF_ERROR(for_each_text_row<2>(connection, kPellwickQuery, {"key", "value"},
                                       [&](const std::array<std::string, 2>& row) -> Status {
                                         // Here one row holds a whole document with several
                                         // providers. A document that cannot be converted fails
                                         // the read, whereas entries rejected inside it arrive as
                                         // a count.
                                         ASSIGN_OR_RETURN(SourceCandidates found, pellwick_document_candidates(row[1]));
                                         for (ImportedProvider& c : found.candidates) {
                                           out.candidates.push_back(std::move(c));
                                         }
                                         out.skipped += found.skipped;
                                         return ok_status();
                                       }));
  return out;
}

}  // namespace

Result<SourceCandidates> read_import_source(std::string_view source, const ImportReadOptions& options) {
  // Checked before the source name, so without a home directory even an unknown source reports
  // this error.
  const Result<std::filesystem::path> home = platform::home_directory();
  if (!home.ok()) return make_error("Home directory unavailable");
  std::filesystem::path file;
  if (source == kCcSwitchSource) {
    file = *home / ".cc-switch" / "cc-switch.db";
  } else if (source == kPellwickSource) {
    file = *home / ".pellwick" / "pellwick.db";
  } else {
    return make_error("Unknown import source");
  }

  // Read-only and never created: SQLite refuses a missing file here, and a
  // present one is left exactly as the other tool wrote it (in WAL mode in a
  // folder we cannot write, it is read as a snapshot).
  Result<sqlite::Connection> connection = sqlite::open_read_only(file.string());
  // SQLite's own message is replaced by the fixed sentence here; later failures append the cause
  // instead.
  if (!connection.ok()) return make_error(std::string(kOpenFailure));
  // Set before the first query, so that reading waits up to this long for a lock held by the other
  // tool instead of failing at once.
  if (Status timeout = connection->set_busy_timeout(options.busy_timeout); !timeout.ok()) {
    return read_failure(timeout.error());
  }
  // Other names have already returned above, so the second branch can only mean kPellwickSource.
  return source == kCcSwitchSource ? read_ccswitch(*connection) : read_pellwick(*connection);
}

}  // namespace velmora::config
