#include "routing/router/decision_client.h"

#include <optional>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "common/json/record.h"
#include "common/json/writer.h"
#include "common/url.h"
#include "config/records/route_save_rules.h"

namespace velmora::routing {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

std::chrono::milliseconds decision_time_limit(std::string_view decision_preference) {
  const bool ranked =
      decision_preference == "cost" || decision_preference == "speed" || decision_preference == "quality";
  return ranked ? std::chrono::seconds(8) : std::chrono::seconds(2);
}

boost::asio::awaitable<Result<DecisionReply>> consult_decision_service(http::HttpClient& client,
                                                                       const config::RoutingPolicy& policy,
                                                                       std::string_view key,
                                                                       const nlohmann::json& body) {
  // The endpoint may have changed since it was saved (or never passed the
  // save); the key is attached only to one the URL rule accepts now.
  if (Status allowed = config::validate_policy(policy); !allowed.ok()) {
    co_return Error::with_context("call Velmora", std::move(allowed).error());
  }
  // Send the URL as the rule read it: the raw text can name another host to
  // curl than to the rule ("http://127.0.0.1\@host/" is loopback to one and
  // `host` to the other), and the key must reach only the host that was judged.
  Result<Url> endpoint = parse_url(policy.zun_endpoint);
  if (!endpoint.ok()) co_return Error::with_context("call Velmora", std::move(endpoint).error());
  const std::chrono::milliseconds limit = decision_time_limit(policy.decision_preference);
  const Clock::time_point deadline = Clock::now() + limit;

  http::Request request;
  request.method = "POST";
  request.url = endpoint->serialize();
  request.headers.push_back({"Authorization", "Bearer " + std::string(key)});
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = json::compact_json(body);
  request.total_timeout = limit;

  // On a gateway I/O thread the exchange stays on it.
  Result<http::Transfer> started = client.start(std::move(request), co_await boost::asio::this_coro::executor);
  if (!started.ok()) co_return Error::with_context("call Velmora", std::move(started).error());
  http::Transfer transfer = std::move(started).value();

  Result<http::ResponseHead> head = co_await transfer.head(remaining(deadline));
  if (!head.ok()) co_return Error::with_context("call Velmora", std::move(head).error());
  if (head->status >= 400 && head->status <= 599) {
    transfer.cancel();
    co_return Error::with_context("Velmora rejected the route request",
                                  make_error("HTTP status " + std::to_string(head->status)));
  }

  std::string text;
  for (;;) {
    Result<std::optional<std::string>> chunk = co_await transfer.next_chunk(remaining(deadline));
    if (!chunk.ok()) co_return Error::with_context("parse Velmora response", std::move(chunk).error());
    if (!chunk->has_value()) break;
    if (text.size() + (*chunk)->size() > kMaxDecisionReplyBytes) {
      transfer.cancel();
      co_return Error::with_context("parse Velmora response", make_error("reply body is too large"));
    }
    text += **chunk;
  }

  Result<nlohmann::json> reply = json::parse_text<nlohmann::json>(text);
  if (!reply.ok()) co_return Error::with_context("parse Velmora response", std::move(reply).error());
  co_return extract_decision_value(policy, body, *reply);
}

}  // namespace velmora::routing
