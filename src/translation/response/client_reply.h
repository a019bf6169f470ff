#pragma once
// Writing a neutral ReplyRecord as the client format's reply object: a chat
// completion, a message, or a response (also its in-progress snapshot and its
// single output items, which translated streams carry in their events).

#include <cstddef>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/request/tool_name_context.h"
#include "translation/response/reply_record.h"

namespace velmora::translation {

// The reply object for `client`. `final` false gives a Responses client the
// in-progress snapshot (status "in_progress", empty output, null usage); it
// changes nothing for the other formats. `names` matters only for Responses
// (custom tool calls, namespaces). Fails only for malformed tool arguments of a
// Messages tool_use block or a Responses output item. Pure.
Result<nlohmann::json> build_client_reply(const ReplyRecord& record, ApiFormat client, const ToolNameContext& names,
                                          bool final);

// The Responses output item for record.items[index].
// requires: index < record.items.size().
Result<nlohmann::json> build_response_output_item(const ReplyRecord& record, std::size_t index,
                                                  const ToolNameContext& names, bool final);

// One Messages content block; a tool call's arguments must be one JSON document.
Result<nlohmann::json> render_messages_content_block(const ReplyItem& item);

// One element of a chat message's "tool_calls"; null for a Text item.
nlohmann::json build_tool_call_json(const ReplyItem& item);

}  // namespace velmora::translation
