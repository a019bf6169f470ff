#include "agents/ownership/restore_plan.h"

#include <nlohmann/json.hpp>

#include "agents/files/config_files.h"
#include "agents/files/config_reads.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/gateway_values.h"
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

}  // namespace velmora::agents
