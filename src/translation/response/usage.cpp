/*
 * Reads token usage from any upstream format and writes it in any client format. Usage arrives
 * either as parsed JSON or through a JsonScanner, and both routes fill the same UsageMembers, so
 * one read_upstream_usage overload holds the merging rules. UsageCounts keeps input_tokens with
 * cached tokens included; Messages, which counts them apart, is converted on reading and back on
 * writing. write_usage and append_usage_json must produce the same members and values.
 */
#include "translation/response/usage.h"

#include <limits>

#include "common/json/access.h"

namespace velmora::translation {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Comparing with max - b avoids the overflow it tests for: with b = 5 and a = max - 1, a is
  // greater than max - 5, so the result is max and not a small wrapped number.
  return a > max - b ? max : a + b;
}

ScannedCount count_member(const Json* member) {
  // Presence is recorded apart from the value, because a cached-token member that exists without a
  // usable number still stops the search for another one.
  return ScannedCount{member != nullptr, as_unsigned(member)};
}

}  // namespace

UsageMembers usage_members(const Json* usage) {
  UsageMembers u;
  // No usage at all gives present false; a value that is not an object gives present true and
  // object false, and no counts are read from it.
  if (usage == nullptr) return u;
  u.present = true;
  u.object = usage->is_object();
  if (!u.object) return u;
  u.prompt_tokens = count_member(find_member(*usage, "prompt_tokens"));
  u.input_tokens = count_member(find_member(*usage, "input_tokens"));
  u.completion_tokens = count_member(find_member(*usage, "completion_tokens"));
  u.output_tokens = count_member(find_member(*usage, "output_tokens"));
  u.prompt_cached = count_member(find_member(find_member(*usage, "prompt_tokens_details"), "cached_tokens"));
  u.input_cached = count_member(find_member(find_member(*usage, "input_tokens_details"), "cached_tokens"));
  u.cache_read_input_tokens = count_member(find_member(*usage, "cache_read_input_tokens"));
  u.cache_creation_input_tokens = count_member(find_member(*usage, "cache_creation_input_tokens"));
  return u;
}

bool scan_usage_members(JsonScanner& s, UsageMembers& u, int depth) {
  // Clears whatever an earlier call left, so if a usage object is scanned twice into the same `u`,
  // the later one replaces the earlier one completely.
  u = UsageMembers{};
  u.present = true;
  if (!s.at('{')) return s.skip_value(depth);
  u.object = true;
  // Each branch must consume exactly the value of its key, by count, object or skip_value;
  // otherwise the scanner would not stand at the next member.
  return s.object(depth, [&](const JsonScanner::Text& key, int d) {
    const std::string_view k = s.name(key);
    if (k == "prompt_tokens") return s.count(u.prompt_tokens, d);
    if (k == "input_tokens") return s.count(u.input_tokens, d);
    if (k == "completion_tokens") return s.count(u.completion_tokens, d);
    if (k == "output_tokens") return s.count(u.output_tokens, d);
    if (k == "cache_read_input_tokens") return s.count(u.cache_read_input_tokens, d);
    if (k == "cache_creation_input_tokens") return s.count(u.cache_creation_input_tokens, d);
    if (k == "prompt_tokens_details" || k == "input_tokens_details") {
      ScannedCount& cached = k == "prompt_tokens_details" ? u.prompt_cached : u.input_cached;
      // A repeated details object replaces the earlier one: after {"cached_tokens":5} a second,
      // empty object leaves no cached count.
      cached = ScannedCount{};
      if (!s.at('{')) return s.skip_value(d);
      return s.object(d, [&](const JsonScanner::Text& inner, int d2) {
        if (s.name(inner) == "cached_tokens") return s.count(cached, d2);
        return s.skip_value(d2);
      });
    }
    return s.skip_value(d);
  });
}

void read_upstream_usage(UsageCounts& counts, const Json& usage, ApiFormat upstream) {
  read_upstream_usage(counts, usage_members(&usage), upstream);
}

