/*
 * Keeps, beside a configuration, what it held before the gateway and what the gateway last wrote,
 * and uses the two to recover the user's own content. Lookups go through read_ownership_record,
 * and owned_values_of_texts parses the three texts and runs the three-way merge on them.
 * write_ownership_record combines both to choose which original to carry forward. It must run
 * while the file still holds its old text, because it reads that text to decide.
 */
#include "agents/ownership/ownership_record.h"

#include "agents/files/config_files.h"
#include "agents/files/config_locations.h"
#include "agents/files/config_reads.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/owned_merge.h"
#include "common/json/value_equal.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An absent text becomes an absent value, which the merge keeps apart from a file whose content is
// null.
Result<OptionalValue> parse_optional(const fs::path& path, const std::optional<std::string>& text) {
  if (!text) return OptionalValue();
  ASSIGN_OR_RETURN(json value, agents::parse_config_text(path, *text));
  return OptionalValue(std::move(value));
}

// The catalogue ids of a Codex model catalogue named by `applied`, when that
// catalogue sits beside `config` and is owned by the same port.
std::optional<std::vector<std::string>> linked_catalog_ids(const fs::path& config, const agents::Journal& journal) {
  Result<json> applied = agents::parse_config_text(config, journal.applied);
  if (!applied.ok() || !applied->is_object()) return std::nullopt;
  auto member = applied->find("model_catalog_json");
  if (member == applied->end() || !member->is_string()) return std::nullopt;
  const fs::path catalog(member->get<std::string>());
  if (!agents::same_path_components(catalog.parent_path(), config.parent_path())) return std::nullopt;
  // The ids come from the record's applied text, not from the catalogue file, so later edits to
  // that file do not change them.
  Result<std::optional<agents::Journal>> record = read_ownership_record(catalog);
  if (!record.ok() || !record->has_value() || (*record)->port != journal.port) return std::nullopt;
  Result<json> catalog_value = agents::parse_config_text(catalog, (*record)->applied);
  if (!catalog_value.ok()) return std::nullopt;
  return collect_catalog_model_ids(*catalog_value);
}

// Equal, except that `merged` may hold empty objects where `original` has
// nothing: the containers the gateway created, emptied again by the merge.
bool same_but_left_empty(const json& original, const json& merged) {
  if (!original.is_object() || !merged.is_object()) return velmora::json::json_values_equal(original, merged);
  for (const auto& [name, value] : merged.items()) {
    auto it = original.find(name);
    // An original {"m": 1} matches a merged {"m": 1, "env": {}}, but {} does not match {"env":
    // {"a": {}}}: the extra object must itself be empty, not just hold empty ones.
    if (it == original.end()) {
      if (!(value.is_object() && value.empty())) return false;
    } else if (!same_but_left_empty(*it, value)) {
      return false;
    }
  }
  // The allowance runs one way: a member the original has must still be there, even if it is an
  // empty object.
  for (const auto& [name, value] : original.items()) {
    if (!merged.contains(name)) return false;
  }
  return true;
}

}  // namespace

fs::path ownership_record_path(const fs::path& config) {
  return fs::path(config.native() + ".velmora-owner.json");
}

Result<std::optional<agents::Journal>> read_ownership_record(const fs::path& config) {
  ASSIGN_OR_RETURN(std::optional<std::string> bytes, platform::read_file_if_exists(ownership_record_path(config)));
  if (!bytes) return std::optional<agents::Journal>();
  Result<agents::Journal> journal = agents::parse_journal(*bytes);
  // The reader's text alone says nothing of which of many records is broken.
  if (!journal.ok()) return make_error(ownership_record_path(config).string() + ": " + journal.error().message);
  return std::optional<agents::Journal>(std::move(journal).value());
}

Result<std::optional<std::uint16_t>> recorded_owner_port(const fs::path& config) {
  ASSIGN_OR_RETURN(std::optional<agents::Journal> journal, read_ownership_record(config));
  if (!journal) return std::optional<std::uint16_t>();
  return std::optional<std::uint16_t>(journal->port);
}

bool record_names_port(const fs::path& config, std::uint16_t port) {
  Result<std::optional<std::uint16_t>> owner = recorded_owner_port(config);
  // Without a record `*owner` is an empty optional, which equals no port.
  return owner.ok() && *owner == port;
}

bool holds_gateway_text(const agents::Journal& journal, const std::optional<std::string>& current) {
  // The presence test comes first because `previous` may be absent too, and two absent optionals
  // compare equal: a deleted file would pass for gateway text.
  return current && (*current == journal.applied || current == journal.previous);
}

std::vector<std::string> ownership_model_ids(const fs::path& config, const agents::Journal& journal) {
  std::vector<std::string> ids = journal.model_ids;
  if (std::optional<std::vector<std::string>> more = linked_catalog_ids(config, journal)) {
    ids.insert(ids.end(), more->begin(), more->end());
  }
  return ids;
}

Result<OptionalValue> owned_values_of_texts(const fs::path& config, const agents::Journal& journal,
                                            const std::optional<std::string>& current) {
  ASSIGN_OR_RETURN(OptionalValue original, parse_optional(config, journal.original));
  ASSIGN_OR_RETURN(json applied, agents::parse_config_text(config, journal.applied));
  ASSIGN_OR_RETURN(OptionalValue now, parse_optional(config, current));
  // Must precede the merge, which would keep a provider list the user changed as a whole, the
  // gateway's entry included.
  drop_connection_additions(original, applied, now);
  return owned_values(original, applied, now, ownership_model_ids(config, journal));
}

bool matches_original(const fs::path& config, const agents::Journal& journal, const OptionalValue& merged) {
  if (!journal.original || !merged) return false;
  Result<json> original = agents::parse_config_text(config, *journal.original);
  return original.ok() && same_but_left_empty(*original, *merged);
}

Status write_ownership_record(const fs::path& config, std::uint16_t port, const std::optional<std::string>& original,
                              std::string_view applied, const std::vector<std::string>& model_ids) {
  ASSIGN_OR_RETURN(std::optional<agents::Journal> old, read_ownership_record(config));
  // `original` counts when there is no record yet; with one, the branches below replace it. A
  // record that cannot be read has already ended the call, so it is not overwritten.
  std::optional<std::string> kept = original;
  std::optional<std::string> previous;
  if (old) {
    ASSIGN_OR_RETURN(std::optional<std::string> current, agents::read_config_text(config));
    // The record is written before the file, so a crash between the two leaves the old text under
    // the new record. Say the file holds A and B is applied: the record gets applied B and
    // previous A. If the file still holds A next time, holds_gateway_text accepts it and the
    // recorded original stays.
    if (current != applied) previous = current;
    if (holds_gateway_text(*old, current)) {
      // As the gateway left it: the original from before the first connection stays.
      kept = old->original;
    } else {
      ASSIGN_OR_RETURN(OptionalValue merged, owned_values_of_texts(config, *old, current));
      // An absent merge leaves this empty, which records that without the gateway the file should
      // not exist.
      kept.reset();
      if (matches_original(config, *old, merged)) {
        kept = old->original;
      } else if (merged) {
        ASSIGN_OR_RETURN(std::string rendered,
                         agents::render_config_text(config, *merged, current.value_or(""), old->original.value_or("")));
        kept = std::move(rendered);
      }
    }
  }
  agents::Journal journal;
  journal.port = port;
  journal.original = std::move(kept);
  journal.applied = std::string(applied);
  journal.model_ids = model_ids;
  journal.previous = std::move(previous);
  return agents::replace_private_file_atomically(ownership_record_path(config), agents::serialize_journal(journal));
}

}  // namespace velmora::agents
