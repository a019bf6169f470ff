#pragma once
// Usage tracking: reads the upstream reply bytes of one request (an event stream
// or one JSON body) into its log's first-byte and first-content times, token
// counts, completion and outcome, and its estimated cost.
//
// Every function works on a record's state, which the caller owns for the call
// (RequestRecord's operations call them under the record's lock). None waits,
// none fails.

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config/records/provider_model.h"
#include "gateway/usage/request_record.h"
#include "routing/router/route_decision.h"

namespace velmora::translation {
struct CompactDocument;
struct UpstreamEvent;
}  // namespace velmora::translation

namespace velmora::gateway {

// Resets the tracker for a new upstream attempt with the chosen candidate.
void begin_attempt_usage(RecordState& record, const routing::RouteDecision& decision);

// For a speed test on a fresh record: the attempt starts now, no prices.
void start_usage_tracker(RecordState& record, const config::Model& model, const config::Provider& provider,
                         std::uint64_t context_tokens);

// One chunk of the upstream body, in arrival order.
void feed_stream_bytes(RecordState& record, std::string_view bytes);

// Reads one event (stream) or one whole body (JSON reply).
void observe_stream_frame(RecordState& record, const nlohmann::json& value);
// The same from what the translator read of one event's text.
void observe_upstream_event(RecordState& record, const translation::UpstreamEvent& event);

// Translated streams, whose events the translator frames and parses and hands
// over one by one (observe_stream_frame or observe_upstream_event, observe_stream_done): a chunk of the
// upstream body only starts the first-byte clock, and the end marker "[DONE]"
// completes the stream.
void note_stream_bytes(RecordState& record, std::string_view bytes);
void observe_stream_done(RecordState& record);

// Body mode: reads the buffered whole body (when it parses as JSON) with
// observe_stream_frame and empties the buffer, so it is read once. Does
// nothing in stream mode.
void read_buffered_body(RecordState& record);

// Body mode, for a caller that collected the whole body itself and metered its
// chunks with note_stream_bytes only: reads `body` as read_buffered_body reads
// its own copy. Does nothing in stream mode.
void read_collected_body(RecordState& record, std::string_view body);
// The same for a body the caller has already read into its compact document
// (compact_json_document): only the members the tracker reads are read again.
void read_compact_body(RecordState& record, const translation::CompactDocument& body);

// At the end of the body: reads the buffered body as read_buffered_body does;
// true when the reply counts as failed for health (an error was recorded, or
// an event stream ended without its completion).
bool finish_body_observation(RecordState& record);

// Once per record, at its end: settles durations, outcome, tokens and cost and
// returns a copy of the finished log. `body_ended` is false when the reply was
// dropped before its end.
config::RequestLog finish_stream_observation(RecordState& record, bool body_ended);
// The same for the record's last reader: the finished log is moved out rather
// than copied, and the record's log is left empty.
config::RequestLog take_finished_log(RecordState& record, bool body_ended);

}  // namespace velmora::gateway
