// The two reads: the current binding and whether Vorrik points at a port.

#include "agents/vorrik/vorrik_adapter.h"
#include "agents/vorrik/vorrik_db.h"
#include "agents/vorrik/vorrik_sql.h"
#include "config/records/virtual_names.h"

namespace velmora::agents {

namespace {

// The trailing colon ends the match right after the host, so a longer host name that merely begins
// with the same characters is not accepted.
constexpr std::string_view kLoopbackPrefix = "http://127.0.0.1:";

// The `data` of the first row `sql` selects; none on any failure or no row.
std::optional<nlohmann::json> first_data(sqlite::Connection& connection, std::string_view sql) {
  Result<sqlite::Statement> select = connection.prepare(sql);
  if (!select.ok()) return std::nullopt;
  Result<bool> found = select->step();
  if (!found.ok() || !*found) return std::nullopt;
  std::optional<std::string> text = select->column_text(0);
  if (!text) return std::nullopt;
  Result<nlohmann::json> value = detail::parse_json(*text);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

// The pointer refers into `value`, which therefore has to outlive it. A value that is not an
// object gives null, just as a missing name does.
const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

// Each failed step ends in none, so a caller cannot tell an unreadable database from one that is
// not connected. Both rows must be enabled: the provider shows that the address is loopback, and
// the setting's model name carries the binding.
std::optional<std::string> vorrik_current_binding(const std::filesystem::path& db) {
  Result<sqlite::Connection> connection = detail::open_vorrik(db, /*read_only=*/true);
  if (!connection.ok()) return std::nullopt;
  Result<VorrikSchema> schema = probe_vorrik_schema(*connection);
  if (!schema.ok()) return std::nullopt;
  const detail::VariantSql& sql = detail::sql_for(*schema);
  const std::optional<nlohmann::json> setting = first_data(*connection, sql.enabled_setting_data);
  if (!setting) return std::nullopt;
  const std::optional<nlohmann::json> provider = first_data(*connection, sql.enabled_provider_data);
  if (!provider) return std::nullopt;

  const nlohmann::json* base = member(*provider, "apiBase");
  if (base == nullptr || !base->is_string() || !base->get_ref<const std::string&>().starts_with(kLoopbackPrefix)) {
    return std::nullopt;
  }
  const nlohmann::json* model = member(*setting, "model");
  if (model == nullptr || !model->is_string()) return std::nullopt;
  const std::string& name = model->get_ref<const std::string&>();
  const auto parsed = config::parse_virtual_name(name);
  if (!parsed) return std::nullopt;
  return std::string(parsed->binding);
}

Result<bool> check_vorrik_points_to_gateway(const std::filesystem::path& db, std::uint16_t port) {
  std::error_code ec;
  // A path that does not exist counts as not connected. Other errors, such as denied access to a
  // directory, fall through to the open below, whose failure is returned to the caller.
  if (!std::filesystem::exists(db, ec) &&
      (!ec || ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory)) {
    return false;
  }
  ASSIGN_OR_RETURN(sqlite::Connection connection, detail::open_vorrik(db, /*read_only=*/false));
  Result<VorrikSchema> schema = probe_vorrik_schema(connection);
  if (!schema.ok()) {
    // An unsupported schema is answered with false, while other probe errors are passed on.
    if (schema.error().message == kUnsupportedSchema) return false;
    return std::move(schema).error();
  }
  // provider_data does not filter on enabled, so a disabled provider row is checked too, unlike in
  // vorrik_current_binding.
  ASSIGN_OR_RETURN(sqlite::Statement select, connection.prepare(detail::sql_for(*schema).provider_data));
  ASSIGN_OR_RETURN(bool found, select.step());
  if (!found) return false;
  // What the row holds decides from here: a value that is no JSON, or no
  // URL, does not send Vorrik anywhere.
  std::optional<std::string> text = select.column_text(0);
  if (!text) return false;
  Result<nlohmann::json> provider = detail::parse_json(*text);
  if (!provider.ok()) return false;
  const nlohmann::json* base = member(*provider, "apiBase");
  // An empty optional never equals a port, so another host or a missing port gives false.
  return base != nullptr && detail::loopback_ipv4_port(*base) == port;
}

// Errors read as false here; check_vorrik_points_to_gateway keeps them apart.
bool vorrik_points_to_gateway(const std::filesystem::path& db, std::uint16_t port) {
  return check_vorrik_points_to_gateway(db, port).value_or(false);
}

}  // namespace velmora::agents
