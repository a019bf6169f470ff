#include "diagnostics/provider_test/provider_reply.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json/access.h"
#include "common/json/record.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "common/utf8.h"
#include "http/status_text.h"

namespace velmora::diagnostics {
namespace {

using translation::as_array;
using translation::as_unsigned;
using translation::find_member;
using translation::find_non_null;
using translation::is_text;
using translation::Json;

constexpr std::string_view kRedacted = "[REDACTED]";

// The reply as a value; none when it is not one JSON document. The reader is
// depth-limited, so a hostile reply cannot exhaust the stack of the pretty writer.
std::optional<Json> parse_reply(std::string_view body) {
  Result<Json> parsed = json::parse_text<Json>(body);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

bool is_non_blank_text(const Json* value) {
  return value != nullptr && value->is_string() && !is_blank(value->get_ref<const std::string&>());
}

bool is_positive_integer(const Json* value) {
  return as_unsigned(value).value_or(0) > 0;
}

// An element of the array `name` whose `text` or `thinking` is non-blank.
bool has_text_part(const Json& value, std::string_view name) {
  const Json* parts = as_array(find_member(value, name));
  if (parts == nullptr) return false;
  for (const Json& part : *parts) {
    if (is_non_blank_text(find_member(part, "text")) || is_non_blank_text(find_member(part, "thinking"))) return true;
  }
  return false;
}

bool chat_completions_output(const Json& reply) {
  const Json* choices = as_array(find_member(reply, "choices"));
  if (choices == nullptr) return false;
  const Json* usage = find_member(reply, "usage");
  const bool counted_output = usage != nullptr && is_positive_integer(find_member(*usage, "completion_tokens"));
  for (const Json& choice : *choices) {
    const Json* message = find_member(choice, "message");
    if (message == nullptr || !message->is_object()) continue;
    if (is_non_blank_text(find_member(*message, "content")) || has_text_part(*message, "content") ||
        is_non_blank_text(find_member(*message, "reasoning_content")) ||
        is_non_blank_text(find_member(*message, "reasoning"))) {
      return true;
    }
    if (is_text(find_member(choice, "finish_reason"), "length") &&
        is_text(find_member(*message, "role"), "assistant") && counted_output) {
      return true;
    }
  }
  return false;
}

bool messages_truncated(const Json& reply) {
  const Json* usage = find_member(reply, "usage");
  return is_text(find_member(reply, "type"), "message") && is_text(find_member(reply, "stop_reason"), "max_tokens") &&
         usage != nullptr && is_positive_integer(find_member(*usage, "output_tokens"));
}

bool responses_output(const Json& reply) {
  const Json* output = as_array(find_member(reply, "output"));
  if (output == nullptr) return false;
  for (const Json& item : *output) {
    if (is_text(find_member(item, "type"), "reasoning")) return true;
    if (is_text(find_member(item, "type"), "message") && has_text_part(item, "content")) return true;
  }
  return false;
}

bool reply_has_output(const Json& reply) {
  return chat_completions_output(reply) || has_text_part(reply, "content") || messages_truncated(reply) ||
         responses_output(reply);
}

bool reply_marks_error(const Json& reply) {
  return find_non_null(reply, "error") != nullptr || is_text(find_member(reply, "type"), "error") ||
         is_text(find_member(reply, "status"), "failed");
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
  std::string quoted = json::compact_json(Json(std::string(key)));
  return quoted.substr(1, quoted.size() - 2);
}

// A byte that starts no valid UTF-8 sequence, as a unit that no code point equals.
constexpr char32_t kRawByteBase = 0x110000;

// The characters of `text`, each a code point or a raw byte.
std::vector<char32_t> text_units(std::string_view text) {
  std::vector<char32_t> units;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8_char(text, pos, cp);
    if (len == 0) {
      units.push_back(kRawByteBase + static_cast<unsigned char>(text[pos]));
      ++pos;
    } else {
      units.push_back(cp);
      pos += len;
    }
  }
  return units;
}

// The four hex digits at text[pos], or -1.
long hex4(std::string_view text, std::size_t pos) {
  if (pos + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int d = hex_digit_value(text[pos + i]);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

struct Reading {
  char32_t unit;
  std::size_t length;
};

// The JSON escape at text[pos] (a backslash): the character it stands for and
// its length, a surrogate pair read as one character; none when it is not one.
std::optional<Reading> read_escape(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != '\\') return std::nullopt;
  switch (text[pos + 1]) {
    case '"':
      return Reading{U'"', 2};
    case '\\':
      return Reading{U'\\', 2};
    case '/':
      return Reading{U'/', 2};
    case 'b':
      return Reading{U'\b', 2};
    case 'f':
      return Reading{U'\f', 2};
    case 'n':
      return Reading{U'\n', 2};
    case 'r':
      return Reading{U'\r', 2};
    case 't':
      return Reading{U'\t', 2};
    case 'u':
      break;
    default:
      return std::nullopt;
  }
  const long first = hex4(text, pos + 2);
  if (first < 0) return std::nullopt;
  if (first >= 0xD800 && first <= 0xDBFF && pos + 8 <= text.size() && text[pos + 6] == '\\' && text[pos + 7] == 'u') {
    const long second = hex4(text, pos + 8);
    if (second >= 0xDC00 && second <= 0xDFFF) {
      return Reading{static_cast<char32_t>(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)), 12};
    }
  }
  return Reading{static_cast<char32_t>(first), 6};
}

// Where an occurrence of `key` that starts at text[start] ends, each character
// written literally or as any JSON escape of it; none when none starts there.
// A backslash may be either, so every reading is followed (a set of positions
// per key character, no backtracking).
std::optional<std::size_t> key_occurrence_end(std::string_view text, std::size_t start,
                                              const std::vector<char32_t>& key) {
  std::vector<std::size_t> at = {start};
  for (const char32_t wanted : key) {
    std::vector<std::size_t> next;
    for (const std::size_t pos : at) {
      if (pos >= text.size()) continue;
      if (const std::optional<Reading> escape = read_escape(text, pos); escape && escape->unit == wanted) {
        next.push_back(pos + escape->length);
      }
      char32_t cp = 0;
      std::size_t len = decode_utf8_char(text, pos, cp);
      if (len == 0) {
        cp = kRawByteBase + static_cast<unsigned char>(text[pos]);
        len = 1;
      }
      if (cp == wanted) next.push_back(pos + len);
    }
    std::sort(next.begin(), next.end());
    next.erase(std::unique(next.begin(), next.end()), next.end());
    if (next.empty()) return std::nullopt;
    at = std::move(next);
  }
  return at.back();
}

// `text` with every occurrence of `key`, in any JSON-escaped form, replaced by
// "[REDACTED]" (which reads the same inside and outside a JSON string).
std::string redact_key_forms(std::string_view text, std::string_view key) {
  const std::vector<char32_t> units = text_units(key);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] == key.front() || text[pos] == '\\') {
      if (const std::optional<std::size_t> end = key_occurrence_end(text, pos, units)) {
        out += kRedacted;
        pos = *end;
        continue;
      }
    }
    out += text[pos++];
  }
  return out;
}

