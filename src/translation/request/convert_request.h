#pragma once
// Rebuilding a client request body for an upstream model of another format.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/request/tool_name_context.h"

namespace velmora::translation {

struct ConvertedRequest {
  nlohmann::json body;      // what to send upstream
  ToolNameContext context;  // empty on the same-format path
};

// Converts `body` sent by a `client` format client for an `upstream` format
// model named `model_id` at its provider. Same format: the body with only
// "model" replaced. Otherwise a new body built from a fixed list of members;
// a member the crossing cannot honour fails with a conversion error naming the
// feature, and everything else is left behind. A body that is neither an object
// nor null fails. Pure (no clock, no I/O); safe to call concurrently.
// requires: the body's nesting is bounded (the gateway's JSON depth limit).
Result<ConvertedRequest> convert_request(const nlohmann::json& body, ApiFormat client, ApiFormat upstream,
                                         std::string_view model_id);

// A converted body as compact text, cut where the value of its "model" goes.
struct ConvertedText {
  std::string before_model;  // ends with "\"model\":"
  std::string after_model;
  ToolNameContext context;

  // The body's text with "model" set to `model_id`.
  std::string with_model(std::string_view model_id) const;
};

// compact_json(convert_request(body, client, upstream, m).body) for any model
// id m, with the same failures: for a Chat Completions upstream the messages
// and tools are written as text without being built as values, which is most
// of a converted request's cost. Pure; safe to call concurrently.
Result<ConvertedText> convert_request_text(const nlohmann::json& body, ApiFormat client, ApiFormat upstream);

// Refuses the members no crossing can carry (structured output constraints of
// Messages, background, audio, prediction, n other than 1) in that order.
Status check_unsupported_features(const nlohmann::json& body);

// None when `format` is an object whose "type" is "text"; otherwise `format`
// unchanged (an absent format stays absent).
std::optional<nlohmann::json> is_plain_text_format(std::optional<nlohmann::json> format);

}  // namespace velmora::translation
