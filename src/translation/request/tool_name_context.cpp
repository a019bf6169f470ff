#include "translation/request/tool_name_context.h"

#include "common/sha256.h"

namespace velmora::translation {
namespace {

// Upstream APIs cap tool names at 64 characters; 63 leaves room for all of them.
constexpr std::size_t kUpstreamNameLength = 63;

}  // namespace

std::string namespaced_tool_name(std::string_view namespace_name, std::string_view name, ToolNameContext& context) {
  std::string bytes;
  bytes.reserve(namespace_name.size() + 1 + name.size());
  bytes.append(namespace_name);
  bytes.push_back('\0');
  bytes.append(name);
  std::string upstream = "vl_" + sha256_hex(bytes);
  upstream.resize(kUpstreamNameLength);
  context.namespaced_names.insert_or_assign(upstream, NamespacedName{std::string(namespace_name), std::string(name)});
  return upstream;
}

}  // namespace velmora::translation
