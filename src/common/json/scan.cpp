/*
 * Passes over unwanted values by recursion: skip_value picks a reader from the first byte, and
 * object and array call it back with a depth already raised by one, so kMaxDepth bounds the
 * nesting.
 */
#include "common/json/scan.h"

#include "common/json/build.h"

namespace velmora::translation {

namespace lex = json::lex;

bool JsonScanner::begin() {
  if (!detail::skip_byte_order_mark(in_)) return false;
  ws();
  return true;
}

bool JsonScanner::number(std::optional<std::uint64_t>* count) {
  json::Number n;
  if (in_.number(n) != lex::Fault::none) return false;
  if (count != nullptr) {
    // A number such as -3 still returns true but leaves *count as the caller set it.
    if (n.type == json::Number::Type::positive) {
      *count = n.u;
    } else if (n.type == json::Number::Type::negative && n.i == 0) {
      *count = 0;  // "-0" is the integer 0
    }
  }
  return true;
}

bool JsonScanner::skip_value(int depth) {
  if (in_.p >= in_.end) return false;
  switch (*in_.p) {
    case '{':
      return object(depth, [this](const Text&, int d) { return skip_value(d); });
    case '[':
      return array(depth, [this](std::size_t, int d) { return skip_value(d); });
    case '"': {
      Text t;
      return string(t);
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number(nullptr);
  }
}

bool JsonScanner::count(ScannedCount& out, int depth) {
  // Reset first, so when a repeated key holds 5 and then "x", the earlier 5 does not survive:
  // present, no count.
  out = ScannedCount{true, std::nullopt};
  if (in_.p < in_.end && (*in_.p == '-' || lex::is_digit(*in_.p))) return number(&out.count);
  return skip_value(depth);
}

}  // namespace velmora::translation
