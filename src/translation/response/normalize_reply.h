#pragma once
// Reading a complete upstream reply body into the neutral ReplyRecord.

#include <string>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "translation/request/api_format.h"
#include "translation/response/reply_record.h"

namespace velmora::translation {

// Reads `body`, a whole reply of the `upstream` format (a chat completion, a
// response or a message), into a record made with `model` and `stamp`: items in
// body order, usage, and a finish reason in Chat Completions words. Fails with
// one message text when the body reports an error, holds content the neutral
// reply cannot carry, or has a malformed tool call; never throws, whatever the
// shape of `body`. Pure; thread-safe.
Result<ReplyRecord> normalize_upstream_reply(ApiFormat upstream, const nlohmann::json& body, std::string model,
                                             ReplyStamp stamp);

// The same with a fresh identity (new_reply_stamp): every call gives its record
// a new id and the current time.
Result<ReplyRecord> normalize_upstream_reply(ApiFormat upstream, const nlohmann::json& body, std::string model);

}  // namespace velmora::translation
