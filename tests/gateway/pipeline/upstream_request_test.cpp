#include "gateway/pipeline/upstream_request.h"

#include <gtest/gtest.h>

#include "common/url.h"
#include "support/router_fixtures_support.h"

namespace velmora::gateway {
namespace {

using config::ApiFormat;
using nlohmann::json;
using namespace velmora::routing::test_support;

TEST(JoinUpstreamUrl, Table) {
  struct Row {
    const char* base;
    const char* path;
    const char* url;
  } rows[] = {
      {"https://api.example.com/v1", "/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1/", "/v1/chat/completions", "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/v1///", "/v1/responses", "https://api.example.com/v1/responses"},
      {"https://api.example.com", "/v1/messages", "https://api.example.com/v1/messages"},
      {"https://api.example.com/", "/v1/messages", "https://api.example.com/v1/messages"},
      {"https://openrouter.ai/api", "/v1/chat/completions", "https://openrouter.ai/api/v1/chat/completions"},
      {"http://localhost:11434/api/v1", "/v1/chat/completions", "http://localhost:11434/api/v1/chat/completions"},
      {"https://x.example/v10", "/v1/chat/completions", "https://x.example/v10/v1/chat/completions"},
      {"https://x.example/V1", "/v1/chat/completions", "https://x.example/V1/v1/chat/completions"},
      {"", "/v1/messages", "/v1/messages"},
      {"https://h/api/v2", "/v1/responses", "https://h/api/v2/v1/responses"},
      {"http://127.0.0.1:11434/v1", "/v1/chat/completions", "http://127.0.0.1:11434/v1/chat/completions"},
  };
  for (const Row& row : rows) EXPECT_EQ(join_upstream_url(row.base, row.path), row.url) << row.base;
}

TEST(UpstreamUrl, SendsWhatTheParserRead) {
  struct Row {
    const char* label;
    const char* base;
    ApiFormat format;
    const char* url;
  } rows[] = {
      {"plain", "https://api.example.com/v1", ApiFormat::chat_completions,
       "https://api.example.com/v1/chat/completions"},
      // A backslash ends the authority for http(s): the "@" is in the path,
      // so the host stays 127.0.0.1.
      {"backslash before @", "http://127.0.0.1:8080\\@otherhost/x", ApiFormat::messages,
       "http://127.0.0.1:8080/@otherhost/x/v1/messages"},
      {"host case and default port", "HTTPS://API.Example.COM:443/v1", ApiFormat::responses,
       "https://api.example.com/v1/responses"},
      {"dot segments", "http://h.example/a/../v1", ApiFormat::chat_completions, "http://h.example/v1/chat/completions"},
      {"space in path encoded", "http://h.example/my api", ApiFormat::chat_completions,
       "http://h.example/my%20api/v1/chat/completions"},
  };
  for (const Row& row : rows) {
    const Result<std::string> url = upstream_url(row.base, row.format);
    ASSERT_TRUE(url.ok()) << row.label << ": " << url.error().message;
    EXPECT_EQ(*url, row.url) << row.label;
  }
  EXPECT_FALSE(upstream_url("not a url", ApiFormat::chat_completions).ok());
  EXPECT_FALSE(upstream_url("http://[::1/v1", ApiFormat::chat_completions).ok());
}

// Base URLs as users type them: each sends exactly these bytes.
TEST(UpstreamUrl, TrickyBases) {
  struct Row {
    const char* base;
    ApiFormat format;
    const char* url;  // nullptr: refused
  } rows[] = {
      // Trailing slashes and a /v1 already there.
      {"https://api.example.com", ApiFormat::chat_completions, "https://api.example.com/v1/chat/completions"},
      {"https://api.example.com/", ApiFormat::messages, "https://api.example.com/v1/messages"},
      {"https://api.example.com//", ApiFormat::messages, "https://api.example.com/v1/messages"},
      {"https://api.example.com/v1/", ApiFormat::responses, "https://api.example.com/v1/responses"},
      {"https://api.example.com/v1//", ApiFormat::responses, "https://api.example.com/v1/responses"},
      {"https://openrouter.ai/api/v1", ApiFormat::chat_completions, "https://openrouter.ai/api/v1/chat/completions"},
      {"https://h.example/v1/v1", ApiFormat::chat_completions, "https://h.example/v1/v1/chat/completions"},
      {"https://h.example/v10", ApiFormat::chat_completions, "https://h.example/v10/v1/chat/completions"},
      {"https://h.example/V1", ApiFormat::chat_completions, "https://h.example/V1/v1/chat/completions"},
      {"https://h.example//v1", ApiFormat::chat_completions, "https://h.example//v1/chat/completions"},
      {"https://h.example/a-b_c~d/x.y", ApiFormat::messages, "https://h.example/a-b_c~d/x.y/v1/messages"},
      {"https://h.example/a;b=c,d:e@f!$&'()*+", ApiFormat::messages,
       "https://h.example/a;b=c,d:e@f!$&'()*+/v1/messages"},
      // Query strings and fragments: the path is joined after them.
      {"https://h.example/v1?key=abc", ApiFormat::chat_completions, "https://h.example/v1?key=abc/v1/chat/completions"},
      {"https://h.example/v1?", ApiFormat::chat_completions, "https://h.example/v1?/v1/chat/completions"},
      {"https://h.example/x#frag", ApiFormat::messages, "https://h.example/x#frag/v1/messages"},
      {"https://h.example?a=b c", ApiFormat::messages, "https://h.example/?a=b%20c/v1/messages"},
      // Ports: a default port is dropped, others kept as numbers.
      {"http://localhost:11434", ApiFormat::chat_completions, "http://localhost:11434/v1/chat/completions"},
      {"http://localhost:80/v1", ApiFormat::chat_completions, "http://localhost/v1/chat/completions"},
      {"https://h.example:443", ApiFormat::messages, "https://h.example/v1/messages"},
      {"http://h.example:443", ApiFormat::messages, "http://h.example:443/v1/messages"},
      {"https://h.example:80", ApiFormat::messages, "https://h.example:80/v1/messages"},
      {"http://127.0.0.1:08080", ApiFormat::messages, "http://127.0.0.1:8080/v1/messages"},
      {"http://127.0.0.1:0", ApiFormat::messages, "http://127.0.0.1:0/v1/messages"},
      {"http://127.0.0.1:65535", ApiFormat::messages, "http://127.0.0.1:65535/v1/messages"},
      {"http://127.0.0.1:65536", ApiFormat::messages, nullptr},
      {"http://127.0.0.1:", ApiFormat::messages, "http://127.0.0.1/v1/messages"},
      {"http://127.0.0.1:x", ApiFormat::messages, nullptr},
      // IPv4 in its other forms, and names that look like it.
      {"http://127.1:8080", ApiFormat::messages, "http://127.0.0.1:8080/v1/messages"},
      {"http://0x7f.0.0.1", ApiFormat::messages, "http://127.0.0.1/v1/messages"},
      {"http://2130706433", ApiFormat::messages, "http://127.0.0.1/v1/messages"},
      {"http://127.000.0.1", ApiFormat::messages, "http://127.0.0.1/v1/messages"},
      {"http://256.0.0.1", ApiFormat::messages, nullptr},
      {"http://1.2.3.4.example", ApiFormat::messages, "http://1.2.3.4.example/v1/messages"},
      {"http://example.123", ApiFormat::messages, nullptr},
      {"http://example.0x1", ApiFormat::messages, nullptr},
      // IPv6 hosts: compressed, lower case.
      {"http://[::1]:8080/v1", ApiFormat::chat_completions, "http://[::1]:8080/v1/chat/completions"},
      {"http://[0:0:0:0:0:0:0:1]", ApiFormat::messages, "http://[::1]/v1/messages"},
      {"http://[FE80::0001]:11434", ApiFormat::messages, "http://[fe80::1]:11434/v1/messages"},
      {"http://[::ffff:127.0.0.1]", ApiFormat::messages, "http://[::ffff:7f00:1]/v1/messages"},
      {"http://[::1", ApiFormat::messages, nullptr},
      // Host case, a trailing dot, user info, spaces and controls around it.
      {"HTTP://LocalHost:1234/V1", ApiFormat::chat_completions, "http://localhost:1234/V1/v1/chat/completions"},
      {"https://h.example./v1", ApiFormat::messages, "https://h.example./v1/messages"},
      {"https://user:pw@h.example/v1", ApiFormat::messages, "https://user:pw@h.example/v1/messages"},
      {"https://@h.example", ApiFormat::messages, "https://h.example/v1/messages"},
      // Joined before the parser trims and drops: the spaces and the newline
      // hide the /v1 from the join.
      {"  https://h.example/v1  ", ApiFormat::messages, "https://h.example/v1%20%20/v1/messages"},
      {"https://h.exa\tmple/v\n1", ApiFormat::messages, "https://h.example/v1/v1/messages"},
      {"https://h.example/a b/\"<>`{}^|", ApiFormat::messages,
       "https://h.example/a%20b/%22%3C%3E%60%7B%7D^|/v1/messages"},
      {"https://h.example/caf\xC3\xA9", ApiFormat::messages, "https://h.example/caf%C3%A9/v1/messages"},
      {"https://h_x.example", ApiFormat::messages, "https://h_x.example/v1/messages"},
      {"https://h%41.example", ApiFormat::messages, "https://ha.example/v1/messages"},
      {"https://h.example/%7e/%2E%2E/x", ApiFormat::messages, "https://h.example/x/v1/messages"},
      // Dot segments and backslashes.
      {"https://h.example/a/./b/../v1", ApiFormat::chat_completions, "https://h.example/a/v1/chat/completions"},
      {"https://h.example/..", ApiFormat::messages, "https://h.example/v1/messages"},
      {"https://h.example/a\\b", ApiFormat::messages, "https://h.example/a/b/v1/messages"},
      {"https:\\\\h.example\\v1", ApiFormat::messages, "https://h.example/v1/v1/messages"},
      // Other schemes and no scheme.
      {"ftp://h.example", ApiFormat::messages, "ftp://h.example/v1/messages"},
      {"custom://h.EXAMPLE/x", ApiFormat::messages, "custom://h.EXAMPLE/x/v1/messages"},
      {"localhost:8080", ApiFormat::messages, "localhost:8080/v1/messages"},
      {"127.0.0.1:8080", ApiFormat::messages, nullptr},
      {"h.example/v1", ApiFormat::messages, nullptr},
      {"", ApiFormat::messages, nullptr},
      {"https://", ApiFormat::messages, "https://v1/messages"},
      {"https://?x", ApiFormat::messages, nullptr},
  };
  for (const Row& row : rows) {
    const Result<std::string> url = upstream_url(row.base, row.format);
    if (row.url == nullptr) {
      EXPECT_FALSE(url.ok()) << row.base << " gave " << *url;
      continue;
    }
    EXPECT_TRUE(url.ok()) << row.base << ": " << (url.ok() ? "" : url.error().message);
    if (url.ok()) {
      EXPECT_EQ(*url, row.url) << row.base;
    }
  }
}

// The URL sent is, byte for byte, what our parser makes of the joined text,
// over combinations of the pieces users write.
TEST(UpstreamUrl, AgreesWithTheParser) {
  const char* schemes[] = {"http://", "https://", "HTTP://", "ftp://", "ws://"};
  const char* hosts[] = {"h.example",
                         "H.example",
                         "a-b.example",
                         "-a.example",
                         "xn--bcher-kva.example",
                         "h.example.",
                         "h..example",
                         ".h.example",
                         "127.0.0.1",
                         "127.0.0.01",
                         "1.2.3.4.5",
                         "255.255.255.255",
                         "256.1.1.1",
                         "0.0.0.0",
                         "1.2.3",
                         "localhost",
                         "a.1",
                         "a.b1",
                         "1a.example",
                         "[::1]",
                         "h_x",
                         "h%2dx",
                         "u@h",
                         "h\\x",
                         "0x7f.1",
                         "09.1.1.1",
                         "1.2.3.4."};
  const char* ports[] = {"", ":0", ":80", ":443", ":8080", ":08080", ":65535", ":65536", ":", ":1a"};
  const char* paths[] = {"",    "/",       "/v1",   "/v1/",      "/a/./b", "/a/../b", "/./",
                         "/..", "/a.b/.c", "/%2e",  "/a b",      "/a?b",   "/a#b",    "/~u/(x)",
                         "//",  "/a:b@c",  "/a\\b", "/\xC3\xA9", "/V1"};
  int compared = 0;
  for (const char* scheme : schemes) {
    for (const char* host : hosts) {
      for (const char* port : ports) {
        for (const char* path : paths) {
          const std::string base = std::string(scheme) + host + port + path;
          const Result<Url> parsed = parse_url(join_upstream_url(base, upstream_api_path(ApiFormat::chat_completions)));
          const Result<std::string> url = upstream_url(base, ApiFormat::chat_completions);
          ASSERT_EQ(url.ok(), parsed.ok()) << base;
          if (url.ok()) {
            ASSERT_EQ(*url, parsed->serialize()) << base;
          }
          ++compared;
        }
      }
    }
  }
  EXPECT_EQ(compared, 5 * 27 * 10 * 19);
}

TEST(StreamUsage, AlwaysIncludeUsage) {
  struct Row {
    const char* label;
    json body;
  } rows[] = {
      {"absent", json::object()},
      {"null", {{"stream_options", nullptr}}},
      {"false kept other members", {{"stream_options", {{"include_usage", false}, {"x", 1}}}}},
      {"not an object", {{"stream_options", "yes"}}},
  };
  for (Row& row : rows) {
    request_stream_usage(row.body);
    EXPECT_EQ(row.body["stream_options"]["include_usage"], true) << row.label;
  }
  json kept = {{"stream_options", {{"include_usage", false}, {"x", 1}}}};
  request_stream_usage(kept);
  EXPECT_EQ(kept["stream_options"]["x"], 1);
}

TEST(IsStreamRequest, OnlyJsonTrue) {
  EXPECT_TRUE(is_stream_request({{"stream", true}}));
  EXPECT_FALSE(is_stream_request({{"stream", "true"}}));
  EXPECT_FALSE(is_stream_request({{"stream", 1}}));
  EXPECT_FALSE(is_stream_request(json::object()));
  EXPECT_FALSE(is_stream_request(json::array()));
}

const json kChatBody = {{"model", "x"}, {"stream", true}, {"messages", {{{"role", "user"}, {"content", "hi"}}}}};

TEST(PrepareUpstreamRequest, StreamingChatGetsUsage) {
  config::Provider p = provider("p");
  config::Model m = model("m", "p", "up-m");
  const auto prepared = prepare_upstream_request(kChatBody, ApiFormat::chat_completions, m, p);
  ASSERT_TRUE(std::holds_alternative<PreparedUpstream>(prepared));
  const PreparedUpstream& up = std::get<PreparedUpstream>(prepared);
  EXPECT_TRUE(up.stream);
  EXPECT_EQ(up.upstream_format, ApiFormat::chat_completions);
  EXPECT_EQ(up.body, R"({"messages":[{"content":"hi","role":"user"}],"model":"up-m","stream":true,)"
                     R"("stream_options":{"include_usage":true}})");
  ASSERT_TRUE(up.url.ok());
  EXPECT_EQ(*up.url, "https://p.example/v1/chat/completions");
}

TEST(PrepareUpstreamRequest, OtherUpstreamsGetNoStreamOptions) {
  config::Provider p = provider("p");
  config::Model m = model("m", "p", "up-m");
  m.api_type = "messages";
  const auto prepared = prepare_upstream_request(kChatBody, ApiFormat::chat_completions, m, p);
  ASSERT_TRUE(std::holds_alternative<PreparedUpstream>(prepared));
  const PreparedUpstream& up = std::get<PreparedUpstream>(prepared);
  const json sent = json::parse(up.body);
  EXPECT_FALSE(sent.contains("stream_options"));
  EXPECT_EQ(sent,
            translation::convert_request(kChatBody, ApiFormat::chat_completions, ApiFormat::messages, "up-m")->body);
  EXPECT_EQ(sent["model"], "up-m");
}

TEST(PrepareUpstreamRequest, EarlyReplies) {
  config::Provider p = provider("p");
  config::Model bad_format = model("m", "p", "up-m");
  bad_format.api_type = "openai";
  const auto refused = prepare_upstream_request(kChatBody, ApiFormat::chat_completions, bad_format, p);
  ASSERT_TRUE(std::holds_alternative<EarlyReply>(refused));
  EXPECT_EQ(std::get<EarlyReply>(refused),
            (EarlyReply{422, "Unsupported API protocol: openai", ReplyBody::protocol_error, std::nullopt}));

  config::Model messages = model("m", "p", "up-m");
  messages.api_type = "messages";
  const auto unconvertible = prepare_upstream_request(json::array(), ApiFormat::chat_completions, messages, p);
  ASSERT_TRUE(std::holds_alternative<EarlyReply>(unconvertible));
  EXPECT_EQ(std::get<EarlyReply>(unconvertible).status, 422);
  EXPECT_EQ(std::get<EarlyReply>(unconvertible).body, ReplyBody::protocol_error);
}

config::Provider provider_of(config::ProviderKind kind) {
  config::Provider p = provider("p");
  p.name = "Acme";
  p.kind = kind;
  return p;
}

using Lines = std::vector<std::pair<std::string, std::string>>;

Lines lines_of(const OrReply<http::Headers>& built) {
  Lines out;
  for (const http::Header& h : std::get<http::Headers>(built)) out.emplace_back(h.name, h.value);
  return out;
}

TEST(BuildUpstreamHeaders, OrderAndCredentials) {
  const http::Headers client = {{"User-Agent", "agent/1"},     {"user-agent", "second"},
                                {"anthropic-version", "2024"}, {"anthropic-beta", "b1"},
                                {"openai-beta", "o1"},         {"authorization", "Bearer client-key"}};
  const config::Provider compat = provider_of(config::ProviderKind::openai_compatible);
  const config::Provider openrouter = provider_of(config::ProviderKind::openrouter);
  const config::Provider ollama = provider_of(config::ProviderKind::ollama);
  struct Row {
    const char* label;
    ApiFormat client_format;
    ApiFormat upstream_format;
    bool stream;
    const config::Provider* provider;
    Lines lines;
  } rows[] = {
      {"chat to chat, bearer, same-format headers",
       ApiFormat::chat_completions,
       ApiFormat::chat_completions,
       false,
       &compat,
       {{"content-type", "application/json"},
        {"accept", "application/json"},
        {"authorization", "Bearer sk-1"},
        {"user-agent", "agent/1"},
        {"anthropic-version", "2024"},
        {"anthropic-beta", "b1"},
        {"openai-beta", "o1"}}},
      {"messages to messages: version twice, x-api-key",
       ApiFormat::messages,
       ApiFormat::messages,
       true,
       &compat,
       {{"content-type", "application/json"},
        {"accept", "text/event-stream"},
        {"anthropic-version", "2023-06-01"},
        {"x-api-key", "sk-1"},
        {"user-agent", "agent/1"},
        {"anthropic-version", "2024"},
        {"anthropic-beta", "b1"},
        {"openai-beta", "o1"}}},
      {"chat client to messages upstream: no client extras",
       ApiFormat::chat_completions,
       ApiFormat::messages,
       false,
       &compat,
       {{"content-type", "application/json"},
        {"accept", "application/json"},
        {"anthropic-version", "2023-06-01"},
        {"x-api-key", "sk-1"},
        {"user-agent", "agent/1"}}},
      {"openrouter attribution",
       ApiFormat::responses,
       ApiFormat::chat_completions,
       true,
       &openrouter,
       {{"content-type", "application/json"},
        {"accept", "text/event-stream"},
        {"authorization", "Bearer sk-1"},
        {"user-agent", "agent/1"},
        {"HTTP-Referer", "https://velmora.app"},
        {"X-Title", "Velmora"}}},
      {"ollama without any credential",
       ApiFormat::chat_completions,
       ApiFormat::responses,
       false,
       &ollama,
       {{"content-type", "application/json"}, {"accept", "application/json"}, {"user-agent", "agent/1"}}},
  };
  for (const Row& row : rows) {
    UpstreamHeaderInput in{row.client_format, row.upstream_format, row.stream, row.provider, "sk-1", &client};
    const auto built = build_upstream_headers(in);
    ASSERT_TRUE(std::holds_alternative<http::Headers>(built)) << row.label;
    EXPECT_EQ(lines_of(built), row.lines) << row.label;
  }
}

TEST(BuildUpstreamHeaders, KeyRefusals) {
  const http::Headers client;
  const config::Provider compat = provider_of(config::ProviderKind::openai_compatible);
  struct Row {
    const char* label;
    std::optional<std::string> key;
    EarlyReply reply;
  } rows[] = {
      {"no key stored",
       std::nullopt,
       {428, "Acme requires an API key. Add it in Velmora \xE2\x86\x92 Providers.", ReplyBody::protocol_error,
        std::nullopt}},
      {"CR LF in key",
       "sk\r\nX-Injected: 1",
       {502, "Could not reach Acme: invalid header value", ReplyBody::gateway_error, std::nullopt}},
      {"NUL in key",
       std::string("sk\0x", 4),
       {502, "Could not reach Acme: invalid header value", ReplyBody::gateway_error, std::nullopt}},
      {"tab in key",
       "sk\tx",
       {502, "Could not reach Acme: invalid header value", ReplyBody::gateway_error, std::nullopt}},
      {"DEL in key",
       "sk\x7f",
       {502, "Could not reach Acme: invalid header value", ReplyBody::gateway_error, std::nullopt}},
  };
  for (const Row& row : rows) {
    UpstreamHeaderInput in{ApiFormat::chat_completions, ApiFormat::chat_completions, false, &compat, row.key, &client};
    const auto built = build_upstream_headers(in);
    ASSERT_TRUE(std::holds_alternative<EarlyReply>(built)) << row.label;
    EXPECT_EQ(std::get<EarlyReply>(built), row.reply) << row.label;
  }
}

TEST(BuildUpstreamHeaders, UnusableClientValueLeftOut) {
  const http::Headers client = {{"user-agent", "bad\x01value"}};
  const config::Provider ollama = provider_of(config::ProviderKind::ollama);
  UpstreamHeaderInput in{
      ApiFormat::chat_completions, ApiFormat::chat_completions, false, &ollama, std::nullopt, &client};
  EXPECT_EQ(lines_of(build_upstream_headers(in)),
            (Lines{{"content-type", "application/json"}, {"accept", "application/json"}}));
}

TEST(TransportReplies, Texts) {
  EXPECT_EQ(transport_failure_reply(provider_of(config::ProviderKind::ollama), "Connection refused"),
            (EarlyReply{502, "Could not reach Acme: Connection refused", ReplyBody::gateway_error, std::nullopt}));
  EXPECT_EQ(head_timeout_reply(),
            (EarlyReply{504, "Upstream response timed out", ReplyBody::gateway_error, std::nullopt}));
}

}  // namespace
}  // namespace velmora::gateway
