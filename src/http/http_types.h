#pragma once
// Plain values of the outbound HTTP client: options, requests and response heads.
// No Asio or curl here, so code that only builds requests or reads heads can
// include this alone.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_proxy.h"

namespace velmora::http {

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// Header lines in wire order; a name may occur more than once.
using Headers = std::vector<Header>;

// Header names compare without regard to ASCII letter case.
bool header_name_equals(std::string_view a, std::string_view b);

// First value of `name`, or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

enum class ProxyMode {
  system,  // the environment's proxy settings (platform/system_proxy.h)
  direct,  // no proxy at all, whatever the environment says
  custom,  // every request through `proxy_url`, except the loopback bypass list
};

// Hosts that never go through a custom proxy.
inline constexpr std::string_view kCustomProxyBypass = "localhost,127.0.0.1,::1";

struct ClientOptions {
  // Time allowed to establish one connection (TCP, plus TLS and proxy tunnel).
  std::chrono::milliseconds connect_timeout{10'000};
  ProxyMode proxy_mode = ProxyMode::system;
  // The proxy for ProxyMode::custom (http:// or https:// URL); unused otherwise.
  std::string proxy_url;
  // The environment view for ProxyMode::system; nullopt reads the process
  // environment when the client is built.
  std::optional<platform::SystemProxySettings> system_proxy;
  // PEM file of trusted roots replacing the system roots (tests); empty = system roots.
  std::string ca_file;
  // Body bytes queued for one transfer before reading from its connection pauses;
  // reading resumes once the consumer has drained the queue to half of this.
  std::size_t body_high_water_bytes = 256 * 1024;
};

struct Request {
  std::string method = "GET";  // an HTTP token: GET, POST, PUT, DELETE, ...
  std::string url;             // http:// or https:// only
  // Sent in this order after the client's own lines; a name given twice is sent twice.
  Headers headers;
  std::string body;  // sent with a Content-Length when not empty, or always for POST/PUT/PATCH
  // Limit on the whole exchange, connecting to the end of the body; nullopt = none,
  // zero or less = already passed.
  std::optional<std::chrono::milliseconds> total_timeout;
};

struct ResponseHead {
  int status = 0;
  std::string reason;  // the reason phrase as sent (HTTP/1.x), may be empty
  Headers headers;     // in wire order, duplicates kept, names as sent

  const std::string* find(std::string_view name) const { return find_header(headers, name); }
};

// What one transfer's body queue has held (for bounds checks and diagnostics).
struct TransferStats {
  std::size_t queued_bytes = 0;       // body bytes received and not yet taken
  std::size_t peak_queued_bytes = 0;  // most that were ever queued at once
  std::uint64_t pauses = 0;           // times reading paused for the consumer
};

}  // namespace velmora::http
