#pragma once
// Reading one message content of any format into neutral content parts, and
// writing one part in a target format.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/request/conversation.h"

namespace velmora::translation {

// Reads a content value (null for an absent member) sent in `client` format:
// null gives no parts, a string one Text, an array one part per element (thinking
// blocks dropped). Tool-use and tool-result parts are admitted only for
// `messages`. Fails with a conversion error at the first part it cannot carry;
// no parts are returned then. Never throws.
Result<std::vector<ContentPart>> parse_content_parts(const nlohmann::json& content, ApiFormat client);

// Writes a Text, Image or File part for `target`; `role` is the role of the
// holding message ("assistant" text becomes "output_text" for `responses`).
// Tool calls and tool results fail: they are placed by conversation rendering.
Result<nlohmann::json> render_content_part(const ContentPart& part, ApiFormat target, std::string_view role);

// Writes an image by `url` for `target`. A `messages` image from a data URL
// needs ";base64,".
Result<nlohmann::json> render_image_part(std::string_view url, ApiFormat target);

}  // namespace velmora::translation
