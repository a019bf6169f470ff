#include "agents/ownership/restore_plan.h"

#include <nlohmann/json.hpp>

#include "agents/files/config_files.h"
#include "agents/files/config_reads.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/gateway_values.h"
#include "agents/ownership/owned_merge.h"
#include "agents/ownership/ownership_record.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

Result<RestorePlan> original_plan(const fs::path& config, const agents::Journal& journal, std::uint16_t port) {
  if (!journal.original) return RestorePlan{RestorePlan::Kind::Delete, {}};
  ASSIGN_OR_RETURN(json original, agents::parse_config_text(config, *journal.original));
  if (value_points_to_port(original, port)) return make_error(std::string(kOriginalStillPoints));
  return RestorePlan{RestorePlan::Kind::Write, *journal.original};
}

// "~1" and "~0" inside one key of a JSON pointer.
std::string unescape_pointer_key(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '~' && i + 1 < key.size() && (key[i + 1] == '0' || key[i + 1] == '1')) {
      out += key[++i] == '1' ? '/' : '~';
    } else {
      out += key[i];
    }
  }
  return out;
}

// The key path of a JSON pointer as the legacy adoption walks it: leading "/"
// dropped, split at "/", each key unescaped (a model name such as
// "velmora/fast" is one key).
std::vector<std::string> pointer_keys(std::string_view pointer) {
  while (!pointer.empty() && pointer.front() == '/') pointer.remove_prefix(1);
  std::vector<std::string> keys;
  for (;;) {
    const std::size_t slash = pointer.find('/');
    keys.push_back(unescape_pointer_key(pointer.substr(0, slash)));
    if (slash == std::string_view::npos) return keys;
    pointer.remove_prefix(slash + 1);
  }
}

// The value `pointer` reaches in `root` (RFC 6901), or nullptr.
const json* at_pointer(const json& root, const std::string& pointer) {
  try {
    const json::json_pointer ptr(pointer);
    return root.contains(ptr) ? &root.at(ptr) : nullptr;
  } catch (const json::exception&) {
    return nullptr;
  }
}

void set_back(json& value, const json& legacy, const std::string& pointer) {
  const std::vector<std::string> keys = pointer_keys(pointer);
  json* object = &value;
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    if (!object->is_object()) return;
    auto it = object->find(keys[i]);
    if (it == object->end()) return;
    object = &*it;
  }
  if (!object->is_object()) return;
  if (const json* before = at_pointer(legacy, pointer)) {
    (*object)[keys.back()] = *before;
  } else {
    object->erase(keys.back());
  }
}

// Drops the objects of `now` that are empty while the same place in `before`
// held members: what the gateway's entries alone filled goes with them.
void drop_emptied(json& now, const json& before) {
  if (!now.is_object() || !before.is_object()) return;
  for (auto it = now.begin(); it != now.end();) {
    const auto was = before.find(it.key());
    if (was != before.end() && it->is_object()) {
      drop_emptied(*it, *was);
      if (it->empty() && was->is_object() && !was->empty()) {
        it = now.erase(it);
        continue;
      }
    }
    ++it;
  }
}

}  // namespace

Result<RestorePlan> restore_owned_config(const fs::path& config, std::uint16_t port) {
  if (!record_names_port(config, port)) return RestorePlan{};
  ASSIGN_OR_RETURN(std::optional<agents::Journal> journal, read_ownership_record(config));
  if (!journal) return RestorePlan{};
  ASSIGN_OR_RETURN(std::optional<std::string> current, agents::read_config_text(config));
  if (!current) return RestorePlan{RestorePlan::Kind::Delete, {}};
  if (holds_gateway_text(*journal, current)) return original_plan(config, *journal, port);
  ASSIGN_OR_RETURN(std::optional<json> merged, owned_values_of_texts(config, *journal, current));
  // Nothing of the user's survives the merge (say a crash between writing the
  // record and the file): the original's own bytes, not a fresh rendering.
  if (matches_original(config, *journal, merged)) return original_plan(config, *journal, port);
  // A file the connection created, holding nothing of the user's (the agent's
  // own additions aside): it goes, as it came.
  if (!merged && !journal->original) return RestorePlan{RestorePlan::Kind::Delete, {}};
  const json value = merged ? std::move(*merged) : json::object();
  if (value_points_to_port(value, port)) return make_error(config.string() + std::string(kStillPointsAfterEdit));
  ASSIGN_OR_RETURN(std::string text,
                   agents::render_config_text(config, value, *current, journal->original.value_or("")));
  return RestorePlan{RestorePlan::Kind::Write, std::move(text)};
}

