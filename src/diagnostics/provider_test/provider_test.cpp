/*
 * Sends one tiny prompt to a model provider and turns the outcome into a success text or an
 * explanation for the user. run_provider_test validates the provider, picks the key on the
 * blocking pool, has build_provider_test_call produce URL, headers and body for the API type, and
 * sends them through a client built from the saved gateway settings. A reply that arrived whole
 * goes to check_provider_reply for the verdict. The key is needed twice: for authentication, and
 * later for redaction of the failure text.
 */
#include "diagnostics/provider_test/provider_test.h"

#include <nlohmann/json.hpp>

#include "common/await_callback.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "config/records/app_config_lookup.h"
#include "config/records/provider_save_rules.h"
#include "config/store/credentials.h"
#include "diagnostics/provider_test/provider_reply.h"
#include "gateway/server/gateway_client.h"
#include "http/attribution.h"
#include "http/collect.h"
#include "http/http_client.h"

namespace velmora::diagnostics {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

constexpr std::string_view kPrompt = "Say OK";
// So small a limit can cut an answer short. check_provider_reply allows for that: a reply stopped
// at the limit passes if it counts output tokens.
constexpr int kMaxOutputTokens = 16;

enum class TestShape { chat_completions, responses, messages };

std::optional<TestShape> shape_of(std::string_view api_type) {
  // An empty type means Chat Completions; an unknown one yields nothing, which
  // build_provider_test_call turns into an error before anything is sent.
  if (api_type.empty() || api_type == "chat_completions") return TestShape::chat_completions;
  if (api_type == "responses") return TestShape::responses;
  if (api_type == "messages") return TestShape::messages;
  return std::nullopt;
}

std::string test_body(TestShape shape, const std::string& model) {
  Json body = Json::object();
  body["model"] = model;
  body["stream"] = false;
  // Only the Responses shape differs in the body; the other two share the same field names and
  // message list.
  if (shape == TestShape::responses) {
    body["input"] = kPrompt;
    body["max_output_tokens"] = kMaxOutputTokens;
  } else {
    body["max_tokens"] = kMaxOutputTokens;
    // The explicit array keeps the single message inside a list, while the inner pairs become an
    // object: [{"content":"Say OK","role":"user"}].
    body["messages"] = Json::array({Json{{"content", kPrompt}, {"role", "user"}}});
  }
  return json::compact_json(body);
}

}  // namespace

std::string provider_test_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string root(base_url);
  // Only a "/v1" at the very end counts. With path "messages", "host/v1//" gives
  // "host/v1/messages" and "host/api" gives "host/api/v1/messages", but "host/v1/beta" gives
  // "host/v1/beta/v1/messages".
  if (!root.ends_with("/v1")) root += "/v1";
  return root + "/" + std::string(path);
}

std::optional<std::string> choose_provider_key(
    const std::optional<std::string>& typed_key, const config::AppConfig& config, std::string_view provider_id,
    const std::function<std::optional<std::string>(std::string_view account)>& read_credential) {
  // A typed key wins without a credential read. It is returned as typed; build_provider_test_call
  // trims it for the header.
  if (typed_key && !is_blank(*typed_key)) return typed_key;
  // A provider that is not in the saved configuration has no stored key to look for, so the test
  // goes on without one.
  if (config::find_provider(config, provider_id) == nullptr) return std::nullopt;
  std::optional<std::string> stored = read_credential(config::provider_account(provider_id));
  if (stored && !stored->empty()) return stored;
  return std::nullopt;
}

Result<ProviderTestCall> build_provider_test_call(const config::Provider& provider,
                                                  const std::optional<std::string>& key) {
  const std::optional<TestShape> shape = shape_of(provider.api_type);
  if (!shape) return make_error("Unsupported API type", ErrorKind::invalid_argument);
  ProviderTestCall call;
  const std::string_view path = *shape == TestShape::chat_completions ? "chat/completions"
                                : *shape == TestShape::responses      ? "responses"
                                                                      : "messages";
  call.url = provider_test_url(provider.base_url, path);
  call.body = test_body(*shape, provider.test_model);
  call.headers.push_back({"user-agent", std::string(kProviderTestUserAgent)});
  http::append_attribution_headers(call.headers);
  call.headers.push_back({"content-type", "application/json"});
  // Trimming keeps a line break or space pasted around the key out of the header value.
  const std::optional<std::string> trimmed =
      key ? std::optional<std::string>(std::string(trim_white_space(*key))) : std::nullopt;
  // The Messages shape sends the version header even without a key, and the bare key in its own
  // header. The other shapes use a Bearer value. With no key, no authentication header is added.
  if (*shape == TestShape::messages) {
    call.headers.push_back({"anthropic-version", std::string(http::kAnthropicVersion)});
    if (trimmed) call.headers.push_back({"x-api-key", *trimmed});
  } else if (trimmed) {
    call.headers.push_back({"authorization", "Bearer " + *trimmed});
  }
  return call;
}

asio::awaitable<Result<std::string>> run_provider_test(ProviderTestEnv env, config::Provider provider,
                                                       std::optional<std::string> typed_key) {
  if (Status valid = config::validate_provider(provider); !valid.ok()) co_return make_error(valid.error().message);
  if (is_blank(provider.test_model)) co_return make_error("Enter a test model");

  // The credential read is database work: it runs on the blocking pool.
  const std::shared_ptr<config::ConfigStore> store = env.store;
  // The task copies the store pointer, typed key and id, so it does not depend on this coroutine's
  // frame. The inner lambda may capture by reference because choose_provider_key calls it before
  // returning.
  auto read_key = [store, typed_key, id = provider.id] {
    return choose_provider_key(typed_key, config::read_config(*store), id,
                               [&](std::string_view account) { return config::get_credential(*store, account); });
  };
  const std::optional<std::string> key = co_await run_blocking(env.blocking, std::move(read_key));

  Result<ProviderTestCall> call = build_provider_test_call(provider, key);
  if (!call.ok()) co_return std::move(call).error();

  // The gateway settings come from the saved configuration, whereas the provider under test is the
  // caller's copy and may differ from the saved one.
  Result<std::shared_ptr<http::HttpClient>> client = gateway::build_http_client(config::read_config(*store).gateway);
  if (!client.ok()) co_return make_error(client.error().message);

  http::Request request;
  request.method = "POST";
  request.url = std::move(call->url);
  request.headers = std::move(call->headers);
  request.body = std::move(call->body);
  request.total_timeout = kProviderTestTimeLimit;
  Result<http::CollectedResponse> reply = co_await http::collect(**client, std::move(request), kMaxTestReplyBytes);
  // Covers an exchange that gave no response at all; from here on a status exists and the messages
  // can name it.
  if (!reply.ok()) co_return make_error("Connection failed or timed out. Check the base URL and network.");

  const int status = reply->head.status;
  // This check and the next must precede the verdict: check_provider_reply expects the whole body
  // and would report a JSON document cut halfway as an invalid model response.
  if (reply->too_large)
    co_return make_error(http_failure_head(status) + "\nResponse body exceeds the test limit (256 KiB).");
  if (reply->body_error) {
    co_return make_error(http_failure_head(status) +
                         "\nFailed to read response body (connection interrupted or timed out).");
  }
  // A 2xx status alone is not success, since the body must also hold model output. The key goes
  // along so that a provider echoing it does not put it in the message.
  if (Status judged = check_provider_reply(status, reply->body, key); !judged.ok()) co_return std::move(judged).error();
  co_return std::string(kProviderTestSucceeded);
}

}  // namespace velmora::diagnostics
