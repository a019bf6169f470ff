/*
 * Keeps one queue of ids per name: open adds at the back, take removes from the front.
 */
#include "translation/gemini/open_call_table.h"

namespace velmora::translation {

void OpenCallTable::open(std::string_view name, std::string id) {
  auto it = calls_.find(name);
  if (it == calls_.end()) it = calls_.emplace(std::string(name), std::deque<std::string>{}).first;
  it->second.push_back(std::move(id));
}

std::optional<std::string> OpenCallTable::take(std::string_view name) {
  const auto it = calls_.find(name);
  // A drained queue stays in the map, so an empty one also means no open call.
  if (it == calls_.end() || it->second.empty()) return std::nullopt;
  std::string id = std::move(it->second.front());
  it->second.pop_front();
  return id;
}

}  // namespace velmora::translation
