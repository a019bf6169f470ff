/*
 * Runs one trial routing decision with an unsaved policy and reports the name of the model chosen.
 * run_zun_settings_test validates the policy, settles the key, builds a routing view and a client,
 * then passes them to decide_sample. That step narrows the configured models to candidates for the
 * fixed sample, asks the decision service, and maps its answer back to a candidate. Problems
 * before the exchange keep their own text, while those inside decide_sample share one.
 */
#include "diagnostics/decision_test/zun_settings_test.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "common/await_callback.h"
#include "common/text.h"
#include "config/records/route_save_rules.h"
#include "config/store/credentials.h"
#include "gateway/server/gateway_client.h"
#include "http/http_client.h"
#include "routing/cost/routing_config.h"
#include "routing/cost/task_tagging.h"
#include "routing/router/candidate_filters.h"
#include "routing/router/decision_client.h"
#include "routing/router/decision_request.h"

namespace velmora::diagnostics {
namespace {

namespace asio = boost::asio;

Error test_failed() {
  return make_error(std::string(kZunTestFailed));
}

// Steps from the candidates to the choice; any failure is the one generic text.
// `routing` and `client` outlive the exchange (they are the caller's frame).
asio::awaitable<Result<std::string>> decide_sample(const routing::RoutingConfig& routing, http::HttpClient& client,
                                                   std::string key) {
  const config::RoutePreviewInput sample = zun_test_sample();
  // The same list goes into the request and into parse_decision_choice below, so an answer is
  // matched against exactly the models that were offered.
  const std::vector<routing::RouteCandidate> candidates =
      routing::filter_capable_candidates(routing.models, sample, *routing.snapshot);
  if (candidates.empty()) co_return test_failed();
  const routing::TaskFeatures features = routing::tag_task_features(sample);
  Result<nlohmann::json> body = routing::build_decision_request(routing, sample, candidates, features);
  if (!body.ok()) co_return test_failed();

  Result<routing::DecisionReply> reply = co_await routing::consult_decision_service(client, routing.policy, key, *body);
  if (!reply.ok()) co_return test_failed();
  Result<std::optional<routing::DecisionChoice>> choice =
      routing::parse_decision_choice(reply->value, candidates, reply->strict);
  // Two cases end here: a reply that cannot be parsed, and one that parses but yields no choice.
  if (!choice.ok() || !choice->has_value()) co_return test_failed();
  co_return (*choice)->candidate.model.name;
}

}  // namespace

config::RoutePreviewInput zun_test_sample() {
  config::RoutePreviewInput sample;
  sample.prompt = "Analyze a small code change";
  sample.endpoint = "chat/completions";
  // The candidate filter, the task tagging and the request body all receive this sample, so
  // changing a field can alter which models are offered as well as what is asked.
  sample.requires_tools = true;
  sample.requires_vision = false;
  sample.estimated_context_tokens = 4096;
  return sample;
}

asio::awaitable<Result<std::string>> run_zun_settings_test(ZunTestEnv env, config::RoutingPolicy policy,
                                                           std::optional<std::string> typed_key) {
  // Checked before the credential read and the exchange, so an invalid policy causes neither.
  if (Status valid = config::validate_policy(policy); !valid.ok()) co_return make_error(valid.error().message);

  std::optional<std::string> key;
  // A blank typed key counts as not typed and falls back to the stored one; "  abc " is used as
  // "abc".
  if (typed_key && !is_blank(*typed_key)) {
    key = std::string(trim_white_space(*typed_key));
  } else {
    // The credential read is database work: it runs on the blocking pool.
    auto read_key = [store = env.store] { return config::get_credential(*store, config::kCloudAccount); };
    // The closure holds its own shared pointer, so the store outlives the read whatever happens to
    // this coroutine.
    std::optional<std::string> stored = co_await run_blocking(env.blocking, std::move(read_key));
    if (stored) key = std::string(trim_white_space(*stored));
  }
  if (!key) co_return make_error(std::string(kEnterZunKey));

  // Only this private view sees the edited policy.
  routing::RoutingConfig routing = routing::whole_config_view(env.store->lock.snapshot());
  routing.policy = std::move(policy);
  Result<std::shared_ptr<http::HttpClient>> client = gateway::build_http_client(routing.snapshot->gateway);
  if (!client.ok()) co_return make_error(client.error().message);

  // Awaiting here, not just returning the awaitable, keeps this frame alive, and with it the
  // routing view and client that decide_sample holds by reference.
  co_return co_await decide_sample(routing, **client, std::move(*key));
}

}  // namespace velmora::diagnostics
