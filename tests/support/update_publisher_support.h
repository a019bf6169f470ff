#pragma once
// A publisher of signed updates for the updater's tests: the signed payload,
// its signature and the publisher's key from tests/fixtures/updates, served
// over loopback HTTPS with a certificate of its own.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "support/temp_home_support.h"
#include "support/tls_cert_support.h"
#include "support/tls_server_support.h"

namespace velmora::test_support {

// The bytes of tests/fixtures/updates/`name`; one that cannot be read fails
// the test, saying which and why.
std::string update_fixture(const std::string& name);

// GET /latest.json answers the manifest with its status, GET /velmora answers
// the payload, anything else 404. `ca`, in `home`, is the file that makes a
// client trust the server.
class UpdatePublisher {
 public:
  UpdatePublisher();

  // A manifest offering `version` for linux-x86_64 at this server's /velmora,
  // with `signature_file` base64-encoded as its signature.
  std::string manifest_for(const std::string& version, const std::string& signature_file, const std::string& notes,
                           const std::string& pub_date) const;

  // What later requests get; the server answers on a thread of its own.
  void set_manifest(std::string manifest, int status = 200);
  void set_payload(std::string payload);

  std::string url() const { return server_.url(); }

  TempHome home;
  SelfSigned cert;
  std::filesystem::path ca;

 private:
  std::string reply_to(std::string_view head);

  std::mutex mu_;
  std::string manifest_;                                 // guarded by mu_
  int manifest_status_ = 200;                            // guarded by mu_
  std::string payload_ = update_fixture("payload.bin");  // guarded by mu_
  // Last: stopped before what it serves goes.
  TlsServer server_;
};

}  // namespace velmora::test_support
