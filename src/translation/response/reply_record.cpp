/*
 * Creates the records and stream accumulators that replies are gathered in, and checks their tool
 * calls. The overloads without a stamp draw a new id and the current time; the others use what the
 * caller gives, so their result is repeatable.
 */
#include "translation/response/reply_record.h"

#include <chrono>

#include "common/text.h"
#include "common/uuid.h"

#include "common/json/access.h"

namespace velmora::translation {

std::string make_response_id(std::string_view uuid) {
  std::string id = "resp_";
  // Room for the prefix and 32 hex digits, so a UUID is appended without reallocating. "AB-12"
  // would give "resp_ab12"; the characters are not validated.
  id.reserve(5 + 32);
  for (const char c : uuid) {
    if (c == '-') continue;
    id.push_back(ascii_lower(c));
  }
  return id;
}

ReplyRecord new_response_record(std::string model, ReplyStamp stamp) {
  ReplyRecord record;
  record.id = std::move(stamp.id);
  record.model = std::move(model);
  record.created = stamp.created;
  return record;
}

ReplyStamp new_reply_stamp() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return ReplyStamp{make_response_id(new_uuid_v4()), std::chrono::duration_cast<std::chrono::seconds>(now).count()};
}

ReplyRecord new_response_record(std::string model) {
  return new_response_record(std::move(model), new_reply_stamp());
}

ReplyAccumulator new_reply_accumulator(std::string model, ReplyStamp stamp, ToolNameContext tool_names,
                                       ApiFormat upstream, ApiFormat client) {
  // The counters, flags and open_outputs keep their default values, so sequence numbers start at
  // 0.
  ReplyAccumulator acc;
  acc.reply = new_response_record(std::move(model), std::move(stamp));
  acc.tool_names = std::move(tool_names);
  acc.upstream_format = upstream;
  acc.client_format = client;
  return acc;
}

Error tool_arguments_error() {
  return make_error("Upstream returned incomplete or invalid tool arguments");
}

// Besides the id and name, this checks the arguments. Within one call the id and name come first,
// so a call with both faults reports the missing ID or name.
Status missing_tool_call_id_error(const ReplyRecord& record) {
  for (const ReplyItem& item : record.items) {
    const auto* call = std::get_if<ReplyItem::ToolCall>(&item.value);
    if (call == nullptr) continue;
    if (call->id.empty() || call->name.empty()) {
      return make_error("Upstream tool call is missing its ID or name");
    }
    if (!is_json_document(call->arguments)) return tool_arguments_error();
  }
  return ok_status();
}

}  // namespace velmora::translation
