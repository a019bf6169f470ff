#pragma once
// The three request/reply wire formats the translation works between: the same
// enumeration the configuration stores on each model, so callers pass a model's
// format straight through.

#include "config/api_format.h"

namespace velmora::protocol {

using config::ApiFormat;

}  // namespace velmora::protocol
