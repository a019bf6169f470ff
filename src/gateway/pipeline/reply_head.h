#pragma once
// What the gateway derives from an upstream response head: whether it is an
// event stream, the routing event it records, and the reply headers the
// client receives. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/records/request_log.h"
#include "gateway/pipeline/early_reply.h"
#include "gateway/pipeline/request_inspection.h"
#include "http/http_types.h"
#include "routing/router/route_decision.h"

namespace velmora::gateway {

// The first `content-type` value is readable (tab or 0x20..0x7E), at least 17
// bytes long and begins with exactly "text/event-stream" (parameters allowed,
// other letter cases not).
bool is_event_stream_content_type(const http::Headers& headers);

// The event recorded for an upstream answer with `status`, from the request's
// log (id, created_at; the caller holds the record's lock), the endpoint, the
// choice and the features.
config::RouteEvent build_route_event(const config::RequestLog& log, std::string_view endpoint,
                                     const routing::RouteDecision& choice, const RequestFeatures& features,
                                     std::uint16_t status);

// The reply headers in order: the upstream's content-type, cache-control,
// retry-after, x-request-id, openai-request-id and request-id (first values,
// each when present and usable as a header value), then x-velmora-model (the
// model's model_id) and x-velmora-route-source (the choice's source). None when
// the model id or the source is not a valid header value (every byte a tab or
// 0x20..0x7E): the reply cannot be assembled.
std::optional<http::Headers> build_reply_headers(const http::Headers& upstream, const routing::RouteDecision& choice);

// Replaces the first header named `name` (ASCII case-insensitive) in place,
// dropping later ones; appends it when there is none.
void set_reply_header(http::Headers& headers, std::string_view name, std::string_view value);

// 500 gateway error "Could not construct upstream response".
EarlyReply reply_assembly_failure();

}  // namespace velmora::gateway
