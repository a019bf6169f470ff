#pragma once
// Checks applied to a request before any of it reaches curl, so that a value
// from outside can never split a header line or smuggle a second request.

#include <string_view>

#include "common/result.h"
#include "http/http_types.h"

namespace velmora::http {

// An RFC 9110 token: one or more of the tchar bytes (letters, digits and
// !#$%&'*+-.^_`|~). Used for header names and methods.
bool is_http_token(std::string_view s);

// A header value without control bytes: every byte is a tab, lies in 0x20..0x7E,
// or is 0x80 or above (UTF-8 / obs-text). CR, LF, NUL and DEL are refused.
bool is_clean_header_value(std::string_view s);

// The scheme of an absolute URL when it is http or https (any letter case), in
// lower case; empty otherwise.
std::string_view http_scheme_of(std::string_view url);

// Success, or an error (kind invalid_argument) naming what is wrong: the method,
// the URL (not http/https, or holding spaces or control bytes) or a header (its
// name is shown, never its value, which may be a credential).
Status check_request(const Request& request);

}  // namespace velmora::http
