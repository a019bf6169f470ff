#pragma once
// Small builders for configuration copies in the save-rule tests.

#include <string>
#include <vector>

#include "common/result.h"
#include "config/records/app_config.h"
#include "support/routing_fixtures_support.h"

namespace velmora::config::test_support {

// "ok", or the error's message: lets one table column hold both outcomes.
inline std::string message_of(const Status& s) {
  return s.ok() ? "ok" : s.error().message;
}

// A copy of `record` after `change(copy)`, for table rows that differ from a base.
template <class T, class F>
T with_change(T record, F change) {
  change(record);
  return record;
}

inline Provider make_provider(std::string id, std::string base_url = "https://api.example.com/v1") {
  Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.kind = ProviderKind::openai_compatible;
  p.base_url = std::move(base_url);
  p.enabled = true;
  return p;
}

inline Model make_model(std::string id, std::string provider_id, std::string model_id) {
  Model m;
  m.id = std::move(id);
  m.provider_id = std::move(provider_id);
  m.model_id = std::move(model_id);
  m.name = m.model_id;
  m.tier = ModelTier::strong;
  m.enabled = true;
  m.context_window = 200000;
  return m;
}

using testing_routing::make_route;

inline std::vector<std::string> provider_ids(const AppConfig& c) {
  std::vector<std::string> out;
  for (const auto& p : c.providers) out.push_back(p.id);
  return out;
}

inline std::vector<std::string> route_ids(const AppConfig& c) {
  std::vector<std::string> out;
  for (const auto& r : c.routes) out.push_back(r.id);
  return out;
}

// Whole-document equality, for "a refused change leaves the copy untouched".
inline bool same_saved_parts(const AppConfig& a, const AppConfig& b) {
  return a == b;
}

}  // namespace velmora::config::test_support
