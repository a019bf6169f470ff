#pragma once
// The upstream side of a reply: the upstream's body with an idle deadline, the
// pass-through body that meters it, and the reader that takes a whole upstream
// body into memory for the replies converted whole.
//
// Every body here owns its upstream transfer: destroying the body before its
// end cancels the transfer (the upstream sees its connection closed). A wait
// cancelled through Asio's cancellation slot ends with an error of kind
// cancelled and records nothing: the consumer went away, not the upstream.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/result.h"
#include "gateway/body/response_body.h"
#include "gateway/usage/request_record.h"
#include "http/http_client.h"

namespace velmora::gateway {

// Largest upstream body collect_upstream_body takes in (exactly this is accepted).
inline constexpr std::size_t kMaxCollectedBodyBytes = 16'777'216;

// The items of `upstream`'s body (its head already read), each awaited for at
// most `idle_seconds` counted from the moment next() is called, so time the
// consumer spends between items does not count (a count past the clock's range
// means no deadline). Yields at most one error, then ends: "Upstream idle
// timeout" (kind timeout) when the deadline passes, or the client's read error
// under the context "Upstream read failed". The transfer is released at its end
// or at the error.
BodyPtr idle_timeout_stream(http::Transfer upstream, std::uint64_t idle_seconds);

// The pass-through body: the items of `upstream` (an idle_timeout_stream)
// unchanged, each metered into `record` (poll_metered_body) on the way.
BodyPtr tracked_upstream_stream(BodyPtr upstream, RecordHandle record);

// Who reads a whole body's usage when the tracker is in body mode: the
// collector, or its caller, which reads the body in a form of its own anyway
// (read_compact_body or read_collected_body, under the record's mutex).
enum class BodyUsage { read_here, left_to_caller };

// Reads the whole body of `upstream` (its head already read). Every item is
// metered (track_body_chunk); at the end a tracker in body mode reads the
// collected text (unless `usage` leaves that to the caller) before the text is
// returned. Errors: "deadline has elapsed" (kind timeout) when no item comes
// within `idle_seconds`; the client's read error unchanged; "Upstream response
// exceeds the 16 MiB conversion limit".
boost::asio::awaitable<Result<std::string>> collect_upstream_text(http::Transfer upstream, RecordHandle record,
                                                                  std::uint64_t idle_seconds,
                                                                  BodyUsage usage = BodyUsage::read_here);

// collect_upstream_text's body parsed; invalid_upstream_json_error() when it is
// no JSON document.
boost::asio::awaitable<Result<nlohmann::json>> collect_upstream_body(http::Transfer upstream, RecordHandle record,
                                                                     std::uint64_t idle_seconds);

// "Upstream returned invalid JSON" (the parser's own message is dropped).
Error invalid_upstream_json_error();

}  // namespace velmora::gateway
