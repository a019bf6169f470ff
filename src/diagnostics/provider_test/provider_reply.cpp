#include "diagnostics/provider_test/provider_reply.h"

#include <nlohmann/json.hpp>

#include "common/json_record.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "config/records/white_space.h"
#include "http/status_text.h"

namespace velmora::diagnostics {
namespace {

using Json = nlohmann::json;

// The reply as a value; none when it is not one JSON document. The reader is
// depth-limited, so a hostile reply cannot exhaust the stack of the pretty writer.
std::optional<Json> parse_reply(std::string_view body) {
  Result<Json> parsed = json::parse_text<Json>(body);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool is_non_blank_text(const Json* value) {
  return value != nullptr && value->is_string() && !config::is_blank(value->get_ref<const std::string&>());
}

bool is_positive_integer(const Json* value) {
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() > 0;
  if (value->is_number_integer()) return value->get<std::int64_t>() > 0;
  return false;
}

const Json* array_member(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  return m != nullptr && m->is_array() ? m : nullptr;
}

// An element of the array `name` whose `text` or `thinking` is non-blank.
bool has_text_part(const Json& value, std::string_view name) {
  const Json* parts = array_member(value, name);
  if (parts == nullptr) return false;
  for (const Json& part : *parts) {
    if (is_non_blank_text(member(part, "text")) || is_non_blank_text(member(part, "thinking"))) return true;
  }
  return false;
}

bool chat_completions_output(const Json& reply) {
  const Json* choices = array_member(reply, "choices");
  if (choices == nullptr) return false;
  const Json* usage = member(reply, "usage");
  const bool counted_output = usage != nullptr && is_positive_integer(member(*usage, "completion_tokens"));
  for (const Json& choice : *choices) {
    const Json* message = member(choice, "message");
    if (message == nullptr || !message->is_object()) continue;
    if (is_non_blank_text(member(*message, "content")) || has_text_part(*message, "content") ||
        is_non_blank_text(member(*message, "reasoning_content")) || is_non_blank_text(member(*message, "reasoning"))) {
      return true;
    }
    if (is_text(member(choice, "finish_reason"), "length") && is_text(member(*message, "role"), "assistant") &&
        counted_output) {
      return true;
    }
  }
  return false;
}

bool messages_truncated(const Json& reply) {
  const Json* usage = member(reply, "usage");
  return is_text(member(reply, "type"), "message") && is_text(member(reply, "stop_reason"), "max_tokens") &&
         usage != nullptr && is_positive_integer(member(*usage, "output_tokens"));
}

bool responses_output(const Json& reply) {
  const Json* output = array_member(reply, "output");
  if (output == nullptr) return false;
  for (const Json& item : *output) {
    if (is_text(member(item, "type"), "reasoning")) return true;
    if (is_text(member(item, "type"), "message") && has_text_part(item, "content")) return true;
  }
  return false;
}

bool reply_has_output(const Json& reply) {
  return chat_completions_output(reply) || has_text_part(reply, "content") || messages_truncated(reply) ||
         responses_output(reply);
}

bool reply_marks_error(const Json& reply) {
  const Json* error = member(reply, "error");
  return (error != nullptr && !error->is_null()) || is_text(member(reply, "type"), "error") ||
         is_text(member(reply, "status"), "failed");
}

std::string pretty(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

void replace_all(std::string& text, std::string_view needle, std::string_view replacement) {
  if (needle.empty()) return;
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), replacement);
    pos += replacement.size();
  }
}

// The key as the pretty writer puts it inside a JSON string.
std::string json_escaped(std::string_view key) {
  std::string quoted = Json(std::string(key)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return quoted.substr(1, quoted.size() - 2);
}

std::string detail_for(const std::optional<Json>& reply, std::string_view body, const std::optional<std::string>& key) {
  std::string detail;
  if (reply) {
    const Json* error = member(*reply, "error");
    detail = pretty(error != nullptr && !error->is_null() ? *error : *reply);
  } else {
    detail = utf8_lossy(body);
  }
  if (key) {
    const std::string_view trimmed = config::trim_white_space(*key);
    if (!trimmed.empty()) {
      replace_all(detail, trimmed, "[REDACTED]");
      replace_all(detail, json_escaped(trimmed), "[REDACTED]");
    }
  }
  detail.resize(utf8_prefix_chars(detail, kMaxFailureDetailChars).size());
  if (config::is_blank(detail)) detail = "Empty response body";
  return detail;
}

}  // namespace

std::string http_failure_head(int status) {
  return "Provider returned HTTP " + http::status_with_reason(status);
}

std::string provider_failure_detail(std::string_view body, const std::optional<std::string>& key) {
  return detail_for(parse_reply(body), body, key);
}

Status check_provider_reply(int status, std::string_view body, const std::optional<std::string>& key) {
  const std::optional<Json> reply = parse_reply(body);
  const bool http_failure = status < 200 || status > 299;
  const bool failed = !reply || http_failure || reply_marks_error(*reply) || !reply_has_output(*reply);
  if (!failed) return ok_status();
  std::string text = http_failure ? http_failure_head(status)
                                  : std::string("Provider returned an API error or invalid model response");
  text += '\n';
  text += detail_for(reply, body, key);
  return make_error(std::move(text));
}

}  // namespace velmora::diagnostics
