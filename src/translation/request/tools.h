#pragma once
// Tool declarations, tool choice and parallel-tool settings rewritten for
// another format, with the tool-name facts recorded in a ToolNameContext.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/request/tool_name_context.h"

namespace velmora::translation {

// For a Responses client body: a copy in which every "namespace" tool is
// replaced by its inner tools under their upstream names (namespaced_tool_name),
// and history calls and a forced tool choice that name a namespace are renamed
// the same way. Fails on a malformed namespace or on duplicate tool names.
Result<nlohmann::json> flatten_namespace_tools(const nlohmann::json& body, ToolNameContext& context);

// The client's tools written for `upstream` (possibly none), in client order.
// Records a Responses client's custom tools in `context`. Fails with a
// conversion error on an unsupported tool type or a missing name.
Result<std::vector<nlohmann::json>> convert_tools(const nlohmann::json& body, ApiFormat client, ApiFormat upstream,
                                                  ToolNameContext& context);

// The same tools for a Chat Completions upstream appended to `out` as the
// compact JSON text of that array, none when there are no tools (the same
// failures, in the same order).
Status append_chat_tools_json(const nlohmann::json& body, ApiFormat client, ToolNameContext& context, std::string& out);

// Writes "tool_choice" and/or "parallel_tool_calls" into `upstream_body` (an
// object under construction) from the client body. Run after convert_tools: a
// named choice of a custom tool becomes a custom choice. Fails with unsupported
// "this tool_choice".
Status convert_tool_choice(const nlohmann::json& body, ApiFormat client, ApiFormat upstream,
                           const ToolNameContext& context, nlohmann::json& upstream_body);

}  // namespace velmora::translation
