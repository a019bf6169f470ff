/*
 * Plays the publishing side of an update over loopback TLS, serving a manifest and a payload that
 * the test can swap while the server runs. The certificate is written to ca.pem in the temporary
 * home, for a client to use as its CA.
 */
#include "support/update_publisher_support.h"

#include <fstream>

#include "common/base64.h"
#include "support/fixture_files_support.h"

namespace velmora::test_support {

std::string update_fixture(const std::string& name) {
  return read_fixture("updates/" + name);
}

UpdatePublisher::UpdatePublisher() : server_(cert, [this](std::string_view head) { return reply_to(head); }) {
  ca = home.path() / "ca.pem";
  std::ofstream(ca) << cert.cert_pem;
}

std::string UpdatePublisher::manifest_for(const std::string& version, const std::string& signature_file,
                                          const std::string& notes, const std::string& pub_date) const {
  // Values are pasted in without JSON escaping, except the signature, which is base64-encoded
  // first. The download URL ends in /velmora, the path reply_to() answers with the payload.
  return R"({"version":")" + version + R"(","notes":")" + notes + R"(","pub_date":")" + pub_date +
         R"(","platforms":{"linux-x86_64":{"url":")" + url() + R"(velmora","signature":")" +
         base64_encode(signature_file) + R"("}}})";
}

void UpdatePublisher::set_manifest(std::string manifest, int status) {
  std::lock_guard lock(mu_);
  manifest_ = std::move(manifest);
  manifest_status_ = status;
}

void UpdatePublisher::set_payload(std::string payload) {
  std::lock_guard lock(mu_);
  payload_ = std::move(payload);
}

std::string UpdatePublisher::reply_to(std::string_view head) {
  // Runs on the server thread, while the setters run on the test's.
  std::lock_guard lock(mu_);
  // The trailing space makes the whole path match: /latest.json.sig gets a 404.
  if (head.starts_with("GET /latest.json ")) return http_reply(manifest_status_, manifest_);
  if (head.starts_with("GET /velmora ")) return http_reply(200, payload_);
  return http_reply(404, "missing");
}

}  // namespace velmora::test_support
