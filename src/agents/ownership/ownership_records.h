#pragma once
// Records the agent integration keeps beside agent configuration files: the
// ownership record (`<file>.velmora-owner.json`) and the legacy backup
// (`<file stem>.velmora-backup.json`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.h"
#include "common/result.h"

namespace velmora::agents {

struct Journal {
  std::uint16_t port = 0;               // required: gateway instance that made the change
  std::optional<std::string> original;  // none: the file did not exist before
  std::string applied;                  // required: the text as last written
  std::vector<std::string> model_ids;   // models written with this change
  // What the file held when this record replaced an earlier one, kept so that
  // a crash before the file itself is written leaves the earlier connection's
  // text recognisable as the gateway's. Written only when present; readers of
  // the four-member form ignore it.
  std::optional<std::string> previous;

  bool operator==(const Journal&) const = default;
};

struct Backup {
  // One entry per configuration file of the agent, in location order: none
  // when the file did not exist, else its bytes before the change. Required.
  std::vector<std::optional<std::vector<std::uint8_t>>> original;

  bool operator==(const Backup&) const = default;
};

Status read_json(json::Source& s, Journal& out);
void write_json(json::Writer& w, const Journal& v);
Status read_json(json::Source& s, Backup& out);
void write_json(json::Writer& w, const Backup& v);

// One record at the reader's position.
Result<Journal> deserialize_journal(json::Source& s);
Result<Backup> deserialize_backup(json::Source& s);

// Read a whole file's bytes; only whitespace may follow the record. Errors
// carry " at line L column C".
Result<Journal> parse_journal(std::string_view bytes);
Result<Backup> parse_backup(std::string_view bytes);

std::string serialize_journal(const Journal& v);
std::string serialize_backup(const Backup& v);

}  // namespace velmora::agents
