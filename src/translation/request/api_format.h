#pragma once
// The three request/reply wire formats the translation works between: the same
// enumeration the configuration stores on each model, so callers pass a model's
// format straight through.

#include "config/records/api_format.h"

namespace velmora::translation {

using config::ApiFormat;

}  // namespace velmora::translation
