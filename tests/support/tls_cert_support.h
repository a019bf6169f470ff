#pragma once
// A self-signed certificate made fresh per test run, for the loopback TLS
// servers of the client tests.

#include <string>

namespace velmora::test_support {

struct SelfSigned {
  // `names`: the subject alternative names, in OpenSSL's form
  // ("IP:127.0.0.1,DNS:localhost"). The certificate is its own CA.
  explicit SelfSigned(const char* names = "IP:127.0.0.1,DNS:localhost");

  std::string cert_pem;
  std::string key_pem;
};

}  // namespace velmora::test_support
