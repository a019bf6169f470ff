/*
 * Puts the usage tracker's functions behind one mutex, so that the holders of a shared record can
 * feed reply bytes, report events and settle the log from different threads. Each operation takes
 * the lock, makes one tracker call, sets log fields or does both, and unlocks on return. An
 * attempt is opened first, its reply is observed next, and finish or take_log settles the result.
 */
#include "gateway/usage/request_record.h"

#include "gateway/usage/usage_tracker.h"

namespace velmora::gateway {

void RequestRecord::open_attempt(const routing::RouteDecision& decision, std::uint64_t context_tokens,
                                 bool requires_vision) {
  std::lock_guard lock(mu_);
  begin_attempt_usage(state_, decision);
  // Has to follow begin_attempt_usage, which sets the context tokens back to 0.
  state_.log.performance_context_tokens = context_tokens;
  state_.log.performance_requires_vision = requires_vision;
}

void RequestRecord::observe_bytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  feed_stream_bytes(state_, bytes);
}

void RequestRecord::note_bytes(std::string_view bytes) {
  std::lock_guard lock(mu_);
  note_stream_bytes(state_, bytes);
}

void RequestRecord::observe_frame(const nlohmann::json& value) {
  std::lock_guard lock(mu_);
  observe_stream_frame(state_, value);
}

void RequestRecord::observe_event(const translation::UpstreamEvent& event) {
  std::lock_guard lock(mu_);
  observe_upstream_event(state_, event);
}

void RequestRecord::observe_done() {
  std::lock_guard lock(mu_);
  observe_stream_done(state_);
}

void RequestRecord::read_buffered_body() {
  std::lock_guard lock(mu_);
  // Qualified because the member function of the same name hides the tracker's free function here.
  gateway::read_buffered_body(state_);
}

void RequestRecord::read_collected_body(std::string_view body) {
  std::lock_guard lock(mu_);
  gateway::read_collected_body(state_, body);
}

void RequestRecord::read_compact_body(const translation::CompactDocument& body) {
  std::lock_guard lock(mu_);
  gateway::read_compact_body(state_, body);
}

void RequestRecord::set_error(std::string error) {
  std::lock_guard lock(mu_);
  state_.log.error = std::move(error);
}

bool RequestRecord::finish_body() {
  std::lock_guard lock(mu_);
  return finish_body_observation(state_);
}

config::RequestLog RequestRecord::finish(bool body_ended) {
  std::lock_guard lock(mu_);
  return finish_stream_observation(state_, body_ended);
}

config::RequestLog RequestRecord::take_log(bool body_ended) {
  std::lock_guard lock(mu_);
  // The log is moved out under the lock, and a default one takes its place for later readers.
  return take_finished_log(state_, body_ended);
}

}  // namespace velmora::gateway
