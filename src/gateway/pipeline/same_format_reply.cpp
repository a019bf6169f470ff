#include "gateway/pipeline/same_format_reply.h"

#include <charconv>

#include "common/json/access.h"
#include "common/json/writer.h"

namespace velmora::gateway {
namespace {

constexpr std::string_view kError = "error";
constexpr std::string_view kCode = "code";
// Where a reply's text starts: a usual reply fits without growing it.
constexpr std::size_t kReplyReserve = 1024;

// The status an error's code names: from 400 to 599.
std::optional<std::uint16_t> code_status(std::int64_t code) {
  if (code < 400 || code > 599) return std::nullopt;
  return static_cast<std::uint16_t>(code);
}

}  // namespace

std::uint16_t error_reply_status(const nlohmann::json& value, std::uint16_t status) {
  if (!value.is_object()) return status;
  const auto error = value.find(kError);
  if (error == value.end() || error->is_null()) return status;
  const auto code = error->is_object() ? error->find(kCode) : error->end();
  if (code == error->end() || !code->is_number_integer()) return 502;
  // An unsigned code past the signed range reads as a negative one.
  return code_status(code->get<std::int64_t>()).value_or(502);
}

std::uint16_t error_reply_status(const translation::CompactDocument& document, std::uint16_t status) {
  const std::optional<std::string_view> error = document.member(kError);
  if (!error || *error == "null") return status;
  if (error->front() != '{') return 502;
  // The error's compact text reads back as itself, with its members.
  const std::optional<translation::CompactDocument> inner = translation::compact_json_document(*error);
  const std::optional<std::string_view> code = inner ? inner->member(kCode) : std::nullopt;
  if (!code) return 502;
  // Only an integer's whole text reads as one: a compact float holds a '.' or
  // an exponent, and an unsigned code past the signed range does not fit.
  std::int64_t c = 0;
  const auto [end, ec] = std::from_chars(code->data(), code->data() + code->size(), c);
  if (ec != std::errc() || end != code->data() + code->size()) return 502;
  return code_status(c).value_or(502);
}

std::string compact_reply_text(const nlohmann::json& value) {
  std::string text;
  text.reserve(kReplyReserve);
  json::append_compact_json(text, value);
  return text;
}

std::optional<SameFormatReply> same_format_reply(std::string_view body, std::uint16_t status) {
  if (std::optional<translation::CompactDocument> document = translation::compact_json_document(body)) {
    const std::uint16_t reply_status = error_reply_status(*document, status);
    return SameFormatReply{reply_status, std::move(*document), true};
  }
  Result<nlohmann::json> value = translation::parse_json_document(body);
  if (!value.ok()) return std::nullopt;
  return SameFormatReply{error_reply_status(*value, status), {compact_reply_text(*value), {}}, false};
}

}  // namespace velmora::gateway
