#pragma once
// Building the upstream request of an attempt: the request converted into the
// chosen model's format, the URL, and the headers in the order they are sent.
// Pure: the provider key is read by the caller (it is a database read, kept
// off the I/O threads) and handed in. Any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/api_format.h"
#include "config/records/provider_model.h"
#include "gateway/pipeline/early_reply.h"
#include "http/http_types.h"
#include "translation/request/convert_request.h"

namespace velmora::gateway {

// "/v1/chat/completions", "/v1/responses" or "/v1/messages".
std::string_view upstream_api_path(config::ApiFormat format);

// The base without its trailing "/"s, followed by the path; when the base then
// ends in "/v1" and the path begins with "/v1/", the path's "/v1" is dropped.
std::string join_upstream_url(std::string_view base, std::string_view path);

// The URL actually sent: join_upstream_url read by our URL parser and written
// back in its serialised form, so the host that is contacted is the host the
// parser saw (raw text like "http://127.0.0.1:1\@other/" never reaches a
// client library that would read it differently). Errors: the parser's text.
Result<std::string> upstream_url(std::string_view base_url, config::ApiFormat upstream);

// The client body's "stream" is JSON true.
bool is_stream_request(const nlohmann::json& body);

// For a streaming chat-completions upstream: "stream_options" becomes an
// object (when absent or not one) whose "include_usage" is true.
void request_stream_usage(nlohmann::json& converted_body);

struct PreparedUpstream {
  config::ApiFormat upstream_format = config::ApiFormat::chat_completions;
  bool stream = false;
  // The context of the request converted for another format (empty when the
  // client's format is the upstream's); its body is always null: the
  // conversion is written straight into `body`.
  translation::ConvertedRequest converted;
  std::string body;  // the upstream body as sent: compact JSON
  // Checked when sending: a URL that does not parse is a transport failure.
  Result<std::string> url = std::string();
};

// Steps before any header: the upstream format (422 protocol error "Unsupported
// API protocol: {}"), the stream flag, the conversion (422 protocol error with
// its text; `converted`, when given, is the body already converted for this
// model's format and is used instead), stream usage for a streaming chat
// upstream, the body's text, the URL. In the client's own format the text is
// written from `client_body` (same_format_body) without converting. The text
// of a converted body is compact_json of convert_request's body with stream
// usage requested.
OrReply<PreparedUpstream> prepare_upstream_request(const nlohmann::json& client_body, config::ApiFormat client_format,
                                                   const config::Model& model, const config::Provider& provider,
                                                   std::optional<translation::ConvertedText> converted = {});

// Whether the provider's key is read and sent (every kind but ollama).
bool needs_provider_key(const config::Provider& provider);

struct UpstreamHeaderInput {
  config::ApiFormat client_format = config::ApiFormat::chat_completions;
  config::ApiFormat upstream_format = config::ApiFormat::chat_completions;
  bool stream = false;
  const config::Provider* provider = nullptr;     // required
  std::optional<std::string> key;                 // the stored key; ignored for ollama
  const http::Headers* client_headers = nullptr;  // required
};

// The upstream headers in sending order (a name added twice is sent twice):
// content-type application/json; accept; anthropic-version for a messages
// upstream; the key (x-api-key for messages, else "authorization: Bearer");
// the client's user-agent; for same-format requests the client's
// anthropic-version, anthropic-beta and openai-beta; OpenRouter's HTTP-Referer
// and X-Title. Each client header by its first value.
// Early replies: no key for a provider that needs one: 428 protocol error
// "{name} requires an API key. Add it in Velmora → Providers."; a key holding
// CR, LF or another control byte is never sent: 502 gateway error "Could not
// reach {name}: invalid header value".
OrReply<http::Headers> build_upstream_headers(const UpstreamHeaderInput& input);

// 502 gateway error "Could not reach {name}: {error}".
EarlyReply transport_failure_reply(const config::Provider& provider, std::string_view error);
// 504 gateway error "Upstream response timed out".
EarlyReply head_timeout_reply();

}  // namespace velmora::gateway
