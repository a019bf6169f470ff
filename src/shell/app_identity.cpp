// What the application identifier decides (database file, gateway port) and
// the name of the bridge's port file; apart from the start-up in app.cpp, so
// they link without the whole program.

#include "config/records/app_config.h"
#include "shell/app.h"

namespace velmora::shell {

bool is_development_identifier(std::string_view identifier) {
  return identifier.size() >= 4 && identifier.substr(identifier.size() - 4) == ".dev";
}

std::string database_file_name(std::string_view identifier) {
  return is_development_identifier(identifier) ? "velmora-dev.db" : "velmora.db";
}

std::uint16_t gateway_port_for(std::string_view identifier) {
  return is_development_identifier(identifier) ? kDevelopmentPort : config::kDefaultPort;
}

std::string ui_port_file_name(std::uint16_t gateway_port) {
  return "ui-" + std::to_string(gateway_port) + ".port";
}

}  // namespace velmora::shell
