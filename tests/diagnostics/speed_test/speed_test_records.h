#pragma once
// Enabled provider and model records for the speed-test tests.

#include <string>

#include "config/records/provider_model.h"

namespace velmora::diagnostics::test_support {

// An enabled openai_compatible provider at `base_url`.
inline config::Provider enabled_provider(const std::string& id, const std::string& base_url) {
  config::Provider p;
  p.id = id;
  p.name = id;
  p.kind = config::ProviderKind::openai_compatible;
  p.base_url = base_url;
  p.enabled = true;
  return p;
}

// An enabled model of `provider` whose upstream id is "up-" + id.
inline config::Model enabled_model(const std::string& id, const std::string& provider, std::string api_type = "") {
  config::Model m;
  m.id = id;
  m.provider_id = provider;
  m.model_id = "up-" + id;
  m.name = id;
  m.enabled = true;
  m.api_type = std::move(api_type);
  return m;
}

}  // namespace velmora::diagnostics::test_support