// The detail for `body`. The key is redacted in the raw reply first, in every
// JSON-escaped form, and only then is the reply judged JSON or text: an upstream
// may echo it with an escaped slash or as hex escapes of its characters, also in
// a reply that is shown raw (not JSON, or nested deeper than the reader's limit).
std::string detail_for(std::string_view body, const std::optional<std::string>& key) {
  const std::string_view trimmed = key ? trim_white_space(*key) : std::string_view();
  const std::string redacted = trimmed.empty() ? std::string(body) : redact_key_forms(body, trimmed);
  const std::optional<Json> reply = parse_reply(redacted);
  std::string detail;
  if (reply) {
    const Json* error = find_non_null(*reply, "error");
    detail = pretty(error != nullptr ? *error : *reply);
  } else {
    detail = utf8_lossy(redacted);
  }
  if (!trimmed.empty()) {
    replace_all(detail, trimmed, kRedacted);
    replace_all(detail, json_escaped(trimmed), kRedacted);
  }
  detail.resize(utf8_prefix_chars(detail, kMaxFailureDetailChars).size());
  if (is_blank(detail)) detail = "Empty response body";
  return detail;
}

}  // namespace

std::string http_failure_head(int status) {
  return "Provider returned HTTP " + http::status_with_reason(status);
}

std::string provider_failure_detail(std::string_view body, const std::optional<std::string>& key) {
  return detail_for(body, key);
}

Status check_provider_reply(int status, std::string_view body, const std::optional<std::string>& key) {
  const std::optional<Json> reply = parse_reply(body);
  const bool http_failure = status < 200 || status > 299;
  const bool failed = !reply || http_failure || reply_marks_error(*reply) || !reply_has_output(*reply);
  if (!failed) return ok_status();
  std::string text = http_failure ? http_failure_head(status)
                                  : std::string("Provider returned an API error or invalid model response");
  text += '\n';
  text += detail_for(body, key);
  return make_error(std::move(text));
}

}  // namespace velmora::diagnostics
