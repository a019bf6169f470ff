#pragma once
// Token usage in neutral form, read from any upstream format's usage object and
// written in any client format's shape.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "translation/request/api_format.h"

namespace velmora::translation {

struct UsageCounts {
  std::uint64_t input_tokens = 0;  // all input, cached tokens included
  std::uint64_t output_tokens = 0;
  std::uint64_t cached_tokens = 0;  // part of input_tokens

  bool operator==(const UsageCounts&) const = default;
};

// Merges one upstream usage object (null when there is none) into `counts`:
// only members holding non-negative integers overwrite a count, so repeated
// calls over a stream's events accumulate what each reports. A Messages usage
// that states its input adds its cache reads and writes to it, making the input
// a total as in the other formats. Sums saturate. Cannot fail.
void read_upstream_usage(UsageCounts& counts, const nlohmann::json& usage, ApiFormat upstream);

// The usage object of `client`'s format. A Messages client sees its input
// without the cached part (never below 0). Cannot fail.
nlohmann::json write_usage(const UsageCounts& counts, ApiFormat client);

}  // namespace velmora::translation
