#pragma once
// The compact text of a JSON document written straight from its tokens: what
// parse_json_document followed by the compact writer gives, without the tree.
// Objects come out in ascending key order (the tree's order); an object whose
// keys arrive out of order is rearranged in place once it has been written.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::translation {

struct CompactDocument {
  struct Member {
    std::size_t key_pos = 0;  // the key's text between its quotes, as written
    std::size_t key_len = 0;
    std::size_t value_pos = 0;  // its value's compact text
    std::size_t value_len = 0;
  };

  std::string text;
  // When the document is an object: its members, in key order.
  std::vector<Member> members;

  // The compact text of member `key`, when the document is an object that has
  // it. requires: `key` needs no escape in JSON (the written key is compared).
  std::optional<std::string_view> member(std::string_view key) const;
};

// append_compact_json(parse_json_document(text)) byte for byte, or nullopt
// where this reading cannot promise that: a text parse_json_document refuses
// (or words the refusal of), or an object with a repeated key. The caller then
// takes the tree's path.
std::optional<CompactDocument> compact_json_document(std::string_view text);

}  // namespace velmora::translation
