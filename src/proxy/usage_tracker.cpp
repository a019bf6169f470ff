/*
 * Watches an upstream reply go by and fills the request's log with timings, errors, token counts
 * and cost. begin_attempt_usage resets the record, feed_stream_bytes takes the chunks, and
 * finish_stream_observation settles the log. An event stream is cut into lines, events and then
 * JSON frames, while a plain body is collected whole and read as a single frame at the end; both
 * meet in observe_stream_frame. No function here takes a lock, so calls on one record must not
 * overlap.
 */
#include "proxy/usage_tracker.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "config/performance_fingerprint.h"
#include "protocol/json_access.h"

namespace velmora::proxy {
namespace {

using protocol::Json;
using protocol::as_unsigned;
using protocol::find_element;
using protocol::find_member;
using protocol::non_empty_text;

// A stream line longer than this is dropped whole; an event's joined data
// stops growing at the event cap; a whole body past the body cap is not read.
constexpr std::size_t kMaxLineBytes = 1'048'576;
constexpr std::size_t kMaxEventBytes = 2'097'151;
constexpr std::size_t kMaxBodyBytes = 16'777'216;

// Rounds down to whole milliseconds, so 1.9 ms gives 1.
std::uint64_t millis_since(MonoClock::time_point start) {
  const auto elapsed = MonoClock::now() - start;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Compares b with the room left above a, because the sum itself could wrap before it was checked.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A pointer path of member names (and the element 0 where marked) into an
// untrusted value; null when any step is missing or of the wrong shape.
const Json* at_path(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* cur = &value;
  for (std::string_view step : path) {
    cur = step == "0" ? find_element(cur, 0) : find_member(cur, step);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// Decides when first_content_ms is taken. The chat shape is tried whatever the type says, then the
// typed deltas. Empty text does not count, so an opening delta that carries only a role does not
// stop the clock.
bool is_content_event(const Json& value, std::string_view type) {
  if (non_empty_text(at_path(value, {"choices", "0", "delta", "content"}))) return true;
  const Json* calls = at_path(value, {"choices", "0", "delta", "tool_calls"});
  if (calls != nullptr && calls->is_array() && !calls->empty()) return true;
  if (type == "response.function_call_arguments.delta" || type == "response.output_text.delta") {
    return non_empty_text(find_member(value, "delta")).has_value();
  }
  if (type == "content_block_delta") {
    const Json* text = at_path(value, {"delta", "text"});
    if (text == nullptr) text = at_path(value, {"delta", "partial_json"});
    return non_empty_text(text).has_value();
  }
  return false;
}

// The count under `first` when that member is present, else under `second`;
// found only when the chosen member is an unsigned integer.
std::optional<std::uint64_t> usage_count(const Json& usage, std::string_view first, std::string_view second) {
  const Json* member = find_member(usage, first);
  if (member == nullptr) member = find_member(usage, second);
  return as_unsigned(member);
}

void observe_usage(UsageTracker& t, config::RequestLog& log, const Json& value, std::string_view type) {
  // The usage object may sit at the top, under "message" or under "response"; the first place that
  // has one wins.
  const Json* usage = find_member(value, "usage");
  if (usage == nullptr) usage = at_path(value, {"message", "usage"});
  if (usage == nullptr) usage = at_path(value, {"response", "usage"});
  if (usage == nullptr || !usage->is_object()) return;

  const std::optional<std::uint64_t> input = usage_count(*usage, "prompt_tokens", "input_tokens");
  const std::optional<std::uint64_t> output = usage_count(*usage, "completion_tokens", "output_tokens");

  const Json* cache_read = at_path(*usage, {"prompt_tokens_details", "cached_tokens"});
  if (cache_read == nullptr) cache_read = at_path(*usage, {"input_tokens_details", "cached_tokens"});
  if (cache_read == nullptr) cache_read = find_member(*usage, "cache_read_input_tokens");
  // Stored before the input total, which reads both cache counts back from the log. A frame
  // without them keeps the earlier values, so they still enter a later frame's total.
  if (auto n = as_unsigned(cache_read)) log.cache_read_tokens = *n;
  if (auto n = as_unsigned(find_member(*usage, "cache_creation_input_tokens"))) log.cache_write_tokens = *n;

  if (input) {
    // Messages counts cached input apart from "input_tokens"; the log's input
    // always includes it.
    std::uint64_t total = *input;
    if (t.upstream_format == config::ApiFormat::messages) {
      // With input 10, cache read 100 and cache write 5, the logged input is 115.
      total = saturating_add(saturating_add(total, log.cache_read_tokens), log.cache_write_tokens);
    }
    log.input_tokens = total;
  }
  if (output) log.output_tokens = *output;

  // Counts in a stream may be provisional, so they become final only with a frame that closes the
  // reply or, for chat completions, one that has both counts. A plain body's counts are final at
  // once. Only begin_attempt_usage clears the flag.
  const bool final_counts = !t.event_stream ||
                            (t.upstream_format == config::ApiFormat::chat_completions && input && output) ||
                            type == "response.completed" || type == "response.incomplete" ||
                            type == "message_delta";
  if (final_counts) t.usage_final = true;
}

// One whole event of a stream: its joined data, "[DONE]" or JSON.
void end_event(RequestRecord& record) {
  UsageTracker& t = record.usage;
  // Repeated blank lines, or an event without data, end here.
  if (t.event_data.empty()) return;
  std::string data = std::move(t.event_data);
  t.event_data.clear();
  if (data == "[DONE]") {
    t.completed = true;
    return;
  }
  // Data that does not parse as JSON is skipped, and the stream goes on.
  Result<Json> value = protocol::parse_json_document(data);
  if (value.ok()) observe_stream_frame(record, *value);
}

// One complete stream line, its "\n" removed.
void take_line(RequestRecord& record, std::string_view line) {
  // Must come before the empty test: with CRLF line ends, the blank line that closes an event
  // arrives as a lone "\r".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    end_event(record);
    return;
  }
  constexpr std::string_view kData = "data:";
  // Other fields, such as "event:", are ignored; the type is read from the JSON instead.
  if (line.size() < kData.size() || line.substr(0, kData.size()) != kData) return;
  std::string_view data = line.substr(kData.size());
  // Only one space after the colon belongs to the framing; further spaces are data.
  if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
  std::string& event = record.usage.event_data;
  // The joining newline is not counted, so joined data can reach one byte over the cap, 2,097,152.
  if (data.size() + event.size() > kMaxEventBytes) return;
  if (!event.empty()) event.push_back('\n');
  event.append(data);
}

// Chunks may break anywhere: "da" followed by "ta: x\n" is joined in line_buffer and taken as one
// line. A tail without a newline waits there for the next call.
void feed_stream_mode(RequestRecord& record, std::string_view bytes) {
  UsageTracker& t = record.usage;
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t seg_len = nl == nullptr ? bytes.size() : static_cast<const char*>(nl) - bytes.data();
    const std::string_view segment = bytes.substr(0, seg_len);
    if (!t.line_overflow) {
      if (t.line_buffer.size() + segment.size() > kMaxLineBytes) {
        // Frees what was collected; the flag then makes later segments of this line pass unread,
        // across chunks if need be.
        t.line_buffer.clear();
        t.line_buffer.shrink_to_fit();
        t.line_overflow = true;
      } else if (nl != nullptr && t.line_buffer.empty()) {
        take_line(record, segment);  // the common case: a whole line inside one chunk
      } else {
        t.line_buffer.append(segment);
        if (nl != nullptr) {
          std::string line = std::move(t.line_buffer);
          t.line_buffer.clear();
          take_line(record, line);
        }
      }
    }
    if (nl == nullptr) return;
    // This newline ends the dropped line, so reading resumes with the next one.
    if (t.line_overflow) {
      t.line_overflow = false;
      t.line_buffer.clear();
    }
    bytes.remove_prefix(seg_len + 1);
  }
}

}  // namespace

// Clears what an earlier attempt left, so that its counts, error or half-read line cannot leak
// into this one. request_started is not touched, so the total duration and the time to first byte
// still span all attempts.
void begin_attempt_usage(RequestRecord& record, const router::RouteDecision& decision) {
  UsageTracker& t = record.usage;
  config::RequestLog& log = record.log;
  const config::Model& model = decision.candidate.model;
  const config::Provider& provider = decision.candidate.provider;

  t.attempt_started = MonoClock::now();
  log.first_content_ms.reset();
  log.first_byte_ms.reset();
  log.performance_model_id = model.id;
  log.performance_fingerprint = config::performance_fingerprint(model, provider);

  t.line_buffer.clear();
  t.line_buffer.shrink_to_fit();
  t.event_data.clear();
  t.line_overflow = false;
  t.completed = false;
  log.error.clear();
  log.performance_context_tokens = 0;
  t.finished_choices.clear();
  t.usage_final = false;
  log.input_tokens.reset();
  log.output_tokens.reset();
  log.cache_read_tokens = 0;
  log.cache_write_tokens = 0;

  log.provider_name = provider.name;
  log.model_name = model.name;
  log.model_id = model.model_id;
  log.source = decision.recommendation.source;
  log.reason = decision.recommendation.reason;

  // Without both an input and an output price no cost is estimated at the end. An unknown cache
  // price stays absent, so it cannot pass for a price of zero.
  if (config::input_price_known(model) && config::output_price_known(model)) {
    ModelPrices prices;
    prices.input_price = model.input_cost_per_million;
    prices.output_price = model.output_cost_per_million;
    if (config::cache_price_known(model)) prices.cache_price = model.cache_cost_per_million;
    t.prices = prices;
  } else {
    t.prices.reset();
  }
}

// Restarts the attempt clock and sets the performance fields, leaving buffers, counts and prices
// alone. Where both are used it must follow begin_attempt_usage, which sets the context tokens
// back to 0.
void start_usage_tracker(RequestRecord& record, const config::Model& model, const config::Provider& provider,
                         std::uint64_t context_tokens) {
  record.usage.attempt_started = MonoClock::now();
  record.log.first_content_ms.reset();
  record.log.first_byte_ms.reset();
  record.log.performance_model_id = model.id;
  record.log.performance_fingerprint = config::performance_fingerprint(model, provider);
  record.log.performance_context_tokens = context_tokens;
}

void feed_stream_bytes(RequestRecord& record, std::string_view bytes) {
  UsageTracker& t = record.usage;
  // Runs from the start of the request, while first_content_ms runs from the start of the attempt.
  if (!bytes.empty() && !record.log.first_byte_ms) record.log.first_byte_ms = millis_since(t.request_started);
  if (t.event_stream) {
    feed_stream_mode(record, bytes);
    return;
  }
  // For a plain body the flag stays set until the next attempt, so later chunks are dropped and
  // the empty buffer yields no frame.
  if (t.line_overflow || t.line_buffer.size() + bytes.size() > kMaxBodyBytes) {
    t.line_buffer.clear();
    t.line_buffer.shrink_to_fit();
    t.line_overflow = true;
    return;
  }
  t.line_buffer.append(bytes);
}

void observe_stream_frame(RequestRecord& record, const nlohmann::json& value) {
  UsageTracker& t = record.usage;
  config::RequestLog& log = record.log;
  const Json* type_member = find_member(value, "type");
  const std::string_view type =
      type_member != nullptr && type_member->is_string() ? std::string_view(type_member->get_ref<const std::string&>())
                                                         : std::string_view();

  if (t.event_stream && !log.first_content_ms && is_content_event(value, type)) {
    log.first_content_ms = millis_since(t.attempt_started);
  }

  const Json* error = find_member(value, "error");
  if ((error != nullptr && !error->is_null()) || type == "response.failed" || type == "error") {
    log.error = "Upstream returned an API error";
  }
  // Comes after the general check, so this more specific text replaces the one set there.
  if (protocol::is_text(at_path(value, {"response", "status"}), "failed")) log.error = "Upstream response failed";

  // Completed means that the stream reached its own end, not that it went well: response.failed
  // sets it along with an error.
  if (type == "message_stop" || type == "response.failed" || type == "response.completed" ||
      type == "response.incomplete") {
    t.completed = true;
  }

  const Json* choices = find_member(value, "choices");
  if (t.event_stream && t.upstream_format == config::ApiFormat::chat_completions && choices != nullptr &&
      choices->is_array()) {
    // With 2 choices expected, a finish_reason for index 0 alone leaves the stream open until
    // index 1 has one too. Index 2 or higher is ignored, a missing index counts as 0, and an
    // expected count of 0 is taken as 1.
    const std::uint64_t expected = std::max<std::uint64_t>(1, t.expected_choices);
    for (const Json& choice : *choices) {
      if (!non_empty_text(find_member(choice, "finish_reason"))) continue;
      const std::uint64_t index = as_unsigned(find_member(choice, "index")).value_or(0);
      if (index < expected) t.finished_choices.insert(index);
    }
    if (t.finished_choices.size() == expected) t.completed = true;
  }

  observe_usage(t, log, value, type);
}

// Emptying the buffer makes a second call do nothing, which matters because both finish functions
// call this.
void read_buffered_body(RequestRecord& record) {
  UsageTracker& t = record.usage;
  if (t.event_stream) return;
  if (!t.line_buffer.empty()) {
    Result<Json> value = protocol::parse_json_document(t.line_buffer);
    if (value.ok()) observe_stream_frame(record, *value);
  }
  t.line_buffer.clear();
  t.line_buffer.shrink_to_fit();
}

// Returns true for a failed reply. A plain body has no end marker, so only a recorded error fails
// it.
bool finish_body_observation(RequestRecord& record) {
  read_buffered_body(record);
  if (!record.log.error.empty()) return true;
  return record.usage.event_stream && !record.usage.completed;
}

config::RequestLog finish_stream_observation(RequestRecord& record, bool body_ended) {
  UsageTracker& t = record.usage;
  config::RequestLog& log = record.log;
  read_buffered_body(record);

  log.duration_ms = millis_since(t.request_started);
  log.upstream_duration_ms = millis_since(t.attempt_started);

  // Needs the buffered body read first, since that may set the error and the completed flag.
  config::settle_outcome(log, config::ReplyEnd{body_ended, t.event_stream, t.completed});

  // Partial or provisional counts are dropped together with the cache counts, so the log holds a
  // whole set or none, and no cost is worked out from a fragment.
  const bool keep_tokens = t.usage_final && log.input_tokens && log.output_tokens;
  if (!keep_tokens) {
    log.input_tokens.reset();
    log.output_tokens.reset();
    log.cache_read_tokens = 0;
    log.cache_write_tokens = 0;
  } else if (t.prices) {
    // The log's one cost rule, fed the attempt's prices as a model whose
    // prices are all known exactly when present.
    config::Model priced;
    priced.input_cost_per_million = t.prices->input_price;
    priced.output_cost_per_million = t.prices->output_price;
    priced.input_price_known = true;
    priced.output_price_known = true;
    priced.cache_price_known = t.prices->cache_price.has_value();
    priced.cache_cost_per_million = t.prices->cache_price.value_or(0);
    if (auto cost = config::estimate_request_cost(priced, log)) log.estimated_cost = cost;
  }
  return log;
}

}  // namespace velmora::proxy
