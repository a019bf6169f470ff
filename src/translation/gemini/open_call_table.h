#pragma once
// The calls of one Gemini conversation still waiting for their responses.
//
// Gemini matches a function response to its call by name only; chat-completions
// needs the call's id on the tool message. The table keeps, per function name,
// the ids of the calls seen so far in the order they were made, so the n-th
// response of a name answers the n-th call of that name, across turns.
// Lives for one conversion; not thread-safe.

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::translation {

class OpenCallTable {
 public:
  // Records a call of `name` with `id`, behind the earlier calls of that name.
  void open(std::string_view name, std::string id);

  // Removes and returns the oldest open call id of `name`; nullopt when none.
  std::optional<std::string> take(std::string_view name);

 private:
  std::map<std::string, std::deque<std::string>, std::less<>> calls_;
};

}  // namespace velmora::translation
