/*
 * Reduces an upstream response head and a routing decision to what the gateway records and sends
 * on. Upstream headers pass through a fixed list of six names, so others, such as set-cookie, are
 * not copied. The functions share no state and work on their arguments alone. When
 * build_reply_headers returns none, reply_assembly_failure supplies the matching 500 reply.
 */
#include "gateway/pipeline/reply_head.h"

#include <algorithm>

#include "http/header_text.h"
#include "http/http_status.h"
#include "http/request_check.h"

namespace velmora::gateway {
namespace {

constexpr std::string_view kEventStream = "text/event-stream";

}  // namespace

bool is_event_stream_content_type(const http::Headers& headers) {
  const std::string* value = readable_header(headers, "content-type");
  // A prefix match lets "text/event-stream; charset=utf-8" pass, while "application/json" fails.
  return value != nullptr && value->size() >= kEventStream.size() && value->starts_with(kEventStream);
}

config::RouteEvent build_route_event(const config::RequestLog& log, std::string_view endpoint,
                                     const routing::RouteDecision& choice, const RequestFeatures& features,
                                     std::uint16_t status) {
  config::RouteEvent event;
  // Taking the id and creation time from the log ties the event to the request it belongs to.
  event.id = log.id;
  event.created_at = log.created_at;
  event.endpoint = std::string(endpoint);
  event.provider_name = choice.candidate.provider.name;
  event.model_name = choice.candidate.model.name;
  event.reason = choice.recommendation.reason;
  event.source = choice.recommendation.source;
  event.estimated_input_tokens = features.estimated_context_tokens;
  event.estimated_cost = choice.recommendation.estimated_cost;
  event.estimated_savings = choice.recommendation.estimated_savings;
  // Success rests on the status alone; nothing of the reply's body enters here.
  event.success = http::is_success_status(status);
  return event;
}

std::optional<http::Headers> build_reply_headers(const http::Headers& upstream, const routing::RouteDecision& choice) {
  const std::string& model_id = choice.candidate.model.model_id;
  const std::string& source = choice.recommendation.source;
  // Both texts come from the decision, not the upstream, and are checked before any header is
  // built, so a failure leaves no partial list.
  if (!http::is_readable_header_text(model_id) || !http::is_readable_header_text(source)) return std::nullopt;
  http::Headers headers;
  // The six copied, the two of the gateway, and those the reply gains on its
  // way out (content type, request id, CORS), without growing.
  headers.reserve(12);
  for (std::string_view name :
       {"content-type", "cache-control", "retry-after", "x-request-id", "openai-request-id", "request-id"}) {
    const std::string* value = http::find_header(upstream, name);
    // An upstream value that is not clean is dropped and the reply goes ahead without it, unlike a
    // bad model id or source, which stops the whole reply.
    if (value != nullptr && http::is_clean_header_value(*value)) headers.push_back({std::string(name), *value});
  }
  headers.push_back({"x-velmora-model", model_id});
  headers.push_back({"x-velmora-route-source", source});
  return headers;
}

void set_reply_header(http::Headers& headers, std::string_view name, std::string_view value) {
  auto first = std::find_if(headers.begin(), headers.end(),
                            [&](const http::Header& h) { return http::header_name_equals(h.name, name); });
  if (first == headers.end()) {
    headers.push_back({std::string(name), std::string(value)});
    return;
  }
  first->value.assign(value);
  // Starting after `first` keeps the entry just updated: setting "x" on A, x, B, X leaves A, x, B.
  headers.erase(std::remove_if(std::next(first), headers.end(),
                               [&](const http::Header& h) { return http::header_name_equals(h.name, name); }),
                headers.end());
}

EarlyReply reply_assembly_failure() {
  return EarlyReply{500, "Could not construct upstream response", ReplyBody::gateway_error, std::nullopt};
}

}  // namespace velmora::gateway
