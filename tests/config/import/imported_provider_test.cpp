/*
 * Builds import candidates from raw provider entries and checks which base URLs are accepted, how
 * they are stored, and when a candidate counts as already present. Most cases go through the build
 * helper, which fixes source and entry id and varies the rest. Two URL forms are kept apart: the
 * stored one keeps the host's letter case as given, while normalize_base_url gives the lowered
 * form that lets provider_exists see two spellings as one address. That check also matches on the
 * derived id, so both halves of a candidate matter to it.
 */
#include "config/import/imported_provider.h"

#include <string>

#include <gtest/gtest.h>

#include "common/sha256.h"

namespace velmora::config {
namespace {

using config::ProviderKind;

// Source and entry id are fixed here, so candidates from this helper share one id whatever URL,
// name or key they get.
std::optional<ImportedProvider> build(std::string_view base_url, std::string_view name = "Name",
                                      std::string_view key = "") {
  return build_imported_provider("ccswitch", "claude:1", name, base_url, key);
}

struct BaseUrlCase {
  const char* label;
  const char* given;
  const char* stored;  // nullptr: no candidate
  // Not compared when stored is null, so the value in a refused row has no effect.
  ProviderKind kind;
};

TEST(BuildImportedProvider, BaseUrlRules) {
  // For ".../api/v1/v1" both trailing v1 segments go, leaving ".../api". The host is compared in
  // lower case but the stored text is cut from the input, so "OpenRouter.AI" keeps its capitals. A
  // subdomain is a different host and keeps its v1.
  const BaseUrlCase rows[] = {
      {"trimmed_and_trailing_slashes_removed", "  https://api.example.com/v1//  ", "https://api.example.com/v1",
       ProviderKind::openai_compatible},
      {"openrouter_loses_v1", "https://openrouter.ai/api/v1/", "https://openrouter.ai/api", ProviderKind::openrouter},
      {"openrouter_loses_every_v1", "https://openrouter.ai/api/v1/v1", "https://openrouter.ai/api",
       ProviderKind::openrouter},
      {"openrouter_host_is_lowered_by_the_parser", "https://OpenRouter.AI/api/v1", "https://OpenRouter.AI/api",
       ProviderKind::openrouter},
      {"openrouter_subdomain_keeps_v1", "https://eu.openrouter.ai/api/v1", "https://eu.openrouter.ai/api/v1",
       ProviderKind::openai_compatible},
      {"other_host_keeps_v1", "https://example.com/api/v1/", "https://example.com/api/v1",
       ProviderKind::openai_compatible},
      {"loopback_http_accepted", "http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1",
       ProviderKind::openai_compatible},
      {"localhost_http_accepted", "http://localhost:8080", "http://localhost:8080", ProviderKind::openai_compatible},
      {"plain_http_elsewhere_refused", "http://example.com/v1", nullptr, ProviderKind::openai_compatible},
      {"capital_scheme_refused", "HTTPS://example.com", nullptr, ProviderKind::openai_compatible},
      {"user_refused", "https://me@example.com", nullptr, ProviderKind::openai_compatible},
      {"password_refused", "https://:pw@example.com", nullptr, ProviderKind::openai_compatible},
      {"blank_refused", "  / ", nullptr, ProviderKind::openai_compatible},
      {"not_a_url_refused", "api.example.com", nullptr, ProviderKind::openai_compatible},
      {"bad_port_refused", "https://example.com:99999", nullptr, ProviderKind::openai_compatible},
  };
  for (const auto& row : rows) {
    const auto candidate = build(row.given);
    if (row.stored == nullptr) {
      EXPECT_FALSE(candidate.has_value()) << row.label;
      // A refused row has no provider to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(candidate.has_value()) << row.label;
    EXPECT_EQ(candidate->provider.base_url, row.stored) << row.label;
    EXPECT_EQ(candidate->provider.kind, row.kind) << row.label;
  }
}

TEST(BuildImportedProvider, IdNameKeyAndFixedFields) {
  const auto candidate =
      build_imported_provider("pellwick", "models:abc", " My <b>name</b> ", "https://api.example.com", " \tsk-123 \n");
  ASSERT_TRUE(candidate.has_value());
  const config::Provider& p = candidate->provider;
  // Only the entry id is hashed; the source name stays readable in front of it.
  EXPECT_EQ(p.id, "import-pellwick-" + sha256_hex("models:abc"));
  EXPECT_EQ(p.name, " My <b>name</b> ");  // stored as found
  EXPECT_EQ(candidate->api_key, "sk-123");
  EXPECT_TRUE(p.enabled);
  // The key travels beside the provider in api_key, and the provider itself does not claim to have
  // one.
  EXPECT_FALSE(p.has_api_key);
  EXPECT_EQ(p.preset, "");
  EXPECT_EQ(p.api_type, "");
  EXPECT_EQ(p.test_model, "");
  // A name of nothing but whitespace counts as missing, although spaces around real text are kept.
  EXPECT_EQ(build("https://a.example", " \t ")->provider.name, "Imported provider");
  EXPECT_EQ(build("https://a.example", "")->provider.name, "Imported provider");
}

TEST(NormalizeBaseUrl, ComparisonForms) {
  // The port is dropped when it is the scheme's default, 443 or 80. Path case survives, so "/V1"
  // and "/v1" differ. Text that is no URL is still trimmed of spaces and end slashes.
  const std::pair<const char*, const char*> rows[] = {
      {"https://API.Example.com:443/v1/", "https://api.example.com/v1"},
      {" https://api.example.com ", "https://api.example.com"},
      {"http://localhost:80", "http://localhost"},
      {"HTTPS://api.example.com/V1", "https://api.example.com/V1"},
      {"  not a url// ", "not a url"},
  };
  for (const auto& [given, normal] : rows) EXPECT_EQ(normalize_base_url(given), normal) << given;
}

TEST(ProviderExists, ByIdOrNormalizedUrl) {
  const auto candidate = build("https://api.example.com/v1");
  ASSERT_TRUE(candidate.has_value());
  config::Provider same_id;
  same_id.id = candidate->provider.id;
  // A different address, so a match can come only from the id.
  same_id.base_url = "https://elsewhere.example";
  config::Provider same_url;
  same_url.id = "mine";
  same_url.base_url = "https://API.EXAMPLE.COM:443/v1/";
  config::Provider other;
  other.id = "other";
  other.base_url = "https://api.example.com/v2";
  config::Provider other_case_id;
  // substr(7) cuts off "import-", giving an id that differs only in case; it must not match.
  other_case_id.id = "IMPORT-" + candidate->provider.id.substr(7);
  other_case_id.base_url = "https://x.example";

  // The non-matching provider comes first, so the search has to go past it.
  EXPECT_TRUE(provider_exists({other, same_id}, *candidate));
  EXPECT_TRUE(provider_exists({same_url}, *candidate));
  EXPECT_FALSE(provider_exists({other, other_case_id}, *candidate));
  EXPECT_FALSE(provider_exists({}, *candidate));
}

}  // namespace
}  // namespace velmora::config
