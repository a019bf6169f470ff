/*
 * Converts message content between the wire formats by way of ContentPart. parse_content_parts
 * reads a content value, read_part picks a reader by each element's "type", and
 * render_content_part writes a part out for the target. Tool results hold content of their own, so
 * their reader calls parse_content_parts again. Texts and tool ids remain views into the Json that
 * was read, which must outlive the parts; image URLs, files and call arguments are held as
 * strings.
 */
#include "translation/request/content_parts.h"

#include "common/json/access.h"
#include "common/json/writer.h"
#include "translation/request/conversion_error.h"

namespace velmora::translation {
namespace {

// Used for checking, adding and removing the prefix alike. The three must agree, because the
// document writer cuts off exactly this many characters.
constexpr std::string_view kPdfDataPrefix = "data:application/pdf;base64,";

bool is_pdf_data_url(std::string_view data) {
  return data.starts_with(kPdfDataPrefix);
}

// Both kinds of source end as one URL string: media type "image/png" with data "AAAA" becomes
// "data:image/png;base64,AAAA", a form render_image_part can split again.
Result<ContentPart> read_image_source(const Json& part) {
  const Json* source = find_member(part, "source");
  const std::string_view type = text_or_empty(find_member(source, "type"));
  if (type == "base64") {
    const auto media_type = non_empty_text(find_member(source, "media_type"));
    if (!media_type) return missing_member_error("media_type");
    const auto data = non_empty_text(find_member(source, "data"));
    if (!data) return missing_member_error("data");
    std::string url = "data:";
    url.append(*media_type).append(";base64,").append(*data);
    return ContentPart{ContentPart::Image{std::move(url)}};
  }
  if (type == "url") {
    const auto url = non_empty_text(find_member(source, "url"));
    if (!url) return missing_member_error("url");
    return ContentPart{ContentPart::Image{std::string(*url)}};
  }
  return unsupported_feature_error(type);
}

// `holder` is the object carrying file_data and filename ("file" nests them).
Result<ContentPart> read_file(const Json* holder) {
  const auto data = non_empty_text(find_member(holder, "file_data"));
  if (!data) return missing_member_error("file_data");
  // Tested before the filename, so a non-PDF file without a name is refused for its kind and not
  // for the missing member.
  if (!is_pdf_data_url(*data)) return unsupported_feature_error("non-PDF file input");
  const auto filename = non_empty_text(find_member(holder, "filename"));
  if (!filename) return missing_member_error("filename");
  return ContentPart{ContentPart::File{std::string(*filename), std::string(*data)}};
}

Result<ContentPart> read_document(const Json& part) {
  const Json* source = find_member(part, "source");
  if (!is_text(find_member(source, "type"), "base64") ||
      !is_text(find_member(source, "media_type"), "application/pdf")) {
    return unsupported_feature_error("non-base64 PDF documents");
  }
  const Json* title = find_member(part, "title");
  // The title is optional, while the file forms of the other formats carry a filename, so a fixed
  // name stands in when it is absent or not a string. An empty title is kept.
  std::string filename = title != nullptr && title->is_string() ? title->get<std::string>() : "document.pdf";
  const auto data = non_empty_text(find_member(source, "data"));
  if (!data) return missing_member_error("data");
  // The source holds bare base64, so the prefix is added to give File the data URL it always
  // holds.
  return ContentPart{ContentPart::File{std::move(filename), std::string(kPdfDataPrefix) + std::string(*data)}};
}

// The input is written out as JSON text because ToolCall holds its arguments that way; an absent
// input becomes the text "null".
Result<ContentPart> read_tool_use(const Json& part) {
  const auto id = non_empty_text(find_member(part, "id"));
  if (!id) return missing_member_error("id");
  const auto name = non_empty_text(find_member(part, "name"));
  if (!name) return missing_member_error("name");
  const Json* input = find_member(part, "input");
  return ContentPart{ContentPart::ToolCall{*id, *name, input == nullptr ? "null" : json::compact_json(*input)}};
}

// The nested content is read as `messages`, the one format whose tool results come as content
// parts here. Nesting is followed by recursion, and an error in an inner part fails the whole
// result.
Result<ContentPart> read_tool_result(const Json& part) {
  const auto id = non_empty_text(find_member(part, "tool_use_id"));
  if (!id) return missing_member_error("tool_use_id");
  // A default Json is null, which parses to no parts, so a result without content gets an empty
  // list.
  static const Json kNoContent;
  const Json* content = find_member(part, "content");
  // Read in place: a conditional of a value and a temporary would copy the
  // whole content (a tool's output, often a file) first.
  ASSIGN_OR_RETURN(std::vector<ContentPart> inner,
                   parse_content_parts(content == nullptr ? kNoContent : *content, ApiFormat::messages));
  const Json* is_error = find_member(part, "is_error");
  // Only a JSON true marks a failure; the string "true" or the number 1 does not.
  const bool failed = is_error != nullptr && is_error->is_boolean() && is_error->get<bool>();
  return ContentPart{ContentPart::ToolResult{*id, std::move(inner), failed}};
}

// Appends one array element's part to `out` (none for a skipped thinking
// block): built in place, not handed back through a result and an optional.
Status read_part(const Json& part, ApiFormat client, std::vector<ContentPart>& out) {
  const Json* type_member = find_member(part, "type");
  if (type_member == nullptr || !type_member->is_string()) return unsupported_feature_error("");
  const std::string_view type = text_or_empty(type_member);
  // Appends a reader's part, or passes its error on and leaves `out` as it was.
  auto add = [&](Result<ContentPart> r) -> Status {
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
    return ok_status();
  };
  // Text has no missing-member check, unlike URLs and ids, since an empty text is a valid part.
  auto text = [&](const Json* value) {
    out.emplace_back().value.emplace<ContentPart::Text>(ContentPart::Text{text_or_empty(value)});
    return ok_status();
  };
  auto image = [&](std::string_view url) {
    out.emplace_back().value.emplace<ContentPart::Image>(ContentPart::Image{std::string(url)});
    return ok_status();
  };

  // Type names are matched whatever format the client speaks; `client` matters only for the two
  // tool types further down.
  if (type == "text" || type == "input_text" || type == "output_text") return text(find_member(part, "text"));
  if (type == "refusal") return text(find_member(part, "refusal"));
  if (type == "image_url") {
    // Here the address is nested, as in {"image_url":{"url":"..."}}; the "input_image" form below
    // has it directly as a string.
    const auto url = non_empty_text(find_member(find_member(part, "image_url"), "url"));
    if (!url) return missing_member_error("url");
    return image(*url);
  }
  if (type == "input_image") {
    const auto url = non_empty_text(find_member(part, "image_url"));
    if (!url) return missing_member_error("image_url");
    return image(*url);
  }
  if (type == "image") return add(read_image_source(part));
  if (type == "file") return add(read_file(find_member(part, "file")));
  if (type == "input_file") return add(read_file(&part));
  if (type == "document") return add(read_document(part));
  // Succeeds without appending, so the result can have fewer parts than the array has elements.
  if (type == "thinking" || type == "redacted_thinking") return ok_status();
  // From other clients these two types fall through to the error below, which names the type.
  if (client == ApiFormat::messages) {
    if (type == "tool_use") return add(read_tool_use(part));
    if (type == "tool_result") return add(read_tool_result(part));
  }
  return unsupported_feature_error(type);
}

Json text_object(std::string_view type, std::string_view text) {
  return Json{{"type", type}, {"text", text}};
}

}  // namespace

Result<std::vector<ContentPart>> parse_content_parts(const Json& content, ApiFormat client) {
  if (content.is_null()) return std::vector<ContentPart>{};
  if (content.is_string())
    return std::vector<ContentPart>{ContentPart{ContentPart::Text{content.get_ref<const std::string&>()}}};
  if (!content.is_array()) return content_shape_error();
  std::vector<ContentPart> parts;
  // An upper bound, as each element adds at most one part.
  parts.reserve(content.size());
  for (const Json& element : content) RETURN_IF_ERROR(read_part(element, client, parts));
  return parts;
}

Result<Json> render_image_part(std::string_view url, ApiFormat target) {
  switch (target) {
    case ApiFormat::chat_completions:
      return Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}};
    case ApiFormat::responses:
      return Json{{"type", "input_image"}, {"image_url", url}};
    // Leaves the switch because the `messages` form depends on the URL: data URLs are taken apart
    // below, other addresses are passed on whole.
    case ApiFormat::messages:
      break;
  }
  constexpr std::string_view kData = "data:";
  if (url.size() >= kData.size() && url.starts_with(kData)) {
    const std::string_view rest = url.substr(kData.size());
    constexpr std::string_view kMarker = ";base64,";
    // For "data:image/png;base64,AAAA" the rest is "image/png;base64,AAAA" and the marker is at 9,
    // so the media type is the first 9 characters and the data starts at 9 + 8 = 17.
    const std::size_t marker = rest.find(kMarker);
    if (marker == std::string_view::npos) return unsupported_feature_error("non-base64 data URLs");
    return Json{{"type", "image"},
                {"source", Json{{"type", "base64"},
                                {"media_type", rest.substr(0, marker)},
                                {"data", rest.substr(marker + kMarker.size())}}}};
  }
  return Json{{"type", "image"}, {"source", Json{{"type", "url"}, {"url", url}}}};
}

