#pragma once
// The provider test: one minimal, non-streaming request ("Say OK", at most 16
// output tokens) straight to a provider's API with its test model, judged by
// check_provider_reply. Stores nothing; needs no running gateway. The provider's
// kind and enabled flag play no part: the API type alone shapes the request.
//
// Include only where the test runs: it names Asio's awaitable.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "config/records/app_config.h"
#include "config/store/store.h"
#include "http/http_types.h"

namespace velmora::diagnostics {

inline constexpr std::string_view kProviderTestSucceeded = "Test request succeeded.";
inline constexpr std::string_view kProviderTestUserAgent = "Velmora/ProviderTest";
inline constexpr std::size_t kMaxTestReplyBytes = 262'144;  // 256 KiB
inline constexpr std::chrono::seconds kProviderTestTimeLimit{30};

// The URL rule: every trailing "/" of `base_url` removed; that is the API root
// when it ends in "/v1", else "/v1" is appended; then "/" and `path`.
std::string provider_test_url(std::string_view base_url, std::string_view path);

// The key the test sends: a typed key that is not blank after trimming; else,
// when `config` holds a provider whose id is `provider_id`, its stored key
// (`read_credential` of account "provider:<id>", none counting as no key);
// else none. The result is the key as typed or stored (trim it to send it).
std::optional<std::string> choose_provider_key(
    const std::optional<std::string>& typed_key, const config::AppConfig& config, std::string_view provider_id,
    const std::function<std::optional<std::string>(std::string_view account)>& read_credential);

// The exchange the test makes, without the network.
struct ProviderTestCall {
  std::string url;
  http::Headers headers;  // user agent, attribution, content type, version and credential
  std::string body;       // compact JSON, members in ascending key order
};

// The call for `provider` with `key` (sent trimmed; none: no credential header).
// By api_type: "" or "chat_completions" -> chat/completions with max_tokens and
// messages; "responses" -> responses with input and max_output_tokens;
// "messages" -> messages with anthropic-version 2023-06-01 and x-api-key.
// Error: "Unsupported API type" for any other api_type.
Result<ProviderTestCall> build_provider_test_call(const config::Provider& provider,
                                                  const std::optional<std::string>& key);

// What the test reads from the rest of the system.
struct ProviderTestEnv {
  std::shared_ptr<config::ConfigStore> store;  // configuration and credentials
  boost::asio::any_io_executor blocking;       // runs the credential read (database work)
};

// Tests `provider` with `typed_key` (none for a saved provider picked by id).
// In order, the first failure ends it with its text: validate_provider's message;
// "Enter a test model" (blank test model); key choice; "Unsupported API type";
// build_http_client's message; "Connection failed or timed out. Check the base
// URL and network." (no response head within 30 s); "Provider returned HTTP
// <status>\nResponse body exceeds the test limit (256 KiB)."; "Provider returned
// HTTP <status>\nFailed to read response body (connection interrupted or timed
// out)."; check_provider_reply's text. Success: "Test request succeeded.".
// Redirects are never followed. No lock is held across the exchange; any number
// may run at once.
boost::asio::awaitable<Result<std::string>> run_provider_test(ProviderTestEnv env, config::Provider provider,
                                                              std::optional<std::string> typed_key);

}  // namespace velmora::diagnostics
