// From a request head to the reply of its route: the head checks, the CORS
// preflight, the pause gate, the route match and the route's handler, and the
// reply's CORS headers.
#include <optional>
#include <utility>

#include "gateway/body/error_bodies.h"
#include "gateway/server/cors.h"
#include "gateway/server/head_checks.h"
#include "gateway/server/model_list.h"
#include "gateway/server/pause_gate.h"
#include "gateway/server/request_intake.h"
#include "gateway/server/routes.h"
#include "gateway/server/session_steps.h"

namespace velmora::gateway {

namespace {

// The reply the head alone decides; none for a POST route, whose handler reads
// the body. `match` is the route matched.
std::optional<Reply> reply_from_head(const ServerCore& core, const Parser& parser, const SessionRequest& request,
                                     RouteMatch& match) {
  const http::Headers& headers = request.headers;
  Reply reply;
  reply.body_read = parser.is_done();
  if (std::optional<Response> refused = refuse_head(headers, core.port())) {
    reply.response = std::move(*refused);
    reply.refused = true;
    return reply;
  }
  if (request.method == "OPTIONS") {
    reply.response = cors_preflight_reply(headers, core.state().shell_origin);
    return reply;
  }
  if (auto paused = pause_gate_middleware(core.paused(), request.method)) {
    reply.response = std::move(*paused);
    return reply;
  }
  match = match_route(request.method, request.target);
  if (match.kind == RouteMatch::Kind::not_found) {
    reply.response.status = 404;
    return reply;
  }
  if (match.kind == RouteMatch::Kind::method_not_allowed) {
    reply.response.status = 405;
    reply.response.headers.push_back({"allow", std::string(match.allow)});
    return reply;
  }
  switch (match.route) {
    case Route::health:
      reply.response = handle_health(core.state());
      return reply;
    case Route::models:
      reply.response = handle_list_models(core.state(), headers);
      return reply;
    default:
      return std::nullopt;
  }
}

}  // namespace

asio::awaitable<Reply> route_request(ServerCore& core, Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                     const SessionRequest& request) {
  const http::Headers& headers = request.headers;
  const GatewayState& state = core.state();
  RouteMatch match;
  if (std::optional<Reply> early = reply_from_head(core, parser, request, match)) {
    apply_cors_headers(headers, early->response, state.shell_origin);
    co_return std::move(*early);
  }
  Reply reply;
  JsonBodyRead body = co_await read_json_body(conn, buffer, parser, headers, reply.body_read);
  // The handlers wait for the upstream (a Gemini call even for its whole reply):
  // a client that leaves meanwhile cancels that wait.
  const DepartureWatch watch(conn, DepartureWatch::Phase::before_head, request.version);
  switch (match.route) {
    case Route::chat_completions:
      reply.response = co_await handle_chat_completions(state, headers, std::move(body));
      break;
    case Route::responses:
      reply.response = co_await handle_responses(state, headers, std::move(body));
      break;
    case Route::messages:
      reply.response = co_await handle_messages(state, headers, std::move(body));
      break;
    case Route::gemini:
      if (state.gemini) {
        reply.response = co_await state.gemini(state, match.operation, headers, std::move(body));
      } else {
        reply.response = proxy_error_reply(503, kPipelineUnavailable);
      }
      break;
    default:
      break;
  }
  apply_cors_headers(headers, reply.response, state.shell_origin);
  co_return reply;
}

}  // namespace velmora::gateway
