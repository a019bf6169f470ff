/*
 * Reads and writes the older backup that holds the original contents of an adapter agent's files
 * in one JSON document, and uses it to bring those files under ownership records.
 * restore_legacy_backup finds the backup beside the agent's first file, decodes one text per file,
 * works out which JSON pointers belong to the gateway, and passes each file's share to
 * adopt_legacy_ownership. Files, texts and pointer lists are matched by position throughout, so
 * the order from agent_config_locations must agree with the order in the backup.
 */
#include "agents/adapters/legacy_backup.h"

#include <map>

#include <nlohmann/json.hpp>

#include "agents/files/config_locations.h"
#include "agents/files/config_reads.h"
#include "agents/formats/config_text.h"
#include "agents/ownership/ownership_records.h"
#include "agents/ownership/restore_plan.h"
#include "config/records/virtual_names.h"
#include "platform/file_util.h"

namespace velmora::agents {

namespace fs = std::filesystem;

namespace {

// Pointers to the values the gateway owns in an agent's files. Two lists suffice because the files
// after the first share one set.
struct LegacyPointers {
  std::vector<std::string> first;    // the first file
  std::vector<std::string> further;  // every further file
};

// Built on the first call and constant afterwards. The transparent comparator lets find take a
// string_view without making a string. Most agents repeat one set for both lists; omp and gemini
// have different keys in their first and further files.
const std::map<std::string, LegacyPointers, std::less<>>& legacy_pointer_table() {
  static const std::map<std::string, LegacyPointers, std::less<>> table = {
      {"omp", {{"/providers/velmora"}, {"/modelRoles/default"}}},
      {"grok", {{"/models/default", "/model/velmora"}, {"/models/default", "/model/velmora"}}},
      {"kimi",
       {{"/default_model", "/providers/velmora", "/models/velmora"},
        {"/default_model", "/providers/velmora", "/models/velmora"}}},
      {"hermes",
       {{"/providers/velmora", "/model/provider", "/model/default", "/model/base_url", "/model/api_key",
         "/model/api_mode"},
        {"/providers/velmora", "/model/provider", "/model/default", "/model/base_url", "/model/api_key",
         "/model/api_mode"}}},
      {"gemini", {{"/model/name", "/security/auth/selectedType"}, {"/GEMINI_API_KEY", "/GOOGLE_GEMINI_BASE_URL"}}},
      {"opencode", {{"/model", "/provider/velmora"}, {"/model", "/provider/velmora"}}},
      {"openclaw",
       {{"/models/providers/velmora", "/agents/defaults/model/primary"},
        {"/models/providers/velmora", "/agents/defaults/model/primary"}}},
  };
  return table;
}

// RFC 6901: "~" and "/" inside one key.
std::string escape_pointer_key(std::string_view key) {
  // Going character by character keeps a "~" that came from a "/" from being escaped again:
  // "velmora/a~b" becomes "velmora~1a~0b".
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// OpenClaw also lists the gateway's models as aliases under
// agents.defaults.models, keyed by their "velmora/..." names, which no fixed
// pointer can name ahead of time. Read failures give none (adoption reports them).
std::vector<std::string> openclaw_alias_pointers(const fs::path& file) {
  Result<std::optional<std::string>> text = agents::read_config_text(file);
  if (!text.ok() || !text->has_value()) return {};
  Result<nlohmann::json> value = agents::parse_config_text(file, **text);
  if (!value.ok()) return {};
  // Steps down through `value` without copying, so `value` must outlive the pointer. A missing
  // level or one that is not an object means there are no aliases.
  const nlohmann::json* aliases = &*value;
  for (const char* key : {"agents", "defaults", "models"}) {
    if (!aliases->is_object() || !aliases->contains(key)) return {};
    aliases = &aliases->at(key);
  }
  if (!aliases->is_object()) return {};
  std::vector<std::string> pointers;
  for (const auto& [name, entry] : aliases->items()) {
    // The user's own aliases fail this test and stay out of the owned set. An alias "velmora/x"
    // gives "/agents/defaults/models/velmora~1x".
    if (config::is_virtual_name(name)) pointers.push_back("/agents/defaults/models/" + escape_pointer_key(name));
  }
  return pointers;
}

}  // namespace

fs::path legacy_backup_path(const fs::path& first_file) {
  const std::string name = first_file.filename().string();
  const std::string ext = first_file.filename().extension().string();
  // The + 1 keeps the dot: for "settings.json" it is 13 - 5 + 1 = 9 characters, "settings.",
  // giving "settings.velmora-backup.json". A name like ".env" has no extension by the standard
  // library's rule, so it gets a dot added: ".env.velmora-backup.json".
  std::string backup = ext.empty() ? name + "." : name.substr(0, name.size() - ext.size() + 1);
  backup += "velmora-backup.json";
  return first_file.parent_path() / backup;
}

// No value means an unknown agent. `index` is not checked against the number of files; anything
// above 0 gets the shared list.
std::optional<std::vector<std::string>> legacy_owned_pointers(std::string_view agent_id, std::size_t index) {
  const auto& table = legacy_pointer_table();
  auto it = table.find(agent_id);
  if (it == table.end()) return std::nullopt;
  return index == 0 ? it->second.first : it->second.further;
}

std::optional<std::vector<std::vector<std::string>>> adapter_owned_pointers(std::string_view agent_id,
                                                                            const std::vector<fs::path>& files) {
  std::vector<std::vector<std::string>> out;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::optional<std::vector<std::string>> pointers = legacy_owned_pointers(agent_id, i);
    if (!pointers) return std::nullopt;
    if (agent_id == "openclaw") {
      // The aliases come from the file as it is on disk now, so this has to run before the file's
      // gateway entries are taken out.
      std::vector<std::string> aliases = openclaw_alias_pointers(files[i]);
      pointers->insert(pointers->end(), aliases.begin(), aliases.end());
    }
    out.push_back(std::move(*pointers));
  }
  return out;
}

// Keeps a missing file apart from an empty one: the first becomes an entry without a value, the
// second a value of zero bytes. legacy_backup_texts reads the difference back.
std::string serialize_legacy_backup(const std::vector<std::optional<std::string>>& contents) {
  agents::Backup backup;
  for (const auto& text : contents) {
    if (text) {
      backup.original.emplace_back(std::vector<std::uint8_t>(text->begin(), text->end()));
    } else {
      backup.original.emplace_back();
    }
  }
  return agents::serialize_backup(backup);
}

Result<std::vector<std::optional<std::string>>> legacy_backup_texts(std::string_view bytes, std::size_t file_count) {
  ASSIGN_OR_RETURN(agents::Backup backup, agents::parse_backup(bytes));
  // A backup with two entries for three files cannot be matched by position, so it is refused
  // whole.
  if (backup.original.size() != file_count) return make_error("Invalid legacy backup");
  std::vector<std::optional<std::string>> texts;
  for (const auto& entry : backup.original) {
    if (!entry) {
      texts.emplace_back();
      continue;
    }
    std::string text(entry->begin(), entry->end());
    // One text that is not UTF-8 fails the whole call, so the caller never gets a partial list.
    RETURN_IF_ERROR(agents::check_utf8_text(text));
    texts.emplace_back(std::move(text));
  }
  return texts;
}

Status restore_legacy_backup(std::string_view agent_id, const fs::path& home, std::uint16_t port) {
  const std::vector<fs::path> files = agents::agent_config_locations(agent_id, home);
  if (files.empty()) return make_error("Unsupported legacy adapter");
  Result<std::optional<std::string>> bytes = platform::read_file_if_exists(legacy_backup_path(files.front()));
  if (!bytes.ok()) {
    return Error::with_context("No legacy backup; reconnect agent before stopping", std::move(bytes).error());
  }
  // A missing file is a successful read without a value, so the not_found error is made here to
  // give the caller the same outer message as a failed read.
  if (!bytes->has_value()) {
    return Error::with_context("No legacy backup; reconnect agent before stopping",
                               Error("No such file or directory", ErrorKind::not_found));
  }
  ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> texts, legacy_backup_texts(**bytes, files.size()));
  // Gathered for all files before the first adoption. Together with the decoding above, this means
  // a bad backup or an unknown agent is reported before any record is requested.
  const std::optional<std::vector<std::vector<std::string>>> pointers = adapter_owned_pointers(agent_id, files);
  if (!pointers) return make_error("Unsupported legacy adapter");
  for (std::size_t i = 0; i < files.size(); ++i) {
    RETURN_IF_ERROR(agents::adopt_legacy_ownership(files[i], port, texts[i], (*pointers)[i]));
  }
  return ok_status();
}

}  // namespace velmora::agents
