// From a request head to the reply of its route: the head checks, the CORS
// preflight, the pause gate, the route match and the route's handler.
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

asio::awaitable<Reply> route_request(ServerCore& core, Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                     const SessionRequest& request) {
  const http::Headers& headers = request.headers;
  Reply reply;
  reply.body_read = parser.is_done();
  if (std::optional<Response> refused = refuse_head(headers, core.port())) {
    reply.response = std::move(*refused);
    reply.refused = true;
    co_return reply;
  }
  if (request.method == "OPTIONS") {
    reply.response = cors_preflight_reply(headers, core.state().shell_origin);
    co_return reply;
  }
  if (auto paused = pause_gate_middleware(core.paused(), request.method)) {
    reply.response = std::move(*paused);
    co_return reply;
  }
  const RouteMatch match = match_route(request.method, request.target);
  if (match.kind == RouteMatch::Kind::not_found) {
    reply.response.status = 404;
    co_return reply;
  }
  if (match.kind == RouteMatch::Kind::method_not_allowed) {
    reply.response.status = 405;
    reply.response.headers.push_back({"allow", std::string(match.allow)});
    co_return reply;
  }
  const GatewayState& state = core.state();
  switch (match.route) {
    case Route::health:
      reply.response = handle_health(state);
      co_return reply;
    case Route::models:
      reply.response = handle_list_models(state, headers);
      co_return reply;
    default:
      break;
  }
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
  co_return reply;
}

}  // namespace velmora::gateway
