#include "translation/response/usage.h"

#include <limits>

#include "translation/request/json_access.h"

namespace velmora::translation {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// The first of the three cached-token locations that is present decides, even
// when it does not hold a number.
const Json* cached_tokens_member(const Json& usage) {
  if (const Json* v = find_member(find_member(usage, "prompt_tokens_details"), "cached_tokens")) return v;
  if (const Json* v = find_member(find_member(usage, "input_tokens_details"), "cached_tokens")) return v;
  return find_member(usage, "cache_read_input_tokens");
}

}  // namespace

void read_upstream_usage(UsageCounts& counts, const Json& usage, ApiFormat upstream) {
  if (!usage.is_object()) return;
  const bool chat = upstream == ApiFormat::chat_completions;
  const std::optional<std::uint64_t> input = as_unsigned(find_member(usage, chat ? "prompt_tokens" : "input_tokens"));
  if (input) counts.input_tokens = *input;
  if (const auto output = as_unsigned(find_member(usage, chat ? "completion_tokens" : "output_tokens"))) {
    counts.output_tokens = *output;
  }
  if (const auto cached = as_unsigned(cached_tokens_member(usage))) counts.cached_tokens = *cached;

  // Only when this object restated the input: adding the cache counts to an
  // input kept from an earlier event would count them twice.
  if (upstream == ApiFormat::messages && input) {
    const std::uint64_t created = as_unsigned(find_member(usage, "cache_creation_input_tokens")).value_or(0);
    counts.input_tokens = saturating_add(saturating_add(counts.input_tokens, counts.cached_tokens), created);
  }
}

Json write_usage(const UsageCounts& counts, ApiFormat client) {
  const std::uint64_t total = saturating_add(counts.input_tokens, counts.output_tokens);
  switch (client) {
    case ApiFormat::chat_completions:
      return Json{{"completion_tokens", counts.output_tokens},
                  {"prompt_tokens", counts.input_tokens},
                  {"prompt_tokens_details", Json{{"cached_tokens", counts.cached_tokens}}},
                  {"total_tokens", total}};
    case ApiFormat::responses:
      return Json{{"input_tokens", counts.input_tokens},
                  {"input_tokens_details", Json{{"cached_tokens", counts.cached_tokens}}},
                  {"output_tokens", counts.output_tokens},
                  {"output_tokens_details", Json{{"reasoning_tokens", 0u}}},
                  {"total_tokens", total}};
    case ApiFormat::messages: {
      const std::uint64_t uncached =
          counts.cached_tokens > counts.input_tokens ? 0 : counts.input_tokens - counts.cached_tokens;
      return Json{{"cache_creation_input_tokens", 0u},
                  {"cache_read_input_tokens", counts.cached_tokens},
                  {"input_tokens", uncached},
                  {"output_tokens", counts.output_tokens}};
    }
  }
  return Json::object();
}

}  // namespace velmora::translation
