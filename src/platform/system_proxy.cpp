/*
 * Resolves each proxy setting by walking an ordered list of variable names through an injected
 * lookup, so the order of a list is its precedence. The overload without arguments supplies a
 * getenv lookup and shares the rest.
 */
#include "platform/system_proxy.h"

#include <cstdlib>
#include <initializer_list>

namespace velmora::platform {
namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(ws);
  return std::string(s.substr(first, last - first + 1));
}

std::string first_set(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (auto value = env(name)) {
      // A variable set to blanks trims to empty and falls through, so a blank https_proxy with
      // ALL_PROXY=p gives p.
      std::string trimmed = trim(*value);
      if (!trimmed.empty()) return trimmed;
    }
  }
  return {};
}

}  // namespace

SystemProxySettings read_system_proxy(const EnvLookup& env) {
  SystemProxySettings out;
  out.https_proxy = first_set(env, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  out.http_proxy = first_set(env, {"http_proxy", "all_proxy", "ALL_PROXY"});
  out.no_proxy = first_set(env, {"no_proxy", "NO_PROXY"});
  return out;
}

SystemProxySettings read_system_proxy() {
  return read_system_proxy([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated name; the names above are literals.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later setenv may change getenv's buffer.
    return std::string(v);
  });
}

}  // namespace velmora::platform
