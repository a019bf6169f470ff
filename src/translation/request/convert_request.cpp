#include "translation/request/convert_request.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "translation/request/conversion_error.h"
#include "translation/request/read_conversation.h"
#include "translation/request/render_conversation.h"
#include "translation/request/tools.h"

namespace velmora::translation {
namespace {

// Every read is checked; this only guards against a missed case so that
// hostile input can never throw out of the conversion.
Error conversion_exception_error(const Json::exception& e) {
  return make_error(std::string("Request conversion failed: ") + e.what(), ErrorKind::invalid_argument);
}

Error body_shape_error() {
  return make_error("Request body must be a JSON object", ErrorKind::invalid_argument);
}

// Present, not null and not the boolean false.
bool is_requested(const Json& body, std::string_view key) {
  const Json* value = find_non_null(body, key);
  return value != nullptr && !(value->is_boolean() && !value->get<bool>());
}

// An integer written without fraction or exponent, at least 0, other than 1.
bool asks_for_several_choices(const Json& body) {
  const Json* n = find_member(body, "n");
  const std::optional<std::uint64_t> count = as_unsigned(n);
  return count.has_value() && *count != 1;
}

Json array_of(std::vector<Json> values) {
  Json out = Json::array();
  for (Json& v : values) out.push_back(std::move(v));
  return out;
}

Status write_stop_sequences(const Json& body, ApiFormat upstream, Json& out) {
  const Json* stop = find_member(body, "stop_sequences");
  if (stop == nullptr) stop = find_member(body, "stop");
  if (stop == nullptr || stop->is_null()) return ok_status();
  if (upstream == ApiFormat::responses) return unsupported_feature_error("stop sequences on a Responses upstream");
  Json value = stop->is_string() ? Json::array({*stop}) : *stop;
  out[upstream == ApiFormat::messages ? "stop_sequences" : "stop"] = std::move(value);
  return ok_status();
}

Status write_output_format(const Json& body, ApiFormat client, ApiFormat upstream, Json& out) {
  const Json* source = client == ApiFormat::responses ? find_member(find_member(body, "text"), "format")
                                                      : find_member(body, "response_format");
  std::optional<Json> format = is_plain_text_format(source != nullptr ? std::optional<Json>(*source) : std::nullopt);
  if (!format) return ok_status();
  const bool json_schema = is_text(find_member(*format, "type"), "json_schema");
  switch (upstream) {
    case ApiFormat::responses: {
      if (!json_schema) {
        out["text"] = Json{{"format", std::move(*format)}};
        return ok_status();
      }
      const Json* schema = find_member(*format, "json_schema");
      Json written = schema == nullptr || schema->is_null() ? Json::object() : *schema;
      if (!written.is_object()) {
        return make_error("Output format json_schema must be an object", ErrorKind::invalid_argument);
      }
      written["type"] = "json_schema";
      out["text"] = Json{{"format", std::move(written)}};
      return ok_status();
    }
    case ApiFormat::chat_completions:
      if (json_schema) {
        format->erase("type");
        out["response_format"] = Json{{"type", "json_schema"}, {"json_schema", std::move(*format)}};
      } else {
        out["response_format"] = std::move(*format);
      }
      return ok_status();
    case ApiFormat::messages:
      break;
  }
  return unsupported_feature_error("structured output constraints on a Messages upstream");
}

// The members a Chat Completions upstream's body gets as text, written
// without building them as values; the rarer ones stay in the body.
struct ChatTextMembers {
  bool used = false;  // the conversion wrote these rather than the body's
  std::string messages;
  std::string tools;                           // empty when there are none
  std::string max_tokens, temperature, top_p;  // a value's text, or empty
  bool stream = false;
};

// The converted body in `converted`; with `text` given and a Chat Completions
// upstream, "messages" and "tools" go into `text` instead of the body.
Status convert_across_formats(const Json& client_body, ApiFormat client, ApiFormat upstream, std::string_view model_id,
                              ConvertedRequest& converted, ChatTextMembers* text) {
  if (upstream != ApiFormat::chat_completions) text = nullptr;
  Json flattened;
  if (client == ApiFormat::responses) {
    ASSIGN_OR_RETURN(flattened, flatten_namespace_tools(client_body, converted.context));
  }
  const Json& body = client == ApiFormat::responses ? flattened : client_body;

  RETURN_IF_ERROR(check_unsupported_features(body));
  ASSIGN_OR_RETURN(std::vector<ConversationMessage> conversation, read_client_conversation(body, client));
  // Written as text, a body mostly gets no member of its own: it becomes an
  // object at its first one.
  Json out = text != nullptr ? Json() : Json::object();
  if (text != nullptr) {
    RETURN_IF_ERROR(append_chat_conversation_json(conversation, text->messages));
  } else {
    ASSIGN_OR_RETURN(RenderedConversation rendered, render_conversation(conversation, upstream));
    out[upstream == ApiFormat::responses ? "input" : "messages"] = array_of(std::move(rendered.messages));
    if (!rendered.system.empty()) out["system"] = array_of(std::move(rendered.system));
  }

  const Json* stream_member = find_member(body, "stream");
  const bool stream = stream_member != nullptr && stream_member->is_boolean() && stream_member->get<bool>();
  if (text != nullptr) {
    text->used = true;
    text->stream = stream;
  } else {
    out["model"] = model_id;
    out["stream"] = stream;
  }

  for (const char* key : {"temperature", "top_p"}) {
    const Json* value = find_non_null(body, key);
    if (value == nullptr) continue;
    if (text == nullptr) {
      out[key] = *value;
    } else {
      json::append_compact_json(std::string_view(key) == "temperature" ? text->temperature : text->top_p, *value);
    }
  }
  for (const char* key : {"max_output_tokens", "max_completion_tokens", "max_tokens"}) {
    if (const Json* value = find_non_null(body, key)) {
      if (text != nullptr) {
        json::append_compact_json(text->max_tokens, *value);
      } else {
        out[upstream == ApiFormat::responses ? "max_output_tokens" : "max_tokens"] = *value;
      }
      break;
    }
  }
  RETURN_IF_ERROR(write_stop_sequences(body, upstream, out));

  if (text != nullptr) {
    RETURN_IF_ERROR(append_chat_tools_json(body, client, converted.context, text->tools));
  } else {
    ASSIGN_OR_RETURN(std::vector<Json> tools, convert_tools(body, client, upstream, converted.context));
    if (!tools.empty()) out["tools"] = array_of(std::move(tools));
  }
  RETURN_IF_ERROR(convert_tool_choice(body, client, upstream, converted.context, out));

  RETURN_IF_ERROR(write_output_format(body, client, upstream, out));
  if (upstream == ApiFormat::chat_completions && stream && text == nullptr) {
    out["stream_options"] = Json{{"include_usage", true}};
  }
  if (upstream == ApiFormat::responses) out["store"] = false;

  converted.body = std::move(out);
  return ok_status();
}

// Writes the object `body` as compact_json would, with the members of `text`
// (where non-empty) in their places among its members, cut after "model":
// (whose value is skipped).
void write_split_at_model(const Json& body, const ChatTextMembers& text, ConvertedText& out) {
  // The texts written are most of the body ("messages" sorts before "model",
  // "tools" after): room for them at once, not a copy at each growth.
  out.before_model.reserve(text.messages.size() + 256);
  out.after_model.reserve(text.tools.size() + 256);
  std::string* part = &out.before_model;
  *part += '{';
  bool first = true;
  auto member = [&](std::string_view key) {
    if (!first) *part += ',';
    first = false;
    json::append_compact_string(*part, key);
    *part += ':';
  };
  // The inserted members' names are plain words: written as they are.
  auto plain_member = [&](std::string_view key) {
    if (!first) *part += ',';
    first = false;
    *part += '"';
    *part += key;
    *part += "\":";
  };
  // In key order; a member without text is left out, and "model" (present
  // whenever the conversion wrote these) is where the text is cut.
  struct Inserted {
    std::string_view key;
    std::string_view text;
    bool cut = false;
  };
  const std::string_view stream = !text.used ? "" : text.stream ? "true" : "false";
  const std::string_view stream_options = text.used && text.stream ? R"({"include_usage":true})" : "";
  const Inserted inserted[] = {{"max_tokens", text.max_tokens},
                               {"messages", text.messages},
                               {"model", "", text.used},
                               {"stream", stream},
                               {"stream_options", stream_options},
                               {"temperature", text.temperature},
                               {"tools", text.tools},
                               {"top_p", text.top_p}};
  std::size_t next = 0;
  auto insert_before = [&](const std::string* key) {
    for (; next < std::size(inserted) && (key == nullptr || inserted[next].key < *key); ++next) {
      const Inserted& m = inserted[next];
      if (m.text.empty() && !m.cut) continue;
      plain_member(m.key);
      if (m.cut) {
        part = &out.after_model;
      } else {
        *part += m.text;
      }
    }
  };
  for (auto it = body.begin(); it != body.end(); ++it) {
    insert_before(&it.key());
    member(it.key());
    if (it.key() == "model") {
      part = &out.after_model;
    } else {
      json::append_compact_json(*part, *it);
    }
  }
  insert_before(nullptr);
  *part += '}';
}

}  // namespace

std::string ConvertedText::with_model(std::string_view model_id) const {
  std::string text;
  text.reserve(before_model.size() + model_id.size() + 2 + after_model.size());
  text += before_model;
  json::append_compact_string(text, model_id);
  text += after_model;
  return text;
}

Status check_unsupported_features(const Json& body) {
  const Json* output_format = find_member(find_member(body, "output_config"), "format");
  if (output_format != nullptr && !output_format->is_null()) {
    return unsupported_feature_error("Messages structured output constraints");
  }
  for (const char* key : {"background", "audio", "prediction"}) {
    if (is_requested(body, key)) return unsupported_feature_error(key);
  }
  if (asks_for_several_choices(body)) return unsupported_feature_error("multiple choices (n > 1)");
  return ok_status();
}

std::optional<Json> is_plain_text_format(std::optional<Json> format) {
  if (format && is_text(find_member(*format, "type"), "text")) return std::nullopt;
  return format;
}

Result<ConvertedRequest> convert_request(const Json& body, ApiFormat client, ApiFormat upstream,
                                         std::string_view model_id) {
  if (!body.is_object() && !body.is_null()) return body_shape_error();
  try {
    if (client == upstream) {
      ConvertedRequest same{body, {}};
      same.body["model"] = model_id;
      return same;
    }
    ConvertedRequest converted;
    RETURN_IF_ERROR(convert_across_formats(body, client, upstream, model_id, converted, nullptr));
    return converted;
  } catch (const Json::exception& e) {
    return conversion_exception_error(e);
  }
}

Result<ConvertedText> convert_request_text(const Json& body, ApiFormat client, ApiFormat upstream) {
  if (!body.is_object() && !body.is_null()) return body_shape_error();
  try {
    ConvertedRequest converted;
    ChatTextMembers text;
    if (client == upstream) {
      converted.body = body;
      converted.body["model"] = "";
    } else {
      RETURN_IF_ERROR(convert_across_formats(body, client, upstream, "", converted, &text));
    }
    ConvertedText out;
    out.context = std::move(converted.context);
    write_split_at_model(converted.body, text, out);
    return out;
  } catch (const Json::exception& e) {
    return conversion_exception_error(e);
  }
}

}  // namespace velmora::translation
