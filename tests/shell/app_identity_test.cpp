// What the application identifier decides: a development build keeps its own
// database and gateway port, so it can run beside the installed one.

#include <gtest/gtest.h>

#include <string>

#include "shell/app.h"

namespace velmora::shell {
namespace {

TEST(AppIdentity, OnlyAnExactDevSuffixSelectsTheDevelopmentFileAndPort) {
  struct Case {
    std::string identifier;
    bool development;
  };
  const Case cases[] = {
      {"app.velmora.desktop.dev", true},
      {".dev", true},
      {"app.velmora.desktop", false},
      {"app.velmora.desktop.DEV", false},
      {"app.velmora.desktop.Dev", false},
      {"app.velmora.desktop.dev ", false},
      {"app.velmora.desktopdev", false},
      {"dev", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_development_identifier(c.identifier), c.development) << '"' << c.identifier << '"';
    EXPECT_EQ(database_file_name(c.identifier), c.development ? "velmora-dev.db" : "velmora.db") << c.identifier;
    EXPECT_EQ(gateway_port_for(c.identifier), c.development ? 9526 : 9527) << c.identifier;
  }
  // The shipped identifier is not a development one.
  EXPECT_FALSE(is_development_identifier(kAppIdentifier));
  EXPECT_EQ(ui_port_file_name(9527), "ui-9527.port");
  EXPECT_EQ(ui_port_file_name(9526), "ui-9526.port");
}

}  // namespace
}  // namespace velmora::shell
