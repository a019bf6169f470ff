#pragma once
// One provider found in another tool's database, and how it is compared with
// the configured providers. Imported texts (names, URLs) are kept as found;
// they are untrusted and whoever shows them escapes them.
// Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/records/provider_model.h"

namespace velmora::config {

struct ImportedProvider {
  config::Provider provider;
  std::string api_key;  // trimmed; empty when the entry has none
};

// The provider of one source entry, or nullopt when the entry is unusable.
// `source` is the source value ("ccswitch", "pellwick"); the id is
// "import-<source>-<sha256 hex of identity>", so a repeated import yields the
// same id. The base URL is trimmed and loses its trailing "/"s (and, on
// OpenRouter's bare domain, every trailing "/v1", with kind openrouter); an
// URL that does not parse, carries user or password, or fails
// validate_provider gives nullopt. A blank name becomes "Imported provider".
// api_type and test_model are left empty for the source reader to fill.
std::optional<ImportedProvider> build_imported_provider(std::string_view source, std::string_view identity,
                                                        std::string_view name, std::string_view base_url,
                                                        std::string_view api_key);

// The comparison form of a base URL: trimmed, trailing "/"s removed, then the
// URL parser's rendering (lower-case scheme and host, default port dropped)
// without trailing "/"s; the trimmed text when it does not parse.
std::string normalize_base_url(std::string_view base_url);

// True when a configured provider has the candidate's id, or a base URL with
// the same normalize_base_url form (both compared exactly).
bool provider_exists(const std::vector<config::Provider>& providers, const ImportedProvider& candidate);

}  // namespace velmora::config