// Merges into `counts` and does not reset it: a number this object lacks keeps its earlier value,
// so a stream can report input in one event and output in another.
void read_upstream_usage(UsageCounts& counts, const UsageMembers& usage, ApiFormat upstream) {
  if (!usage.object) return;
  const bool chat = upstream == ApiFormat::chat_completions;
  // Chat Completions names these counts prompt and completion tokens; the other two formats share
  // input and output tokens.
  const std::optional<std::uint64_t> input = chat ? usage.prompt_tokens.count : usage.input_tokens.count;
  if (input) counts.input_tokens = *input;
  if (const auto output = chat ? usage.completion_tokens.count : usage.output_tokens.count) {
    counts.output_tokens = *output;
  }
  // The first of the three cached-token locations that is present decides, even
  // when it does not hold a number.
  const ScannedCount& cached = usage.prompt_cached.present  ? usage.prompt_cached
                               : usage.input_cached.present ? usage.input_cached
                                                            : usage.cache_read_input_tokens;
  // When the deciding member has no number, the previous cached count stays and the later
  // locations are not tried.
  if (cached.count) counts.cached_tokens = *cached.count;

  // Only when this object restated the input: adding the cache counts to an
  // input kept from an earlier event would count them twice.
  if (upstream == ApiFormat::messages && input) {
    // Messages reports cache reads and cache creation outside its input. Input 10, cache read 4
    // and creation 3 are stored as input 17 with 4 cached.
    const std::uint64_t created = usage.cache_creation_input_tokens.count.value_or(0);
    counts.input_tokens = saturating_add(saturating_add(counts.input_tokens, counts.cached_tokens), created);
  }
}

namespace {

std::uint64_t total_tokens(const UsageCounts& counts) {
  // Cached tokens are not added, since the input already includes them.
  return saturating_add(counts.input_tokens, counts.output_tokens);
}

// What a Messages client sees as its input: the uncached part.
std::uint64_t uncached_input(const UsageCounts& counts) {
  // The test prevents unsigned wraparound: input 10 with 12 cached gives 0. Input 17 with 4 cached
  // gives 13.
  return counts.cached_tokens > counts.input_tokens ? 0 : counts.input_tokens - counts.cached_tokens;
}

}  // namespace

Json write_usage(const UsageCounts& counts, ApiFormat client) {
  const std::uint64_t total = total_tokens(counts);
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
    case ApiFormat::messages:
      // Cache creation is written as 0 because reading folded it into the input, where it remains
      // part of the uncached count.
      return Json{{"cache_creation_input_tokens", 0u},
                  {"cache_read_input_tokens", counts.cached_tokens},
                  {"input_tokens", uncached_input(counts)},
                  {"output_tokens", counts.output_tokens}};
  }
  return Json::object();
}

// Builds the text directly, without a Json object. Members follow the alphabetical order in which
// nlohmann::json stores keys, so a member added here must also go into write_usage, and in that
// order.
void append_usage_json(std::string& out, const UsageCounts& counts, ApiFormat client) {
  // `member` carries all punctuation before the number, including the brace that closes a nested
  // object: the piece starting with "}," ends the details object opened by the piece before it.
  auto number = [&](std::string_view member, std::uint64_t value) {
    out += member;
    out += std::to_string(value);
  };
  switch (client) {
    case ApiFormat::chat_completions:
      number("{\"completion_tokens\":", counts.output_tokens);
      number(",\"prompt_tokens\":", counts.input_tokens);
      number(",\"prompt_tokens_details\":{\"cached_tokens\":", counts.cached_tokens);
      number("},\"total_tokens\":", total_tokens(counts));
      out += '}';
      return;
    case ApiFormat::responses:
      number("{\"input_tokens\":", counts.input_tokens);
      number(",\"input_tokens_details\":{\"cached_tokens\":", counts.cached_tokens);
      number("},\"output_tokens\":", counts.output_tokens);
      number(",\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":", total_tokens(counts));
      out += '}';
      return;
    case ApiFormat::messages:
      number("{\"cache_creation_input_tokens\":0,\"cache_read_input_tokens\":", counts.cached_tokens);
      number(",\"input_tokens\":", uncached_input(counts));
      number(",\"output_tokens\":", counts.output_tokens);
      out += '}';
      return;
  }
  // An unknown format appends an empty object, as write_usage returns one, so the surrounding JSON
  // stays valid.
  out += "{}";
}

}  // namespace velmora::translation
