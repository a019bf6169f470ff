#include "config/records/performance_fingerprint.h"

#include "common/json/writer.h"

namespace velmora::config {

std::string performance_fingerprint(const Model& model, const Provider& provider) {
  // Room for the five quoted strings, their commas and brackets at once: the
  // text, made per attempt, would otherwise grow through three reallocations.
  std::string out;
  out.reserve(model.provider_id.size() + model.model_id.size() + provider.base_url.size() + provider.api_type.size() +
              model.api_type.size() + 16);
  json::Writer w(out);
  w.begin_array();
  w.string(model.provider_id);
  w.string(model.model_id);
  w.string(provider.base_url);
  w.string(provider.api_type);
  w.string(model.api_type);
  w.end_array();
  return out;
}

}  // namespace velmora::config
