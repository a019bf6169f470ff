#include "gateway/pipeline/upstream_request.h"

#include "common/json/writer.h"
#include "common/url.h"
#include "gateway/pipeline/same_format_body.h"
#include "http/attribution.h"
#include "http/request_check.h"

namespace velmora::gateway {
namespace {

constexpr std::string_view kVersionSegment = "/v1";
constexpr std::string_view kVersionPrefix = "/v1/";

// Copies the first value of a client header; one the outbound client would
// refuse is left out rather than failing the whole request.
void copy_first(const http::Headers& from, std::string_view name, http::Headers& to) {
  const std::string* value = http::find_header(from, name);
  if (value != nullptr && http::is_clean_header_value(*value)) to.push_back({std::string(name), *value});
}

// A key goes into a header line: no byte below 0x20 (tab included) and no DEL.
bool is_sendable_key(std::string_view key) {
  for (char c : key) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Dotted decimal with four parts of 0-255 and no leading zero.
bool is_shortest_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  for (;;) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < host.size() && is_digit(host[i]) && i - start < 3) value = value * 10 + unsigned(host[i++] - '0');
    const std::size_t digits = i - start;
    if (digits == 0 || (digits > 1 && host[start] == '0') || value > 255) return false;
    ++parts;
    if (i == host.size()) return parts == 4;
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// Lower-case letters, digits and "-" in non-empty labels, the last label
// starting with a letter: the parser keeps such a name as it is and never
// reads it as an IPv4 address.
bool is_plain_domain(std::string_view host) {
  bool label_start = true;
  bool last_label_letter = false;
  for (char c : host) {
    if (c == '.') {
      if (label_start) return false;
      label_start = true;
      continue;
    }
    const bool letter = c >= 'a' && c <= 'z';
    if (!letter && !is_digit(c) && c != '-') return false;
    if (label_start) last_label_letter = letter;
    label_start = false;
  }
  return !label_start && last_label_letter;
}

// A port the serialiser writes back as it is: a number without leading zeros,
// at most 65535, not the scheme's default.
bool is_written_port(std::string_view port, std::string_view default_port) {
  if (port.empty() || port.size() > 5 || (port.size() > 1 && port[0] == '0') || port == default_port) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + unsigned(c - '0');
  }
  return value <= 65535;
}

// Path bytes the parser neither encodes nor reads specially ("%", "\", "?",
// "#" and controls are left to it).
bool is_plain_path_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

bool is_plain_path(std::string_view path) {
  if (!path.starts_with('/')) return false;
  std::size_t segment_start = 1;
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') {
      if (!is_plain_path_char(path[i])) return false;
      continue;
    }
    const std::string_view segment = path.substr(segment_start, i - segment_start);
    if (segment == "." || segment == "..") return false;
    segment_start = i + 1;
  }
  return true;
}

// Whether parse_url(url) succeeds and serialises to `url` itself, told without
// parsing for the common form of a provider URL: http or https, a plain host
// name or IPv4 address, an optional port, a plain path. False only means
// "parse it".
bool serializes_to_itself(std::string_view url) {
  std::string_view default_port;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
    default_port = "80";
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
    default_port = "443";
  } else {
    return false;
  }
  const std::size_t path_start = url.find('/');
  if (path_start == std::string_view::npos) return false;
  std::string_view host = url.substr(0, path_start);
  if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!is_written_port(host.substr(colon + 1), default_port)) return false;
    host = host.substr(0, colon);
  }
  return (is_plain_domain(host) || is_shortest_ipv4(host)) && is_plain_path(url.substr(path_start));
}

EarlyReply protocol_reply(std::uint16_t status, std::string message) {
  return EarlyReply{status, std::move(message), ReplyBody::protocol_error, std::nullopt};
}

}  // namespace

std::string_view upstream_api_path(config::ApiFormat format) {
  switch (format) {
    case config::ApiFormat::chat_completions:
      return "/v1/chat/completions";
    case config::ApiFormat::responses:
      return "/v1/responses";
    case config::ApiFormat::messages:
      return "/v1/messages";
  }
  return "/v1/chat/completions";
}

std::string join_upstream_url(std::string_view base, std::string_view path) {
  while (base.ends_with('/')) base.remove_suffix(1);
  if (base.ends_with(kVersionSegment) && path.starts_with(kVersionPrefix)) {
    path.remove_prefix(kVersionSegment.size());
  }
  std::string url;
  url.reserve(base.size() + path.size());
  url.append(base).append(path);
  return url;
}