Result<bool> release_ownership(const fs::path& config, std::uint16_t port) {
  ASSIGN_OR_RETURN(RestorePlan plan, restore_owned_config(config, port));
  switch (plan.kind) {
    case RestorePlan::Kind::NotOwned:
      return false;
    case RestorePlan::Kind::Delete:
      RETURN_IF_ERROR(agents::remove_config_file(config));
      break;
    case RestorePlan::Kind::Write:
      RETURN_IF_ERROR(agents::replace_file_atomically(config, plan.text));
      break;
  }
  if (Status removed = platform::remove_file_if_exists(ownership_record_path(config)); !removed.ok()) {
    return Error::with_context(std::string(kRemoveRestoredRecord), std::move(removed).error());
  }
  return true;
}

Status adopt_legacy_ownership(const fs::path& config, std::uint16_t port, const std::optional<std::string>& legacy,
                              const std::vector<std::string>& pointers) {
  ASSIGN_OR_RETURN(std::optional<std::uint16_t> owner, recorded_owner_port(config));
  if (owner) return ok_status();
  ASSIGN_OR_RETURN(std::optional<std::string> current, agents::read_config_text(config));
  // A file deleted since the older version wrote it has nothing to own.
  if (!current) return ok_status();
  ASSIGN_OR_RETURN(json reconstructed, agents::parse_config_text(config, *current));
  json before = json::object();
  if (legacy) {
    ASSIGN_OR_RETURN(before, agents::parse_config_text(config, *legacy));
  }
  for (const std::string& pointer : pointers) set_back(reconstructed, before, pointer);
  ASSIGN_OR_RETURN(std::string original,
                   agents::render_config_text(config, reconstructed, *current, legacy.value_or("")));
  return write_ownership_record(config, port, original, *current, {});
}

Result<std::optional<std::string>> unrecorded_original(const fs::path& config, std::uint16_t port,
                                                       const std::vector<std::string>& pointers,
                                                       const std::vector<std::string>& model_ids) {
  ASSIGN_OR_RETURN(std::optional<std::string> current, agents::read_config_text(config));
  if (!current) return std::optional<std::string>();
  ASSIGN_OR_RETURN(json value, agents::parse_config_text(config, *current));
  // Nothing stands behind the gateway's model names: they go, as in the repair.
  json freed = owned_values(std::nullopt, json::object(), value, model_ids).value_or(json::object());
  for (const std::string& pointer : pointers) set_back(freed, json::object(), pointer);
  drop_emptied(freed, value);
  if (value_points_to_port(freed, port)) return make_error(std::string(kOriginalStillPoints));
  ASSIGN_OR_RETURN(std::string text, agents::render_config_text(config, freed, *current));
  return std::optional<std::string>(std::move(text));
}

Status adopt_unrecorded_ownership(const std::vector<fs::path>& files, std::uint16_t port,
                                  const std::vector<std::vector<std::string>>& pointers) {
  struct Adopted {
    const fs::path* config;
    std::string current;
    std::string original;
  };
  std::vector<std::string> ids;
  std::vector<std::pair<const fs::path*, std::string>> present;
  for (const fs::path& file : files) {
    ASSIGN_OR_RETURN(std::optional<std::uint16_t> owner, recorded_owner_port(file));
    if (owner) continue;
    ASSIGN_OR_RETURN(std::optional<std::string> current, agents::read_config_text(file));
    if (!current) continue;
    ASSIGN_OR_RETURN(json value, agents::parse_config_text(file, *current));
    std::vector<std::string> found = collect_catalog_model_ids(value);
    ids.insert(ids.end(), found.begin(), found.end());
    present.emplace_back(&file, std::move(*current));
  }
  // Every original first, so a file that would still point here leaves all alone.
  std::vector<Adopted> adopted;
  for (auto& [file, current] : present) {
    const std::size_t index = static_cast<std::size_t>(file - files.data());
    const std::vector<std::string> none;
    ASSIGN_OR_RETURN(std::optional<std::string> original,
                     unrecorded_original(*file, port, index < pointers.size() ? pointers[index] : none, ids));
    if (!original) continue;  // deleted meanwhile: nothing to own
    adopted.push_back({file, std::move(current), std::move(*original)});
  }
  for (const Adopted& a : adopted) {
    RETURN_IF_ERROR(write_ownership_record(*a.config, port, a.original, a.current, ids));
  }
  return ok_status();
}

}  // namespace velmora::agents
