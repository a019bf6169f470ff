#pragma once
// The error sentences shared by every conversion step. Callers answer them with
// a protocol error body in the client's format.

#include <string_view>

#include "common/result.h"

namespace velmora::translation {

// "Cross-protocol conversion does not support {feature}. Use a model with the
// client's native API for this feature."
Error unsupported_feature_error(std::string_view feature);

// "Missing {member} in protocol content"
Error missing_member_error(std::string_view member);

// "Message content must be text or an array"
Error content_shape_error();

}  // namespace velmora::translation
