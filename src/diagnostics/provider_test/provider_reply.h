#pragma once
// Judging the complete reply of a provider test: did the provider answer with
// usable model output, and if not, the text that tells the user why.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace velmora::diagnostics {

// Longest failure detail shown, in Unicode scalar values.
inline constexpr std::size_t kMaxFailureDetailChars = 4000;

// ok when `body` (the whole reply of status `status`) is JSON without an error
// marker, the status is 2xx and it holds model output in the Chat Completions,
// Messages or Responses shape (non-blank text, reasoning, or a truncation at
// the token limit with output tokens counted). Otherwise an error whose message
// is the head ("Provider returned HTTP 404 Not Found" outside 2xx, else
// "Provider returned an API error or invalid model response"), a line break and
// the detail: the reply's `error` member, or the whole reply, as pretty JSON, or
// the body as text when it is not JSON (invalid UTF-8 replaced); every
// occurrence of the trimmed `key` is replaced by "[REDACTED]" in the raw body
// first, in any JSON-escaped form (short escapes such as an escaped "/", hex
// escapes of any of its characters, surrogate pairs), before the body is judged
// JSON or text, and again raw and escaped in what is shown; cut to 4000
// characters; "Empty response body" when blank. Pure; thread-safe.
Status check_provider_reply(int status, std::string_view body, const std::optional<std::string>& key);

// "Provider returned HTTP " followed by the status and its reason phrase
// ("404 Not Found", "599 <unknown status code>").
std::string http_failure_head(int status);

// The detail part of a failure text for `body` as described above (exposed for
// tests and for callers that show a reply the same way).
std::string provider_failure_detail(std::string_view body, const std::optional<std::string>& key);

}  // namespace velmora::diagnostics
