/*
 * Decides whether a provider or model may be saved, and applies a provider save to a configuration
 * copy. validate_provider looks at the provider alone, while apply_provider_save tests it against
 * the stored lists, so a full check needs both. apply_model_save only checks and leaves storing
 * the model to its caller. The remove functions are separate filters: dropping a provider leaves
 * its models in place until remove_provider_models runs.
 */
#include "config/records/provider_save_rules.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "common/uuid.h"
#include "config/records/save_rule_support.h"

namespace velmora::config {
namespace {

using detail::contains_id;
using detail::rule_error;

bool is_provider_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Plain HTTP is allowed only to the loopback host, written exactly as
// "127.0.0.1" or "localhost", optionally with a port, and without a user part
// that could make the real host something else.
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view after_scheme = url.substr(kScheme.size());
  const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (!after_scheme.starts_with(host)) continue;
    const std::string_view rest = after_scheme.substr(host.size());
    // The next character must end the host: "localhost:8080" passes, while "localhost.example"
    // leaves ".example" and is refused.
    if (rest.empty() || std::string_view(":/?#").find(rest.front()) != std::string_view::npos) return true;
  }
  return false;
}

Model test_model_for(const Provider& provider, std::string_view model_id) {
  Model m;
  m.id = new_uuid_v4();
  m.provider_id = provider.id;
  m.model_id = std::string(model_id);
  m.name = std::string(model_id);
  // When not empty, this copy wins in effective_api_type, so later changes to the provider's type
  // don't reach this model.
  m.api_type = provider.api_type;
  m.tier = ModelTier::balanced;
  m.enabled = true;
  m.supports_tools = true;
  m.supports_vision = false;
  m.supports_reasoning = false;
  m.context_window = 1000000;
  m.input_cost_per_million = 0;
  m.output_cost_per_million = 0;
  m.cache_cost_per_million = 0;
  // Present and false, so none of its zero prices counts as known.
  m.input_price_known = false;
  m.output_price_known = false;
  m.cache_price_known = false;
  return m;
}

bool is_valid_price(double price) {
  // isfinite also refuses NaN, which the comparison alone would let through; zero passes.
  return std::isfinite(price) && !(price < 0);
}

}  // namespace

Status validate_provider(const Provider& provider) {
  if (is_blank(provider.id) || is_blank(provider.name)) return rule_error("Provider ID and name are required");
  // all_of is true for an empty range, so the blank check has to come first to catch an empty id.
  if (!std::all_of(provider.id.begin(), provider.id.end(), is_provider_id_char))
    return rule_error("Provider ID may contain only letters, numbers, hyphens and underscores");
  if (!provider.base_url.starts_with("https://") && !is_loopback_http(provider.base_url))
    return rule_error("Provider URL must use HTTPS or loopback HTTP");
  return ok_status();
}

Status apply_provider_save(AppConfig& config, Provider provider, const std::optional<std::string>& previous_id,
                           bool creating, bool add_test_model) {
  const std::string key_id = previous_id.value_or(provider.id);
  if (previous_id && !contains_id(config.providers, *previous_id)) return rule_error("Provider no longer exists");
  // A save that keeps its id skips this test unless `creating` is set, since it would find itself.
  // Renaming "a" to "b" is refused when "b" exists.
  if ((creating || provider.id != key_id) && contains_id(config.providers, provider.id))
    return rule_error("Provider ID already exists");

  // Checks are done; from here on the copy changes.
  for (Model& m : config.models) {
    // Must run before the test model check, which looks for models under the new id.
    if (m.provider_id == key_id) m.provider_id = provider.id;
  }
  if (add_test_model) {
    const std::string_view test_model = trim_white_space(provider.test_model);
    const bool present = std::any_of(config.models.begin(), config.models.end(), [&](const Model& m) {
      return m.provider_id == provider.id && m.model_id == test_model;
    });
    if (!test_model.empty() && !present) config.models.push_back(test_model_for(provider, test_model));
  }
  // Comes last because the steps above still read `provider`, and test_model is a view into it.
  detail::replace_or_append(config.providers, key_id, std::move(provider));
  return ok_status();
}

Status apply_model_save(const AppConfig& config, const Model& model) {
  if (is_blank(model.id) || is_blank(model.model_id) || is_blank(model.name))
    return rule_error("Model ID, provider model ID and name are required");
  if (!contains_id(config.providers, model.provider_id)) return rule_error("Select an existing provider");
  const std::string_view upstream_id = trim_white_space(model.model_id);
  for (const Model& other : config.models) {
    // The model's own stored entry is skipped by id, so saving it again passes. With both sides
    // trimmed, "m1 " clashes with "m1".
    if (other.id != model.id && other.provider_id == model.provider_id &&
        trim_white_space(other.model_id) == upstream_id)
      return rule_error("This model ID already exists for this provider.");
  }
  for (double price : {model.input_cost_per_million, model.output_cost_per_million, model.cache_cost_per_million}) {
    if (!is_valid_price(price)) return rule_error("Model pricing cannot be negative");
  }
  return ok_status();
}

void remove_provider(std::vector<Provider>& providers, std::string_view id) {
  // `id` must not view a string inside `providers`: erasing moves elements while later comparisons
  // still read it.
  std::erase_if(providers, [&](const Provider& p) { return p.id == id; });
}

void remove_provider_models(std::vector<Model>& models, std::string_view provider_id) {
  std::erase_if(models, [&](const Model& m) { return m.provider_id == provider_id; });
}

void remove_model(std::vector<Model>& models, std::string_view id) {
  std::erase_if(models, [&](const Model& m) { return m.id == id; });
}

}  // namespace velmora::config