Result<std::string> upstream_url(std::string_view base_url, config::ApiFormat upstream) {
  std::string joined = join_upstream_url(base_url, upstream_api_path(upstream));
  // Parsing and writing back is most of a small request's URL work.
  if (serializes_to_itself(joined)) return joined;
  ASSIGN_OR_RETURN(const Url parsed, parse_url(joined));
  return parsed.serialize();
}

bool is_stream_request(const nlohmann::json& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("stream");
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

void request_stream_usage(nlohmann::json& converted_body) {
  if (!converted_body.is_object()) return;
  nlohmann::json& options = converted_body["stream_options"];
  if (!options.is_object()) options = nlohmann::json::object();
  options["include_usage"] = true;
}

OrReply<PreparedUpstream> prepare_upstream_request(const nlohmann::json& client_body, config::ApiFormat client_format,
                                                   const config::Model& model, const config::Provider& provider,
                                                   std::optional<translation::ConvertedText> converted) {
  Result<config::ApiFormat> upstream = config::parse_api_format(config::effective_api_type(model, provider));
  if (!upstream.ok()) return protocol_reply(422, upstream.error().message);
  PreparedUpstream prepared;
  prepared.upstream_format = *upstream;
  prepared.stream = is_stream_request(client_body);
  const bool stream_usage = prepared.upstream_format == config::ApiFormat::chat_completions && prepared.stream;
  if (!converted && client_format == *upstream && (client_body.is_object() || client_body.is_null())) {
    // Only "model" (and the usage request) changes: written from the client's
    // body rather than from an edited copy of it.
    prepared.body = same_format_body(client_body, model.model_id, stream_usage);
  } else {
    if (!converted) {
      Result<translation::ConvertedText> fresh =
          translation::convert_request_text(client_body, client_format, *upstream);
      if (!fresh.ok()) return protocol_reply(422, fresh.error().message);
      converted = std::move(fresh).value();
    }
    // A streaming chat upstream's conversion already asks for usage
    // ("stream_options" is {"include_usage":true}): request_stream_usage
    // would change nothing.
    prepared.body = converted->with_model(model.model_id);
    prepared.converted.context = std::move(converted->context);
  }
  prepared.url = upstream_url(provider.base_url, prepared.upstream_format);
  return prepared;
}

bool needs_provider_key(const config::Provider& provider) {
  return provider.kind != config::ProviderKind::ollama;
}

OrReply<http::Headers> build_upstream_headers(const UpstreamHeaderInput& input) {
  const config::Provider& provider = *input.provider;
  const http::Headers& client = *input.client_headers;
  const bool messages = input.upstream_format == config::ApiFormat::messages;
  http::Headers headers;
  headers.reserve(12);  // every line below, attribution included, without growing
  headers.push_back({"content-type", "application/json"});
  headers.push_back({"accept", input.stream ? "text/event-stream" : "application/json"});
  if (messages) headers.push_back({"anthropic-version", std::string(http::kAnthropicVersion)});
  if (needs_provider_key(provider)) {
    if (!input.key) {
      return protocol_reply(428, provider.name + " requires an API key. Add it in Velmora \xE2\x86\x92 Providers.");
    }
    if (!is_sendable_key(*input.key)) {
      return EarlyReply{502, "Could not reach " + provider.name + ": invalid header value", ReplyBody::gateway_error,
                        std::nullopt};
    }
    if (messages) {
      headers.push_back({"x-api-key", *input.key});
    } else {
      headers.push_back({"authorization", "Bearer " + *input.key});
    }
  }
  copy_first(client, "user-agent", headers);
  if (input.client_format == input.upstream_format) {
    for (std::string_view name : {"anthropic-version", "anthropic-beta", "openai-beta"}) {
      copy_first(client, name, headers);
    }
  }
  if (provider.kind == config::ProviderKind::openrouter) {
    http::append_attribution_headers(headers);
  }
  return headers;
}

EarlyReply transport_failure_reply(const config::Provider& provider, std::string_view error) {
  return EarlyReply{502, "Could not reach " + provider.name + ": " + std::string(error), ReplyBody::gateway_error,
                    std::nullopt};
}

EarlyReply head_timeout_reply() {
  return EarlyReply{504, "Upstream response timed out", ReplyBody::gateway_error, std::nullopt};
}

}  // namespace velmora::gateway
