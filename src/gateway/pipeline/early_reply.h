#pragma once
// An attempt's early answer as a value: the status, the text and which of the
// gateway's two error bodies carries it. The attempt turns it into a response
// (gateway errors through proxy_error_reply, protocol errors through
// protocol_error_body in the client's format), so the steps that decide to
// answer stay free of bodies and can be tested as data.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace velmora::gateway {

enum class ReplyBody {
  gateway_error,   // {"error":{"code":status,"message":...,"type":"velmora_proxy_error"}}
  protocol_error,  // the client format's protocol error body
};

struct EarlyReply {
  std::uint16_t status = 500;
  std::string message;
  ReplyBody body = ReplyBody::gateway_error;
  std::optional<std::string> retry_after;  // the `retry-after` header, when sent

  bool operator==(const EarlyReply&) const = default;
};

// A step's value, or the early reply that ends the attempt.
template <class T>
using OrReply = std::variant<T, EarlyReply>;

}  // namespace velmora::gateway
