#pragma once
// Classes of HTTP status codes, shared by the gateway, its records and the
// outbound client's callers.

namespace velmora::http {

// A 2xx status: the exchange succeeded.
constexpr bool is_success_status(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace velmora::http
