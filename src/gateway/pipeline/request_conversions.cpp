/*
 * Memoizes request conversions in an array indexed by upstream format. check fills an entry and
 * repeats its outcome for later candidates; take moves the text out and reopens the entry, so
 * check has to run before take.
 */
#include "gateway/pipeline/request_conversions.h"

#include <cstddef>
#include <utility>

namespace velmora::gateway {

RequestConversions::RequestConversions(const nlohmann::json& body, config::ApiFormat client_format)
    : body_(body), client_format_(client_format) {}

RequestConversions::Entry& RequestConversions::entry(config::ApiFormat upstream) {
  // The index is unchecked: the enum's values must stay below the array's size of 3.
  return entries_[static_cast<std::size_t>(upstream)];
}

Status RequestConversions::check(const config::Model& model, const config::Provider& provider) {
  ASSIGN_OR_RETURN(const config::ApiFormat upstream,
                   config::parse_api_format(config::effective_api_type(model, provider)));
  Entry& e = entry(upstream);
  // An array or string body in the client's own format goes on to convert_request_text, whose
  // result decides.
  if (!e.done && upstream == client_format_ && (body_.is_object() || body_.is_null())) {
    // The client's own format converts nothing: the exchange writes the
    // upstream body from the client's (prepare_upstream_request).
    e.done = true;
  } else if (!e.done) {
    Result<translation::ConvertedText> converted = translation::convert_request_text(body_, client_format_, upstream);
    // Failures are remembered too, so five candidates sharing a format cost one conversion.
    e.done = true;
    if (converted.ok()) {
      e.converted = std::move(converted).value();
    } else {
      e.outcome = std::move(converted).error();
    }
  }
  return e.outcome;
}

std::optional<translation::ConvertedText> RequestConversions::take(const config::Model& model,
                                                                   const config::Provider& provider) {
  const Result<config::ApiFormat> upstream = config::parse_api_format(config::effective_api_type(model, provider));
  if (!upstream.ok()) return std::nullopt;
  Entry& e = entry(*upstream);
  if (!e.converted) return std::nullopt;
  std::optional<translation::ConvertedText> out = std::move(e.converted);
  // A moved-from optional still holds a value, so it is reset; clearing `done` makes a later check
  // convert again.
  e.converted.reset();
  e.done = false;
  return out;
}

}  // namespace velmora::gateway
