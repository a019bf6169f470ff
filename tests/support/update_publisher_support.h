#pragma once
// A publisher of signed updates for the updater's tests: the signed payload,
// its signature and the publisher's key from tests/fixtures/updates, served
// over loopback HTTPS with a certificate of its own.

#include <filesystem>
#include <string>

#include "support/temp_home_support.h"
#include "support/tls_cert_support.h"
#include "support/tls_server_support.h"

namespace velmora::test_support {

// The bytes of tests/fixtures/updates/`name` (empty when it cannot be read).
std::string update_fixture(const std::string& name);

// GET /latest.json answers `manifest` with `manifest_status`, GET /velmora
// answers `payload`, anything else 404. `ca`, in `home`, is the file that makes
// a client trust the server.
struct UpdatePublisher {
  UpdatePublisher();

  // A manifest offering `version` for linux-x86_64 at this server's /velmora,
  // with `signature_file` base64-encoded as its signature.
  std::string manifest_for(const std::string& version, const std::string& signature_file, const std::string& notes,
                           const std::string& pub_date) const;

  TempHome home;
  SelfSigned cert;
  std::string manifest;
  int manifest_status = 200;
  std::string payload = update_fixture("payload.bin");
  TlsServer server;
  std::filesystem::path ca;
};

}  // namespace velmora::test_support
