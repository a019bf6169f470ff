/*
 * Puts the conversion errors together, each of kind invalid_argument so that callers can treat
 * them alike.
 */
#include "translation/request/conversion_error.h"

#include <string>

namespace velmora::translation {

// The feature is inserted as given, often the request's own type text. It is copied, so the view
// may end after the call.
Error unsupported_feature_error(std::string_view feature) {
  std::string text = "Cross-protocol conversion does not support ";
  text += feature;
  text += ". Use a model with the client's native API for this feature.";
  return make_error(std::move(text), ErrorKind::invalid_argument);
}

Error missing_member_error(std::string_view member) {
  std::string text = "Missing ";
  text += member;
  text += " in protocol content";
  return make_error(std::move(text), ErrorKind::invalid_argument);
}

Error content_shape_error() {
  return make_error("Message content must be text or an array", ErrorKind::invalid_argument);
}

}  // namespace velmora::translation
