#pragma once
// The three request/reply wire formats the translation works between.

namespace velmora::protocol {

enum class ApiFormat {
  chat_completions,
  responses,
  messages,
};

}  // namespace velmora::protocol
