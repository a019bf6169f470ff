#include "common/url.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct SerializeCase {
  const char* label;
  const char* input;
  const char* href;
};

TEST(ParseUrl, SerializesAsTheStandardDoes) {
  const SerializeCase cases[] = {
      {"empty path becomes /", "http://example.com", "http://example.com/"},
      {"scheme and host lower-cased", "HTTPS://Example.COM/A?B#C", "https://example.com/A?B#C"},
      {"default http port elided", "HTTP://EXAMPLE.COM:80/a", "http://example.com/a"},
      {"default https port elided", "https://example.com:443/", "https://example.com/"},
      {"default port with leading zeros", "http://host:0080/", "http://host/"},
      {"other port kept", "https://example.com:8443", "https://example.com:8443/"},
      {"empty port dropped", "http://host:/", "http://host/"},
      {"largest port", "http://host:65535/", "http://host:65535/"},
      {"loopback with port", "http://127.0.0.1:3128", "http://127.0.0.1:3128/"},
      {"backslashes in special scheme", "http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"missing slashes in special scheme", "http:example.com/x", "http://example.com/x"},
      {"extra slashes in special scheme", "http:////example.com/x", "http://example.com/x"},
      {"user and password", "http://user:pw@host/", "http://user:pw@host/"},
      {"password only", "http://:pw@127.0.0.1:3128", "http://:pw@127.0.0.1:3128/"},
      {"empty userinfo dropped", "http://:@host/", "http://host/"},
      {"userinfo split at last at sign", "http://a@b@c/", "http://a%40b@c/"},
      {"at sign inside password", "http://user:pa@ss@host/", "http://user:pa%40ss@host/"},
      {"userinfo percent-encoded", "http://us er:p;w@host/", "http://us%20er:p%3Bw@host/"},
      {"percent-decoded host", "http://ex%41mple.com/", "http://example.com/"},
      {"trailing dot kept on domain", "http://example.com./", "http://example.com./"},
      {"ipv4 hex and short form", "http://0x7f.1/", "http://127.0.0.1/"},
      {"ipv4 one number", "http://2130706433/", "http://127.0.0.1/"},
      {"ipv4 octal part", "http://0177.0.0.1/", "http://127.0.0.1/"},
      {"ipv4 largest", "http://4294967295/", "http://255.255.255.255/"},
      {"ipv4 trailing dot", "http://1.2.3.4./", "http://1.2.3.4/"},
      {"ipv4 bare hex prefix", "http://0x/", "http://0.0.0.0/"},
      {"ipv6 loopback compressed", "http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"ipv6 with port", "http://[::1]:9527/v1", "http://[::1]:9527/v1"},
      {"ipv6 first longest zero run", "http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"ipv6 longer later run wins", "http://[1:0:2:0:0:0:3:4]/", "http://[1:0:2::3:4]/"},
      {"ipv6 single zero not compressed", "http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/"},
      {"ipv6 trailing zeros", "http://[1::]/", "http://[1::]/"},
      {"ipv6 all zeros", "http://[::]/", "http://[::]/"},
      {"ipv6 embedded ipv4", "http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"ipv6 embedded ipv4 after compression", "http://[::127.0.0.1]/", "http://[::7f00:1]/"},
      {"dot segments removed", "http://example.com/a/./b/../c", "http://example.com/a/c"},
      {"encoded dot segments", "http://example.com/a/%2e%2E/c", "http://example.com/c"},
      {"dot-dot above root", "http://example.com/..", "http://example.com/"},
      {"trailing dot segment keeps slash", "http://example.com/a/.", "http://example.com/a/"},
      {"spaces encoded per component", "http://example.com/a b?c d#e f", "http://example.com/a%20b?c%20d#e%20f"},
      {"special query encodes quote", "http://example.com/?'", "http://example.com/?%27"},
      {"non-special query keeps quote", "foo://x/?'", "foo://x/?'"},
      {"non-ascii path bytes encoded", "http://example.com/\xC3\xA9", "http://example.com/%C3%A9"},
      {"control byte in path encoded",
       "http://example.com/a\x01"
       "b",
       "http://example.com/a%01b"},
      {"outer spaces and controls trimmed", " \x01http://example.com/x\x7f \x02", "http://example.com/x%7F"},
      {"tabs and newlines dropped", "ht\ttp://ex\nample.com/\r", "http://example.com/"},
      {"host-like scheme", "localhost:8080", "localhost:8080"},
      {"opaque path keeps case", "mailto:User@Example.com", "mailto:User@Example.com"},
      {"non-special host kept as written", "foo://Host:1/", "foo://Host:1/"},
      {"socks proxy url", "socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"non-special empty host", "foo://", "foo://"},
      {"non-special backslash is data", "foo://h/a\\b", "foo://h/a\\b"},
      {"path that could read as host", "web+demo:/.//p", "web+demo:/.//p"},
      {"file drive letter", "file:///C:/x", "file:///C:/x"},
      {"file drive letter as host", "file://C|/x", "file:///C:/x"},
      {"file localhost dropped", "file://LOCALHOST/etc", "file:///etc"},
      {"file without slashes", "file:foo", "file:///foo"},
      {"file drive letter survives dot-dot", "file:///C:/..", "file:///C:/"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << c.label << ": " << url.error().message;
    EXPECT_EQ(url->serialize(), c.href) << c.label;
    // The serialization parses back to itself.
    auto again = parse_url(url->serialize());
    ASSERT_TRUE(again.ok()) << c.label;
    EXPECT_EQ(again->serialize(), c.href) << c.label << " (reparsed)";
  }
}

struct FailureCase {
  const char* label;
  const char* input;
  const char* message;
};

TEST(ParseUrl, RefusesWithTheFailureClass) {
  const FailureCase cases[] = {
      {"empty text", "", "relative URL without a base"},
      {"only spaces", "   ", "relative URL without a base"},
      {"host and port without scheme", "127.0.0.1:3128", "relative URL without a base"},
      {"absolute path", "/v1/chat", "relative URL without a base"},
      {"scheme-relative", "//example.com/", "relative URL without a base"},
      {"scheme starting with digit", "1http://x", "relative URL without a base"},
      {"no colon at all", "example.com", "relative URL without a base"},
      {"scheme only", "http:", "empty host"},
      {"slashes only", "http://", "empty host"},
      {"user without host", "http://user@/", "empty host"},
      {"port without host", "http://:80/", "empty host"},
      {"port above range", "http://host:65536/", "invalid port number"},
      {"huge port", "http://host:99999999999999999999/", "invalid port number"},
      {"port with letters", "http://host:8a/", "invalid port number"},
      {"ipv4 last part too big", "http://192.168.0.257/", "invalid IPv4 address"},
      {"ipv4 five parts", "http://1.2.3.4.5/", "invalid IPv4 address"},
      {"ipv4 above 32 bits", "http://4294967296/", "invalid IPv4 address"},
      {"ipv4 empty part", "http://1..2/", "invalid IPv4 address"},
      {"ipv4 bad octal", "http://foo.09/", "invalid IPv4 address"},
      {"ipv4 middle part too big", "http://1.256.3.4/", "invalid IPv4 address"},
      {"ipv6 unclosed", "http://[::1/", "invalid IPv6 address"},
      {"ipv6 nine pieces", "http://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
      {"ipv6 two compressions", "http://[::1::2]/", "invalid IPv6 address"},
      {"ipv6 too few pieces", "http://[1:2:3]/", "invalid IPv6 address"},
      {"ipv6 bad embedded ipv4", "http://[::1.2.3]/", "invalid IPv6 address"},
      {"ipv6 leading zero in ipv4", "http://[::01.2.3.4]/", "invalid IPv6 address"},
      {"ipv6 trailing colon", "http://[1:2:3:4:5:6:7:]/", "invalid IPv6 address"},
      {"space in host", "http://exa mple.com/", "invalid domain character"},
      {"percent in host", "http://ex%zzample.com/", "invalid domain character"},
      {"encoded slash in host", "http://a%2Fb/", "invalid domain character"},
      {"caret in host", "http://a^b/", "invalid domain character"},
      {"forbidden char in opaque host", "foo://a<b/", "invalid domain character"},
      {"non-ascii host", "http://m\xC3\xBCnchen.de/", "invalid international domain name"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_FALSE(url.ok()) << c.label << " parsed as " << url->serialize();
    EXPECT_EQ(url.error().message, c.message) << c.label;
    EXPECT_EQ(url.error().kind, ErrorKind::invalid_argument) << c.label;
  }
}

TEST(ParseUrl, ExposesComponents) {
  auto url = parse_url("HTTP://Us%65r:p%40ss@[::1]:8080/a/b?q=1#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme, "http");
  EXPECT_TRUE(url->is_special());
  EXPECT_EQ(url->username, "Us%65r");
  EXPECT_EQ(url->password, "p%40ss");
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->host_kind, UrlHostKind::ipv6);
  EXPECT_EQ(url->port, 8080);
  EXPECT_EQ(url->port_or_default(), 8080);
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");
}

TEST(ParseUrl, ClassifiesHostsAndPorts) {
  struct Case {
    const char* label;
    const char* input;
    std::optional<std::string> host;
    UrlHostKind kind;
    std::optional<uint16_t> port;
    std::optional<uint16_t> effective_port;
  };
  const Case cases[] = {
      {"domain", "https://API.example.com/v1", "api.example.com", UrlHostKind::domain, std::nullopt, 443},
      {"ipv4", "http://127.0.0.1:9527", "127.0.0.1", UrlHostKind::ipv4, 9527, 9527},
      {"ipv4 default port", "http://127.0.0.1:80", "127.0.0.1", UrlHostKind::ipv4, std::nullopt, 80},
      {"ipv6", "http://[::1]", "[::1]", UrlHostKind::ipv6, std::nullopt, 80},
      {"non-special keeps numbers as text", "socks5://127.1:1080", "127.1", UrlHostKind::opaque, 1080, 1080},
      {"host-like scheme has no host", "localhost:8080", std::nullopt, UrlHostKind::empty, std::nullopt, std::nullopt},
      {"file has empty host", "file:///tmp/x", "", UrlHostKind::empty, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url.ok()) << c.label;
    EXPECT_EQ(url->host, c.host) << c.label;
    if (c.host) {
      EXPECT_EQ(url->host_kind, c.kind) << c.label;
    }
    EXPECT_EQ(url->port, c.port) << c.label;
    EXPECT_EQ(url->port_or_default(), c.effective_port) << c.label;
  }
  auto opaque = parse_url("localhost:8080");
  ASSERT_TRUE(opaque.ok());
  EXPECT_EQ(opaque->scheme, "localhost");
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_EQ(opaque->pathname(), "8080");
}

TEST(DefaultPortForScheme, KnowsTheSpecialSchemes) {
  EXPECT_EQ(default_port_for_scheme("http"), 80);
  EXPECT_EQ(default_port_for_scheme("https"), 443);
  EXPECT_EQ(default_port_for_scheme("ws"), 80);
  EXPECT_EQ(default_port_for_scheme("wss"), 443);
  EXPECT_EQ(default_port_for_scheme("ftp"), 21);
  EXPECT_EQ(default_port_for_scheme("file"), std::nullopt);
  EXPECT_EQ(default_port_for_scheme("socks5"), std::nullopt);
}

}  // namespace
}  // namespace velmora
