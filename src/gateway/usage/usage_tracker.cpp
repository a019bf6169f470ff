/*
 * Turns an upstream reply into the timing, token, error and completion fields of a request's log.
 * Stream bytes are cut into lines and joined into events, while a body is collected and read at
 * its end; both routes, and events handed over already read, meet in observe_facts.
 * begin_attempt_usage clears the last attempt's findings, and the event_stream flag decides how
 * bytes are treated, so it must be right before any are fed. Settling reads a body still buffered,
 * settles the outcome, and drops token counts that are not final before estimating a cost.
 */
#include "gateway/usage/usage_tracker.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "common/elapsed.h"
#include "config/records/performance_fingerprint.h"
#include "gateway/usage/usage_event_facts.h"

namespace velmora::gateway {
namespace {

// A stream line longer than this is dropped whole; an event's joined data
// stops growing at the event cap; a whole body past the body cap is not read.
constexpr std::size_t kMaxLineBytes = 1'048'576;
constexpr std::size_t kMaxEventBytes = 2'097'151;
constexpr std::size_t kMaxBodyBytes = 16'777'216;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with the room left avoids the wrap-around: with `a` one below the maximum and `b` at
  // 3, 3 is more than the 1 left, so the result is the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The count under the first name when that member is present, else under the
// second; found only when the chosen member is an unsigned integer.
std::optional<std::uint64_t> usage_count(const detail::CountFact& first, const detail::CountFact& second) {
  // Presence decides, not validity: with "prompt_tokens":"7" beside "input_tokens":12 there is no
  // count at all.
  return first.present ? first.count : second.count;
}

void observe_usage(UsageTracker& t, config::RequestLog& log, const detail::EventFacts& f) {
  // The first usage object present is the only one read. If it turns out not to be an object, the
  // event gives no counts and the others are not tried.
  const detail::UsageFacts& u = f.usage.present           ? f.usage
                                : f.message_usage.present ? f.message_usage
                                                          : f.response_usage;
  if (!u.present || !u.object) return;

  const std::optional<std::uint64_t> input = usage_count(u.prompt_tokens, u.input_tokens);
  const std::optional<std::uint64_t> output = usage_count(u.completion_tokens, u.output_tokens);

  const detail::CountFact& cache_read = u.prompt_cached.present  ? u.prompt_cached
                                        : u.input_cached.present ? u.input_cached
                                                                 : u.cache_read_input_tokens;
  // Cache counts change only when the event carries them, so those from an earlier event of the
  // attempt still stand when a later one brings just the input or output count.
  if (cache_read.count) log.cache_read_tokens = *cache_read.count;
  if (u.cache_creation_input_tokens.count) log.cache_write_tokens = *u.cache_creation_input_tokens.count;

  if (input) {
    // Messages counts cached input apart from "input_tokens"; the log's input
    // always includes it.
    std::uint64_t total = *input;
    // Needs the cache counts stored above. With an input of 10, 100 tokens read from the cache and
    // 5 written to it, the log's input becomes 115.
    if (t.upstream_format == config::ApiFormat::messages) {
      total = saturating_add(saturating_add(total, log.cache_read_tokens), log.cache_write_tokens);
    }
    log.input_tokens = total;
  }
  if (output) log.output_tokens = *output;

  const std::string_view type = f.type;
  // Early events of a stream may carry provisional counts. These are logged as they come, but they
  // survive settling only if a whole body, a Chat Completions usage with both counts, or one of
  // these closing event types has marked the usage final. The mark lasts until the next attempt.
  const bool final_counts = !t.event_stream ||
                            (t.upstream_format == config::ApiFormat::chat_completions && input && output) ||
                            type == "response.completed" || type == "response.incomplete" || type == "message_delta";
  if (final_counts) t.usage_final = true;
}

bool is_content_event(const detail::EventFacts& f) {
  if (f.first_delta_content || f.first_delta_tool_calls) return true;
  if (f.type == "response.function_call_arguments.delta" || f.type == "response.output_text.delta") {
    return f.delta_text_member;
  }
  if (f.type == "content_block_delta") {
    // The fallback to "partial_json" applies only when "text" is absent; an empty "text" means no
    // content, whatever stands beside it.
    const detail::TextFact text = f.delta_text != detail::TextFact::absent ? f.delta_text : f.delta_partial_json;
    return text == detail::TextFact::non_empty;
  }
  return false;
}

// Reads one event (or a whole body) from what the upstream sent.
void observe_facts(RecordState& record, const detail::EventFacts& f) {
  UsageTracker& t = record.usage;
  config::RequestLog& log = record.log;
  const std::string_view type = f.type;

  // Taken once per attempt and only for streams, since a body's facts are read at its end and
  // would give a meaningless time. It counts from the start of the attempt, whereas the first byte
  // counts from the start of the request.
  if (t.event_stream && !log.first_content_ms && is_content_event(f)) {
    log.first_content_ms = elapsed_ms_since(t.attempt_started);
  }

  if (f.error || type == "response.failed" || type == "error") log.error = "Upstream returned an API error";
  // Comes second, so its message wins when an event both reports a failure and has the failed
  // status.
  if (f.response_failed) log.error = "Upstream response failed";

  // Completed means that the upstream brought its stream to a proper end, not that it succeeded; a
  // failed response completes too, and log.error carries the failure.
  if (type == "message_stop" || type == "response.failed" || type == "response.completed" ||
      type == "response.incomplete") {
    t.completed = true;
  }

  if (t.event_stream && t.upstream_format == config::ApiFormat::chat_completions && f.choices_array) {
    const std::uint64_t expected = std::max<std::uint64_t>(1, t.expected_choices);
    // Choices may finish in different events, so their indexes gather in a set, where repeats
    // count once. With 2 expected, indexes 0 and 1 complete the stream, while an index of 2 is
    // ignored.
    for (std::uint64_t index : f.finished_indexes) {
      if (index < expected) t.finished_choices.insert(index);
    }
    if (t.finished_choices.size() == expected) t.completed = true;
  }

  observe_usage(t, log, f);
}

// Reads `text` as one JSON document when it is one; anything else is skipped.
void observe_text(RecordState& record, std::string_view text) {
  detail::EventFacts facts;
  std::string decoded_type;
  // Facts from refused text may be half filled, hence the check. `decoded_type` lives in this
  // scope because facts.type may view it while observe_facts runs.
  if (detail::scan_event_facts(text, facts, decoded_type) == detail::ScanOutcome::facts) observe_facts(record, facts);
}

// One whole event of a stream: its joined data, "[DONE]" or JSON.
void end_event(RecordState& record) {
  UsageTracker& t = record.usage;
  // Blank lines in a row, or an event without data, end nothing.
  if (t.event_data.empty()) return;
  if (t.event_data == "[DONE]") {
    t.completed = true;
  } else {
    // The facts may view event_data, so it is cleared only after this call returns.
    observe_text(record, t.event_data);
  }
  // Keep a small buffer for the next event; let a large one go.
  t.event_data.clear();
  if (t.event_data.capacity() > 64 * 1024) t.event_data.shrink_to_fit();
}

// One complete stream line, its "\n" removed.
void take_line(RecordState& record, std::string_view line) {
  // Lines may end in "\r\n"; without this a blank line would not be seen as the end of an event.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    end_event(record);
    return;
  }
  constexpr std::string_view kData = "data:";
  // Other fields and comment lines are passed over; the event's type is taken from its JSON.
  if (line.size() < kData.size() || line.substr(0, kData.size()) != kData) return;
  std::string_view data = line.substr(kData.size());
  // Removes a single space, as the event stream format asks; further ones belong to the data.
  if (!data.empty() && data.front() == ' ') data.remove_prefix(1);
  std::string& event = record.usage.event_data;
  // A line that would pass the cap is left out whole, while the data joined so far stays.
  if (data.size() + event.size() > kMaxEventBytes) return;
  // Lines of one event are joined by a newline: "data: {" and "data: }" become "{\n}", which still
  // reads as one document.
  if (!event.empty()) event.push_back('\n');
  event.append(data);
}

// Chunks may break anywhere, so an unfinished line waits in line_buffer. After "data: [DO" nothing
// happens; the next chunk "NE]\n" completes the line, and the blank line after it ends the event.
void feed_stream_mode(RecordState& record, std::string_view bytes) {
  UsageTracker& t = record.usage;
  while (!bytes.empty()) {
    const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
    const std::size_t seg_len = nl == nullptr ? bytes.size() : static_cast<const char*>(nl) - bytes.data();
    const std::string_view segment = bytes.substr(0, seg_len);
    if (!t.line_overflow) {
      // Checked before appending, so the buffer never grows past the line cap. The flag makes
      // later chunks skip the rest of this line.
      if (t.line_buffer.size() + segment.size() > kMaxLineBytes) {
        t.line_buffer.clear();
        t.line_buffer.shrink_to_fit();
        t.line_overflow = true;
      } else if (nl != nullptr && t.line_buffer.empty()) {
        take_line(record, segment);  // the common case: a whole line inside one chunk
      } else {
        t.line_buffer.append(segment);
        if (nl != nullptr) {
          // Moved out first, so that the line is a string of its own and the buffer is already
          // empty for the next one. The clear is needed because a moved-from string has no
          // guaranteed content.
          std::string line = std::move(t.line_buffer);
          t.line_buffer.clear();
          take_line(record, line);
        }
      }
    }
    if (nl == nullptr) return;
    if (t.line_overflow) {
      // The newline ends the dropped line, and reading resumes with the one after it.
      t.line_overflow = false;
      t.line_buffer.clear();
    }
    bytes.remove_prefix(seg_len + 1);
  }
}

}  // namespace

