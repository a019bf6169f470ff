#pragma once
// Random identifiers: version 4 UUIDs in their 36-character hyphenated
// lower-case text form (request ids, install ids, ids of added models).

#include <string>
#include <string_view>

namespace velmora {

// A new version 4 UUID, e.g. "3f2b8c1e-9d4a-4e7b-8f01-2a3b4c5d6e7f", drawn from
// the kernel's random source (getrandom, taken in blocks per thread). The kernel source does not fail once
// the system has booted; if it ever does, the process aborts rather than hand
// out a predictable id. Thread-safe.
std::string new_uuid_v4();

// True when `text` has the form new_uuid_v4 produces: 8-4-4-4-12 lower-case hex
// digits, version digit 4 and an RFC 4122 variant digit (8, 9, a or b).
bool is_uuid_v4(std::string_view text);

}  // namespace velmora
