/*
 * Reads and writes the ownership and backup records as JSON. One static field table per type
 * serves both directions: the read_json and write_json overloads pass it to the shared record
 * helpers, and the remaining functions are thin wrappers that hand the type to the json templates.
 * The journal has a second, shorter table, picked by input form when reading and by content when
 * writing.
 */
#include "agents/ownership/ownership_records.h"

#include "config/records/record_support.h"

namespace velmora::agents {
namespace {

using json::kDefaulted;
using json::kRequired;

// `previous` must stay the last entry, because plain_journal_fields drops whatever stands last. A
// new field goes before it.
const std::vector<json::Field<Journal>>& journal_fields() {
  static const std::vector<json::Field<Journal>> fields = {
      VELMORA_JSON_FIELD(Journal, port, kRequired),      VELMORA_JSON_FIELD(Journal, original, json::kPositional),
      VELMORA_JSON_FIELD(Journal, applied, kRequired),   VELMORA_JSON_FIELD(Journal, model_ids, kDefaulted),
      VELMORA_JSON_FIELD(Journal, previous, kDefaulted),
  };
  return fields;
}

// The four members every reader knows, for a record without `previous`.
const std::vector<json::Field<Journal>>& plain_journal_fields() {
  // Copies everything but the last entry: five fields give the four of the older form.
  static const std::vector<json::Field<Journal>> fields(journal_fields().begin(), journal_fields().end() - 1);
  return fields;
}

const std::vector<json::Field<Backup>>& backup_fields() {
  static const std::vector<json::Field<Backup>> fields = {
      VELMORA_JSON_FIELD(Backup, original, kRequired),
  };
  return fields;
}

}  // namespace

Status read_json(json::Source& s, Journal& out) {
  // `previous` has a name only: the array form stays the four members.
  ASSIGN_OR_RETURN(json::Kind kind, s.peek());
  return config::detail::read_fresh(s, out, "Journal",
                                    kind == json::Kind::array ? plain_journal_fields() : journal_fields());
}
void write_json(json::Writer& w, const Journal& v) {
  // Tests presence, not content: an empty but set `previous` still selects the five-member table.
  json::write_record(w, v, v.previous ? journal_fields() : plain_journal_fields());
}

Status read_json(json::Source& s, Backup& out) {
  return config::detail::read_fresh(s, out, "Backup", backup_fields());
}
void write_json(json::Writer& w, const Backup& v) {
  json::write_record(w, v, backup_fields());
}

Result<Journal> deserialize_journal(json::Source& s) {
  return json::read_value<Journal>(s);
}
Result<Backup> deserialize_backup(json::Source& s) {
  return json::read_value<Backup>(s);
}

Result<Journal> parse_journal(std::string_view bytes) {
  return json::parse_text<Journal>(bytes);
}
Result<Backup> parse_backup(std::string_view bytes) {
  return json::parse_text<Backup>(bytes);
}

std::string serialize_journal(const Journal& v) {
  return json::to_text(v);
}
std::string serialize_backup(const Backup& v) {
  return json::to_text(v);
}

}  // namespace velmora::agents
