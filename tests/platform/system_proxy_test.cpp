/*
 * Checks how read_system_proxy turns environment variables into proxy settings. The variables come
 * through a lookup callback backed by each case's map, so the environment of the test run has no
 * influence. All three resulting fields are compared in every case, which also catches a variable
 * that leaks into the wrong field.
 */
#include "platform/system_proxy.h"

#include <map>

namespace velmora::platform {
namespace {

struct Case {
  const char* label;
  std::map<std::string, std::string> env;
  SystemProxySettings want;
};

TEST(SystemProxy, ReadsTheProxyVariables) {
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"http_proxy serves http only", {{"http_proxy", "http://p:3128"}}, {"http://p:3128", "", ""}},
      {"https_proxy serves https only", {{"https_proxy", "http://s:1"}}, {"", "http://s:1", ""}},
      {"HTTPS_PROXY in capitals counts", {{"HTTPS_PROXY", "http://S:1"}}, {"", "http://S:1", ""}},
      {"lower-case https_proxy wins over capitals",
       {{"https_proxy", "http://low"}, {"HTTPS_PROXY", "http://up"}},
       {"", "http://low", ""}},
      {"HTTP_PROXY in capitals is ignored", {{"HTTP_PROXY", "http://evil"}}, {}},
      {"all_proxy fills both", {{"all_proxy", "http://a"}}, {"http://a", "http://a", ""}},
      {"ALL_PROXY fills both", {{"ALL_PROXY", "http://A"}}, {"http://A", "http://A", ""}},
      {"scheme-specific beats all_proxy",
       {{"all_proxy", "http://a"}, {"http_proxy", "http://h"}},
       {"http://h", "http://a", ""}},
      {"empty value counts as unset", {{"http_proxy", ""}, {"all_proxy", "http://a"}}, {"http://a", "http://a", ""}},
      {"blank value counts as unset", {{"https_proxy", "  \t"}}, {}},
      {"values are trimmed", {{"http_proxy", " http://p:1 \n"}}, {"http://p:1", "", ""}},
      {"no_proxy is kept", {{"no_proxy", "localhost,.corp"}}, {"", "", "localhost,.corp"}},
      {"NO_PROXY in capitals", {{"NO_PROXY", "*"}}, {"", "", "*"}},
      {"no_proxy wins over NO_PROXY", {{"no_proxy", "a"}, {"NO_PROXY", "b"}}, {"", "", "a"}},
  };
  for (const Case& c : cases) {
    SystemProxySettings got = read_system_proxy([&](std::string_view name) {
      // A missing name gives nullopt and a present but empty one gives "", so the empty value case
      // really reaches the reader as an empty string.
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(got.http_proxy, c.want.http_proxy) << c.label;
    EXPECT_EQ(got.https_proxy, c.want.https_proxy) << c.label;
    EXPECT_EQ(got.no_proxy, c.want.no_proxy) << c.label;
  }
}

}  // namespace
}  // namespace velmora::platform
