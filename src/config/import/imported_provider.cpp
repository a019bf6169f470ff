/*
 * Turns the raw texts of one imported entry into a provider record and tells whether a configured
 * provider already stands for it. build_imported_provider trims and checks the texts, and
 * provider_exists compares its result with the configured providers by id and by normalized URL.
 * Both the stored and the compared URL start from the same trimmed base.
 */
#include "config/import/imported_provider.h"

#include "common/sha256.h"
#include "common/text.h"
#include "common/url.h"
#include "config/records/provider_save_rules.h"

namespace velmora::config {
namespace {

// OpenRouter's API lives on its bare domain; a subdomain is some other service.
constexpr std::string_view kOpenRouterHost = "openrouter.ai";
constexpr std::string_view kDefaultName = "Imported provider";

// `suffix` must not be empty: every text ends with the empty suffix and removing it changes
// nothing, so the loop would not end.
std::string_view strip_trailing(std::string_view text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

std::string_view trimmed_base(std::string_view base_url) {
  return strip_trailing(trim_white_space(base_url), "/");
}

}  // namespace

std::optional<ImportedProvider> build_imported_provider(std::string_view source, std::string_view identity,
                                                        std::string_view name, std::string_view base_url,
                                                        std::string_view api_key) {
  std::string_view base = trimmed_base(base_url);
  if (base.empty()) return std::nullopt;
  // The parsed form serves only the checks and the host comparison; the stored URL is cut from the
  // caller's text and keeps its spelling.
  const Result<Url> url = parse_url(base);
  if (!url.ok() || !url->username.empty() || !url->password.empty()) return std::nullopt;

  config::Provider provider;
  if (url->host == kOpenRouterHost) {
    provider.kind = config::ProviderKind::openrouter;
    // A path of "/api/v1/" has already become "/api/v1" and ends here as "/api".
    base = strip_trailing(base, "/v1");
  } else {
    provider.kind = config::ProviderKind::openai_compatible;
  }
  provider.id = "import-" + std::string(source) + "-" + sha256_hex(identity);
  provider.name = is_blank(name) ? std::string(kDefaultName) : std::string(name);
  provider.base_url = std::string(base);
  provider.enabled = true;
  if (!config::validate_provider(provider).ok()) return std::nullopt;
  return ImportedProvider{std::move(provider), std::string(trim_white_space(api_key))};
}

std::string normalize_base_url(std::string_view base_url) {
  const std::string_view base = trimmed_base(base_url);
  const Result<Url> url = parse_url(base);
  if (!url.ok()) return std::string(base);
  // The rendering of a bare host can end in "/", so the slashes are stripped a second time.
  return std::string(strip_trailing(url->serialize(), "/"));
}

bool provider_exists(const std::vector<config::Provider>& providers, const ImportedProvider& candidate) {
  const std::string candidate_url = normalize_base_url(candidate.provider.base_url);
  for (const config::Provider& configured : providers) {
    if (configured.id == candidate.provider.id || normalize_base_url(configured.base_url) == candidate_url) {
      return true;
    }
  }
  return false;
}

}  // namespace velmora::config
