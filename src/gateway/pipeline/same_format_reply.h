#pragma once
// The reply to a request answered whole in its own format: the upstream's JSON
// body in compact form, with its "error" member deciding the status. Written
// from the body's tokens where that gives the parsed value's text exactly,
// else from the parsed value. Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/compact.h"

namespace velmora::gateway {

struct SameFormatReply {
  std::uint16_t status = 0;
  // The compact text; its members only when it was written from the tokens.
  translation::CompactDocument body;
  bool from_tokens = false;
};

// `status`, unless the value is an object whose "error" is not null: then 502,
// or that error's integer "code" when it is one from 400 to 599.
std::uint16_t error_reply_status(const nlohmann::json& value, std::uint16_t status);
std::uint16_t error_reply_status(const translation::CompactDocument& document, std::uint16_t status);

// `value`'s compact text, in a buffer a usual reply fits without growing.
std::string compact_reply_text(const nlohmann::json& value);

// The reply to the upstream body `body` sent with `status`; nullopt when the
// body is no JSON document.
std::optional<SameFormatReply> same_format_reply(std::string_view body, std::uint16_t status);

}  // namespace velmora::gateway
