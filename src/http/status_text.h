#pragma once
// Standard reason phrases of HTTP status codes, for texts shown to the user.

#include <string>
#include <string_view>

namespace velmora::http {

// The registered reason phrase of `status` ("Not Found" for 404), or an empty
// view for a code without one. Pure.
std::string_view standard_reason_phrase(int status);

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_with_reason(int status);

}  // namespace velmora::http
