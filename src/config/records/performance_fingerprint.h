#pragma once
// The fingerprint that ties a performance sample to the configuration it
// measured: when any of its five parts changes, old samples no longer count.

#include <string>

#include "config/records/provider_model.h"

namespace velmora::config {

// Compact JSON array of five strings: the model's provider_id and model_id,
// the provider's base_url and api_type, the model's api_type. Compared byte
// for byte with stored fingerprints. Cannot fail.
std::string performance_fingerprint(const Model& model, const Provider& provider);

}  // namespace velmora::config
