#pragma once
// One upstream attempt of a gateway request, in two halves, each a sequence
// whose parts the comments in the .cpp files name:
//
// The routing step (attempt_routing.cpp), in order: the request's features
// (shape, binding header); one configuration snapshot; the cooling refusal;
// the agent catalogue; the binding's resolution; the healthy candidates; the
// log's routing fields; the named target's check; the client's format; the
// matching step (the candidates that can take the request, converted once per
// upstream format); the selection's first narrowing to the binding; the
// session's reuse; for cost routing, the cost inputs; the choice of a model
// (the kept choice or a fresh selection, which the session remembers); the
// health permit; the commit to the chosen model.
//
// The upstream exchange (upstream_exchange.cpp), in order: the upstream
// request (formats, conversion, stream usage, URL); the provider's key; send,
// and wait for the head; the reply's head (the tracker learns the reply's
// kind, the routing event, the reply headers); the body path.
//
// Internal to the pipeline (pipeline.h).

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "config/records/api_format.h"
#include "config/records/gateway_settings.h"
#include "gateway/pipeline/early_reply.h"
#include "gateway/pipeline/pipeline.h"
#include "gateway/pipeline/request_inspection.h"
#include "routing/health/health_registry.h"
#include "routing/router/route_decision.h"
#include "translation/request/convert_request.h"

namespace velmora::gateway {

using AttemptedModels = std::unordered_set<std::string>;
using PermitSlot = std::optional<routing::AttemptPermit>;

// What every attempt of one request reads: the client's request and the
// gateway's shared state. Built by forward_with_retries, which outlives every
// attempt; the references point into its frame and its caller's.
struct AttemptContext {
  const http::Headers& headers;
  const nlohmann::json& body;
  const GatewayState& state;
  const std::string& endpoint;  // "chat/completions", "responses", "messages"
  const RecordHandle& record;
  const PipelineServices& services;
  // The connection's thread, which runs the upstream call.
  const boost::asio::any_io_executor& runner;
};

// The gateway error or protocol error response of an early reply, for a client
// of `client_format` (used by protocol errors only).
Response early_response(const EarlyReply& reply, config::ApiFormat client_format);

// An awaitable that gives `response` at once.
boost::asio::awaitable<Response> ready_response(Response response);

// The stored secret of `account` when the store's cache remembers it and no
// credential reader is injected, found without waiting (none inside: no
// secret is stored). None: only read_credential can tell.
std::optional<std::optional<std::string>> remembered_credential(const GatewayState& state,
                                                                const PipelineServices& services,
                                                                std::string_view account);

// The stored secret of `account`: from the store's cache when it remembers it
// (no hop off the I/O thread), else read on the blocking pool. An injected
// services.credential is always called on the blocking pool.
boost::asio::awaitable<std::optional<std::string>> read_credential(const GatewayState& state,
                                                                   const PipelineServices& services,
                                                                   std::string account);

// What the routing step hands to the exchange.
struct RoutedAttempt {
  RequestFeatures features;
  config::GatewaySettings gateway;  // the timeouts the exchange runs under
  config::ApiFormat client_format = config::ApiFormat::chat_completions;
  routing::RouteDecision choice;
  // The request converted for the chosen model's format by the routing step,
  // if it was; its text is written with the model's id when sent.
  std::optional<translation::ConvertedText> converted;
};

// The exchange with the chosen model's upstream; every failure is a response.
// The attempt's conversion is moved out.
boost::asio::awaitable<Response> exchange_with_upstream(const AttemptContext& ctx,
                                                        std::unique_ptr<RoutedAttempt> attempt);

// The routing step, then exchange_with_upstream. The routing step runs
// before this returns, up to its first wait: on success the permit of the
// chosen model is in `permit` and its id in `attempted`; an early reply before
// the permit leaves both as they were (the slot keeps what it held: the loop
// empties it beforehand).
boost::asio::awaitable<Response> forward_attempt(const AttemptContext& ctx, AttemptedModels& attempted,
                                                 PermitSlot& permit);

}  // namespace velmora::gateway
