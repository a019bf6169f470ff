#include "config/records/performance_fingerprint.h"

#include "common/json_writer.h"

namespace velmora::config {

std::string performance_fingerprint(const Model& model, const Provider& provider) {
  std::string out;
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
