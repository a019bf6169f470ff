#pragma once
// The metering step every upstream body path applies to each item it reads:
// a chunk is shown to the request's usage tracker, a read error is noted on the
// record; the item itself passes on unchanged.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "gateway/body/response_body.h"
#include "gateway/usage/request_record.h"

namespace velmora::gateway {

// One item of an upstream body: a chunk, the end (nullopt) or a read error.
using UpstreamItem = Result<std::optional<std::string>>;

// The record's error for a broken upstream read.
inline constexpr std::string_view kUpstreamInterruptedError = "Upstream connection interrupted";

// Under the record's mutex: a chunk goes to feed_stream_bytes; a read error
// sets the log's `error` to kUpstreamInterruptedError (replacing any text). The
// end, and an error of kind cancelled (the consumer stopped waiting, the
// upstream did nothing wrong), leave the record alone. Returns `item`; cannot fail.
UpstreamItem track_body_chunk(RequestRecord& record, UpstreamItem item);

// Asks `upstream` for its next item and meters it as track_body_chunk does.
// The same contract as ResponseBody::next() for the caller.
boost::asio::awaitable<UpstreamItem> poll_metered_body(ResponseBody& upstream, RequestRecord& record);

}  // namespace velmora::gateway
