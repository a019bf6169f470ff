#pragma once
// What a converted request remembers about tool names so that the reply can
// name tools as the client declared them: which tools were custom tools, and
// which upstream names stand for tools inside a client namespace.

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace velmora::translation {

// The namespace and the tool name as the client gave them.
struct NamespacedName {
  std::string namespace_name;
  std::string tool_name;

  bool operator==(const NamespacedName&) const = default;
};

// Starts empty for every conversion; filled while converting, read afterwards.
// Lookups are by exact text.
struct ToolNameContext {
  std::set<std::string, std::less<>> custom_tools;
  std::map<std::string, NamespacedName, std::less<>> namespaced_names;
};

// The upstream name of tool `name` inside namespace `namespace_name`: "vl_" and
// the first 60 lowercase hex digits of SHA-256(namespace, 0x00, name), 63
// characters in all. Records the pair under that name in `context`, replacing
// an earlier entry. Cannot fail.
std::string namespaced_tool_name(std::string_view namespace_name, std::string_view name, ToolNameContext& context);

}  // namespace velmora::translation
