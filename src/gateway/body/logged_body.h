#pragma once
// The end of every recorded reply: the reply's status goes into the request's
// record, the client gets `x-velmora-request-id`, and the body is wrapped so the
// finished log is handed to the telemetry sink exactly once, when the body ends
// or is dropped.
//
// At the end of the body the wrapper waits for the sink to report the row stored
// (without blocking a thread: the sink's completion is posted back to the
// awaiting coroutine's executor) and only then yields the end, so whoever
// learns the reply is complete can read its row. A body dropped before its end
// (client gone, transfer failed) submits its row with body_ended false and does
// not wait. A record whose reply never reaches finish_gateway_response (an
// abandoned handler) writes nothing.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/store/telemetry_sink.h"
#include "gateway/body/response_body.h"
#include "gateway/usage/request_record.h"

namespace velmora::gateway {

// The object whose release writes the record. Released once: by the body at its
// end (completed true) or by the body's destruction (completed false).
struct RequestLogGuard {
  std::shared_ptr<config::TelemetrySink> sink;
  RecordHandle record;
  bool completed = false;
};

// Settles the record with finish_stream_observation (under its mutex), then
// submits the performance sample (fire-and-forget; a failure prints "Could not
// persist performance sample: {}") and the log ("Could not persist request log:
// {}"). `log_stored`, when given, runs once with the log's outcome, on the
// sink's thread. Drops nothing of the guard; never fails.
void persist_request_record(const RequestLogGuard& guard, config::TelemetrySink::Done log_stored = {});

// `inner` (null = empty) passed through chunk by chunk; an error from it sets the
// record's error to "Response transfer failed" (unless its kind is cancelled:
// the consumer left, and the drop records that) and is passed on.
BodyPtr logged_response_body(BodyPtr inner, RequestLogGuard guard);

// The end of a request whose client left before its reply head (the session
// cancelled the handler): no status was sent, the record's error becomes
// "Client disconnected before completion" and its row ("cancelled") goes to the
// sink at once, without waiting.
void abandon_gateway_response(RecordHandle record, std::shared_ptr<config::TelemetrySink> sink);

// Stamps `response.status` into the record's status_code, sets
// `x-velmora-request-id` to the record's id (replacing any header of that name;
// none for an id holding a control byte other than tab) and wraps the body.
Response finish_gateway_response(Response response, RecordHandle record, std::shared_ptr<config::TelemetrySink> sink);

}  // namespace velmora::gateway
