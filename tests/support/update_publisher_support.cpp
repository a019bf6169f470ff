#include "support/update_publisher_support.h"

#include <cstdlib>
#include <fstream>

#include "common/base64.h"

namespace velmora::test_support {

std::string update_fixture(const std::string& name) {
  namespace fs = std::filesystem;
  const char* root = std::getenv("VELMORA_FIXTURES");
  const fs::path dir = root && *root ? fs::path(root) : fs::path(__FILE__).parent_path().parent_path() / "fixtures";
  return read_bytes(dir / "updates" / name);
}

UpdatePublisher::UpdatePublisher()
    : server(cert, [this](std::string_view head) {
        if (head.starts_with("GET /latest.json ")) return http_reply(manifest_status, manifest);
        if (head.starts_with("GET /velmora ")) return http_reply(200, payload);
        return http_reply(404, "missing");
      }) {
  ca = home.path() / "ca.pem";
  std::ofstream(ca) << cert.cert_pem;
}

std::string UpdatePublisher::manifest_for(const std::string& version, const std::string& signature_file,
                                          const std::string& notes, const std::string& pub_date) const {
  return R"({"version":")" + version + R"(","notes":")" + notes + R"(","pub_date":")" + pub_date +
         R"(","platforms":{"linux-x86_64":{"url":")" + server.url() + R"(velmora","signature":")" +
         base64_encode(signature_file) + R"("}}})";
}

}  // namespace velmora::test_support
