#pragma once
// Token usage in neutral form, read from any upstream format's usage object and
// written in any client format's shape.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json/scan.h"
#include "translation/request/api_format.h"

namespace velmora::translation {

struct UsageCounts {
  std::uint64_t input_tokens = 0;  // all input, cached tokens included
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;  // part of input_tokens

  bool operator==(const UsageCounts&) const = default;
};

// The members of one upstream usage object its readers use, taken from a parsed
// value or straight from an event's text.
struct UsageMembers {
  bool present = false;  // the member holding it exists (any type)
  bool object = false;
  ScannedCount prompt_tokens, input_tokens, completion_tokens, output_tokens;
  ScannedCount prompt_cached;  // /prompt_tokens_details/cached_tokens
  ScannedCount input_cached;   // /input_tokens_details/cached_tokens
  ScannedCount cache_read_input_tokens, cache_creation_input_tokens;

  bool operator==(const UsageMembers&) const = default;
};

// The members of `usage` (null: the member is absent).
UsageMembers usage_members(const nlohmann::json* usage);

// Reads the usage value the scanner is at into `out`, replacing what it held.
bool scan_usage_members(JsonScanner& scanner, UsageMembers& out, int depth);

// Merges one upstream usage object (null when there is none) into `counts`:
// only members holding non-negative integers overwrite a count, so repeated
// calls over a stream's events accumulate what each reports. A Messages usage
// that states its input adds its cache reads and writes to it, making the input
// a total as in the other formats. Sums saturate. Cannot fail.
void read_upstream_usage(UsageCounts& counts, const nlohmann::json& usage, ApiFormat upstream);
// The same over the members read beforehand.
void read_upstream_usage(UsageCounts& counts, const UsageMembers& usage, ApiFormat upstream);

// The usage object of `client`'s format. A Messages client sees its input
// without the cached part (never below 0). Cannot fail.
nlohmann::json write_usage(const UsageCounts& counts, ApiFormat client);

// Appends compact_json(write_usage(counts, client)) to `out` without building
// the value: the stream's closing events write it per request.
void append_usage_json(std::string& out, const UsageCounts& counts, ApiFormat client);

}  // namespace velmora::translation