void begin_attempt_usage(RecordState& record, const routing::RouteDecision& decision) {
  UsageTracker& t = record.usage;
  config::RequestLog& log = record.log;
  const config::Model& model = decision.candidate.model;
  const config::Provider& provider = decision.candidate.provider;

  // Everything the last attempt left in the tracker or the log has to go here, or a retry would
  // inherit its error, tokens or completion. The start of the request, the stream flag, the
  // upstream format and the expected number of choices are not touched.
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

  // Without both prices no cost is estimated at settling. Clearing them matters on a retry, which
  // may go to another model.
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

void start_usage_tracker(RecordState& record, const config::Model& model, const config::Provider& provider,
                         std::uint64_t context_tokens) {
  // Sets the start time and the performance fields only. Unlike begin_attempt_usage it clears no
  // buffers, tokens, error or prices, so it suits a state that has not observed a reply.
  record.usage.attempt_started = MonoClock::now();
  record.log.first_content_ms.reset();
  record.log.first_byte_ms.reset();
  record.log.performance_model_id = model.id;
  record.log.performance_fingerprint = config::performance_fingerprint(model, provider);
  record.log.performance_context_tokens = context_tokens;
}

void note_stream_bytes(RecordState& record, std::string_view bytes) {
  // Only the first chunk that is not empty sets the time; later ones leave it alone.
  if (!bytes.empty() && !record.log.first_byte_ms) {
    record.log.first_byte_ms = elapsed_ms_since(record.usage.request_started);
  }
}

void observe_stream_done(RecordState& record) {
  // Does for events handed over one by one what a "[DONE]" data line does in end_event.
  record.usage.completed = true;
}

void feed_stream_bytes(RecordState& record, std::string_view bytes) {
  UsageTracker& t = record.usage;
  note_stream_bytes(record, bytes);
  if (t.event_stream) {
    feed_stream_mode(record, bytes);
    return;
  }
  // A body past the cap is given up for the rest of the attempt: the flag stays set, later chunks
  // are discarded, and the empty buffer leaves nothing to read at the end.
  if (t.line_overflow || t.line_buffer.size() + bytes.size() > kMaxBodyBytes) {
    t.line_buffer.clear();
    t.line_buffer.shrink_to_fit();
    t.line_overflow = true;
    return;
  }
  t.line_buffer.append(bytes);
}

void observe_stream_frame(RecordState& record, const nlohmann::json& value) {
  observe_facts(record, detail::event_facts(value));
}

void observe_upstream_event(RecordState& record, const translation::UpstreamEvent& event) {
  observe_facts(record, detail::event_facts(event));
}

void read_buffered_body(RecordState& record) {
  UsageTracker& t = record.usage;
  // In a stream the buffer holds an unfinished line, not a body.
  if (t.event_stream) return;
  if (!t.line_buffer.empty()) observe_text(record, t.line_buffer);
  // Emptying the buffer makes a repeated call harmless, which matters because both
  // finish_body_observation and settling come through here.
  t.line_buffer.clear();
  t.line_buffer.shrink_to_fit();
}

void read_collected_body(RecordState& record, std::string_view body) {
  if (record.usage.event_stream) return;
  if (!body.empty()) observe_text(record, body);
}

void read_compact_body(RecordState& record, const translation::CompactDocument& body) {
  if (record.usage.event_stream) return;
  std::string decoded_type;
  // Reads the same rules from the compact document, without scanning the whole body again. The
  // facts may view `decoded_type`, which lives until this call is over.
  observe_facts(record, detail::body_facts(body, decoded_type));
}

bool finish_body_observation(RecordState& record) {
  read_buffered_body(record);
  // The body has to be read first, as its own error member may be what sets log.error.
  if (!record.log.error.empty()) return true;
  // A stream that stopped before its proper end counts as failed even without an error; a body is
  // judged by its error alone.
  return record.usage.event_stream && !record.usage.completed;
}

namespace {

void settle_stream_observation(RecordState& record, bool body_ended) {
  UsageTracker& t = record.usage;
  config::RequestLog& log = record.log;
  // Comes first, because the outcome and the tokens below depend on what a buffered body says.
  read_buffered_body(record);

  log.duration_ms = elapsed_ms_since(t.request_started);
  log.upstream_duration_ms = elapsed_ms_since(t.attempt_started);

  config::settle_outcome(log, config::ReplyEnd{body_ended, t.event_stream, t.completed});

  // Partial or provisional counts are worse than none in a log, so all four are dropped together
  // unless the usage was final and both main counts are known.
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
    // The 0 is only a filler; the flag set above tells the cost rule whether a cache price is
    // known.
    priced.cache_cost_per_million = t.prices->cache_price.value_or(0);
    if (auto cost = config::estimate_request_cost(priced, log)) log.estimated_cost = cost;
  }
}

}  // namespace

config::RequestLog finish_stream_observation(RecordState& record, bool body_ended) {
  settle_stream_observation(record, body_ended);
  return record.log;
}

config::RequestLog take_finished_log(RecordState& record, bool body_ended) {
  settle_stream_observation(record, body_ended);
  config::RequestLog log = std::move(record.log);
  // Leaves a default log behind in place of a moved-from one; the tracker keeps its state.
  record.log = config::RequestLog{};
  return log;
}

}  // namespace velmora::gateway
