// Who may use the bridge: the process's token, the exact loopback host, a
// same-origin or absent Origin, and JSON for a POST.

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "shell/bridge_server.h"

namespace velmora::shell {
namespace {

bool is_json_type(const std::string* value) {
  if (value == nullptr) return false;
  std::string_view type(*value);
  // Cuts parameters off: "application/json ; charset=utf-8" becomes "application/json " and then
  // loses the space. Without a ';' the whole value stays.
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type.size() == 16 && http::header_name_equals(type, "application/json");
}

}  // namespace

std::string new_bridge_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may fill less than asked or be interrupted by a signal, so the loop asks again for
    // the rest.
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // a predictable token would open the commands to any page
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: 0x3f becomes "3f", so 32 bytes give 64 characters.
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool token_matches(std::string_view expected, std::string_view given) {
  // An empty expected token matches nothing. CRYPTO_memcmp needs equal lengths, and its time does
  // not depend on where the bytes differ.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::optional<std::uint16_t> bridge_refusal(const http::Headers& headers, std::string_view method, std::uint16_t port,
                                            std::string_view token, bool needs_token) {
  const std::string suffix = ":" + std::to_string(port);
  std::size_t hosts = 0;
  const std::string* host = nullptr;
  for (const http::Header& h : headers) {
    if (http::header_name_equals(h.name, "host")) {
      ++hosts;
      host = &h.value;
    }
  }
  if (hosts != 1 || (*host != "127.0.0.1" + suffix && *host != "localhost" + suffix)) return 403;
  if (const std::string* origin = http::find_header(headers, "origin"); origin != nullptr) {
    // Compared with the Host of this same request, so an Origin of localhost does not match a Host
    // of 127.0.0.1.
    if (*origin != "http://" + *host) return 403;
  }
  if (method == "OPTIONS") return 405;
  if (needs_token) {
    const std::string* given = http::find_header(headers, kTokenHeader);
    if (given == nullptr || !token_matches(token, *given)) return 403;
  }
  if (method == "POST" && !is_json_type(http::find_header(headers, "content-type"))) return 403;
  return std::nullopt;
}

}  // namespace velmora::shell
