#pragma once
// Internal to the records: helpers shared by the save rules.

#include <algorithm>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace velmora::config::detail {

// A refused change or check: the message is the user-facing sentence.
inline Error rule_error(const char* message) {
  return make_error(message, ErrorKind::invalid_argument);
}

// Whether some record of `list` has exactly `id` as its `id`.
template <class T>
bool contains_id(const std::vector<T>& list, std::string_view id) {
  return std::any_of(list.begin(), list.end(), [&](const T& r) { return r.id == id; });
}

// Puts `record` in the place of the first record whose id is `key_id`, or at
// the end when there is none.
template <class T>
void replace_or_append(std::vector<T>& list, std::string_view key_id, T record) {
  auto slot = std::find_if(list.begin(), list.end(), [&](const T& r) { return r.id == key_id; });
  if (slot != list.end()) {
    *slot = std::move(record);
  } else {
    list.push_back(std::move(record));
  }
}

}  // namespace velmora::config::detail
