/*
 * Decides whether a release manifest offers something newer than the running version. The manifest
 * is parsed, its version is ordered against the current one, and only a newer one has its platform
 * entry read into an offer. Both versions go through the same parser, so a malformed version on
 * either side becomes a manifest error rather than a guess.
 */
#include "shell/update_manifest.h"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "common/url.h"

namespace velmora::shell {

namespace {

struct Version {
  std::array<unsigned long long, 3> numbers{};
  std::string pre_release;  // empty: a release
};

// Cuts the text from the outside in, then reads the dotted numbers: "v0.1.8-rc.1+b5" loses "v" and
// "+b5", keeps "rc.1" as the pre-release and gives {0, 1, 8}.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  // Build text goes before the dash is looked for, so "1.0.0+a-b" is a release, not a pre-release
  // "b".
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version v;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(text.substr(dash + 1));
    if (v.pre_release.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  size_t part = 0;
  while (true) {
    if (part == 3 || text.empty()) return std::nullopt;
    size_t dot = text.find('.');
    std::string_view digits = text.substr(0, dot);
    // Eighteen digits always fit in 64 bits.
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v.numbers[part]);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    ++part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

// The pointer refers into `object`, which must outlive it; a missing member and one of another
// type both give null.
const std::string* text_member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  std::optional<Version> x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  if (x->numbers != y->numbers) return x->numbers < y->numbers ? -1 : 1;
  if (x->pre_release == y->pre_release) return 0;
  if (x->pre_release.empty()) return 1;
  if (y->pre_release.empty()) return -1;
  return x->pre_release < y->pre_release ? -1 : 1;
}

Result<std::optional<UpdateOffer>> read_update_manifest(std::string_view manifest_json, std::string_view current) {
  auto invalid = [] { return make_error("Invalid update manifest"); };
  nlohmann::json manifest = nlohmann::json::parse(manifest_json, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object()) return invalid();
  const std::string* version = text_member(manifest, "version");
  if (!version) return invalid();
  std::optional<int> order = compare_versions(*version, current);
  if (!order) return invalid();
  // Answered before the platforms are looked at, so a manifest that is not newer gives no error
  // for a missing entry.
  if (*order <= 0) return std::optional<UpdateOffer>();
  UpdateOffer offer;
  offer.version = *version;
  if (const std::string* notes = text_member(manifest, "notes")) offer.notes = *notes;
  if (const std::string* date = text_member(manifest, "pub_date")) offer.pub_date = *date;
  auto platforms = manifest.find("platforms");
  if (platforms == manifest.end() || !platforms->is_object()) return invalid();
  auto entry = platforms->find(std::string(kUpdatePlatform));
  if (entry == platforms->end()) return make_error(std::string(kNoPlatformUpdate));
  if (!entry->is_object()) return invalid();
  const std::string* url = text_member(*entry, "url");
  const std::string* signature = text_member(*entry, "signature");
  if (!url || !signature) return invalid();
  Result<Url> parsed = parse_url(*url);
  if (!parsed || parsed.value().scheme != "https") return invalid();
  // The offer carries the parsed URL written out again, so what was checked is what gets
  // downloaded.
  offer.url = parsed.value().serialize();
  offer.signature = *signature;
  return std::optional<UpdateOffer>(std::move(offer));
}

}  // namespace velmora::shell
