#pragma once
// The translated reply body: reads the upstream's server-sent events and
// yields the events of the client's format, converted chunk by chunk by the
// stream translation. It meters the upstream itself: the usage tracker is
// shown the events the translation parsed (each chunk only starts its
// first-byte clock), so the bytes are framed and parsed once.
//
// It never yields an error for a failure of the upstream or of the conversion:
// the failure reaches the client as the failure event of its format, then the
// body ends cleanly, and the record's error says "Response conversion failed".
// The one error it passes on is a wait cancelled through Asio's cancellation
// slot (kind cancelled): the consumer has gone and sees nothing.

#include <string>
#include <string_view>

#include "gateway/body/response_body.h"
#include "gateway/usage/request_record.h"
#include "translation/request/api_format.h"
#include "translation/request/tool_name_context.h"

namespace velmora::gateway {

// The record's error after any failure of a translated body.
inline constexpr std::string_view kConversionFailedError = "Response conversion failed";

// The body for a 2xx event-stream answer whose format differs from the
// client's. `upstream` is the raw upstream body (not tracked_upstream_stream,
// which would show the tracker every byte a second time); it is released when
// the body has sent its closing (or failure) events, even before the upstream
// ended. `model` names the reply the client sees; `tool_names` come from the
// request's conversion. The opening
// events are the first chunk; when they cannot be built, the failure event is
// the whole body. Cannot fail.
BodyPtr start_translated_stream(BodyPtr upstream, translation::ApiFormat upstream_format,
                                translation::ApiFormat client_format, std::string model,
                                translation::ToolNameContext tool_names, RecordHandle record);

}  // namespace velmora::gateway