Result<Json> render_content_part(const ContentPart& part, ApiFormat target, std::string_view role) {
  if (const auto* text = std::get_if<ContentPart::Text>(&part.value)) {
    if (target == ApiFormat::responses) {
      // The role matters only here: `responses` tells the assistant's own text from everything
      // sent to it, so "user" and "system" both give "input_text".
      return text_object(role == "assistant" ? "output_text" : "input_text", text->text);
    }
    return text_object("text", text->text);
  }
  if (const auto* image = std::get_if<ContentPart::Image>(&part.value)) return render_image_part(image->url, target);
  if (const auto* file = std::get_if<ContentPart::File>(&part.value)) {
    switch (target) {
      case ApiFormat::chat_completions:
        return Json{{"type", "file"}, {"file", Json{{"filename", file->filename}, {"file_data", file->file_data}}}};
      case ApiFormat::responses:
        return Json{{"type", "input_file"}, {"filename", file->filename}, {"file_data", file->file_data}};
      case ApiFormat::messages:
        // Guards the substr below, which would throw on data shorter than the prefix and cut into
        // the payload of data that lacks it.
        if (!is_pdf_data_url(file->file_data)) return unsupported_feature_error("invalid PDF data");
        return Json{{"type", "document"},
                    {"title", file->filename},
                    {"source", Json{{"type", "base64"},
                                    {"media_type", "application/pdf"},
                                    {"data", file->file_data.substr(kPdfDataPrefix.size())}}}};
    }
  }
  // Image and file parts have returned for each target by now, so what arrives here is a tool call
  // or a tool result.
  return unsupported_feature_error("nested tool calls");
}

}  // namespace velmora::translation
