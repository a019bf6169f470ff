/*
 * Chooses between two error shapes by client format; each braced list of name and value pairs
 * becomes a JSON object, with the message copied in unchanged.
 */
#include "translation/stream/protocol_error_body.h"

namespace velmora::translation {

nlohmann::json protocol_error_body(ApiFormat client, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  if (client == ApiFormat::messages) {
    body["error"] = {{"message", message}, {"type", "api_error"}};
    body["type"] = "error";
  } else {
    body["error"] = {{"code", "protocol_error"}, {"message", message}, {"type", "velmora_proxy_error"}};
  }
  return body;
}

}  // namespace velmora::translation
