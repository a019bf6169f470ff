#pragma once
// Internal to this folder: a reply head written straight into the reply
// writer's buffer, byte for byte what Beast's serializer writes for it, for
// the heads whose bytes follow plainly from the reply (the rest are still
// written by Beast).

#include <cstdint>
#include <string>

#include "http/http_types.h"

namespace velmora::gateway {

// The fields the reply writer adds after the reply's own.
struct HeadEnding {
  unsigned version = 11;    // the request's HTTP version
  bool keep_alive = true;   // else "Connection: close" on HTTP/1.1
  bool empty_body = false;  // "Content-Length: 0"
  bool chunked = false;     // "Transfer-Encoding: chunked"
};

// Appends the head of a reply of `status` with `headers` in their order, then
// the ending's fields. False, with nothing appended, where Beast's own rules
// would change what is written: a version other than 1.0 and 1.1, a status
// outside 100-999, a Connection, Content-Length or Transfer-Encoding field, a
// name given twice (Beast groups repeated names), a value with blanks at
// either end (Beast trims them), or a name or value too long for Beast's
// fields (it throws).
bool append_plain_head(std::string& out, std::uint16_t status, const http::Headers& headers, HeadEnding ending);

}  // namespace velmora::gateway
