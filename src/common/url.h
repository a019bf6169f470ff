#pragma once
// A small URL parser following the WHATWG URL Standard's basic parser for
// absolute URLs (no base URL, no state override).
//
// What it covers: scheme detection (so "localhost:8080" is a URL with scheme
// "localhost" and an opaque path, while "127.0.0.1:3128" and "" are relative
// URLs and fail), userinfo split at the last "@", "\" read as "/" in special
// schemes, host parsing (lower-cased domains, IPv4 in every number form the
// standard accepts, IPv6 with compression, opaque hosts of other schemes),
// ports with default ports elided, dot-segment removal, percent-encoding of
// each component and serialization.
//
// Deliberate gap: domain names are handled in ASCII only. A special-scheme host
// that is not ASCII after percent-decoding fails with "invalid international
// domain name" instead of being converted to punycode, and labels already in
// punycode ("xn--") are taken as written.
//
// Input is treated as bytes; every byte at or above 0x80 is percent-encoded
// where the standard encodes non-ASCII code points. Thread-safe: no state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora {

enum class UrlHostKind {
  domain,  // lower-cased ASCII domain of a special scheme
  ipv4,    // dotted decimal, e.g. "127.0.0.1"
  ipv6,    // bracketed and compressed, e.g. "[::1]"
  opaque,  // percent-encoded host of a non-special scheme
  empty,   // "" (file URLs, "foo://")
};

struct Url {
  std::string scheme;                          // lower case, without ":"
  std::string username;                        // percent-encoded; empty when absent
  std::string password;                        // percent-encoded; empty when absent
  std::optional<std::string> host;             // serialized host; none when the URL has no host
  UrlHostKind host_kind = UrlHostKind::empty;  // meaningful only when `host` is set
  std::optional<uint16_t> port;                // none when absent or equal to the scheme's default
  bool has_opaque_path = false;                // "mailto:x", "localhost:8080"
  std::string opaque_path;                     // when has_opaque_path
  std::vector<std::string> path;               // segments otherwise, percent-encoded
  std::optional<std::string> query;            // without "?"
  std::optional<std::string> fragment;         // without "#"

  // True for ftp, file, http, https, ws and wss.
  bool is_special() const;
  // `port`, else the scheme's default port, else none.
  std::optional<uint16_t> port_or_default() const;
  // The path as serialized: the opaque path, or "/" joined segments.
  std::string pathname() const;
  // The full serialization ("href").
  std::string serialize() const;
};

// Default port of a special scheme (ftp 21, http 80, https 443, ws 80, wss 443);
// none for file and every other scheme. `scheme` must be lower case.
std::optional<uint16_t> default_port_for_scheme(std::string_view scheme);

// Parses `input` as an absolute URL. Leading and trailing C0 controls and spaces
// are removed and tabs and newlines are dropped, as the standard does.
// Errors (kind invalid_argument), one text per failure class:
//   "relative URL without a base", "empty host", "invalid port number",
//   "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
//   "invalid international domain name".
Result<Url> parse_url(std::string_view input);

// Every "%XX" (two hex digits, either case) replaced by its byte; any other
// byte, a "%" not followed by two hex digits included, is kept as it is. The
// result may be any bytes: check it before using it as text.
std::string percent_decode(std::string_view in);

}  // namespace velmora
