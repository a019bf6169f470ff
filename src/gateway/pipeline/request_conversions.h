#pragma once
// One attempt's conversions of the client's request, one per upstream format.
// A conversion depends only on the body and the two formats (the model id is
// only written into "model"), so the routing step's check of every candidate
// and the exchange's request share one conversion per format instead of one
// per model. Belongs to one attempt; not thread-safe.

#include <array>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "config/records/api_format.h"
#include "config/records/provider_model.h"
#include "translation/request/convert_request.h"

namespace velmora::gateway {

class RequestConversions {
 public:
  // `body` is referenced for the object's lifetime.
  RequestConversions(const nlohmann::json& body, config::ApiFormat client_format);

  // Whether the request converts for `model` at `provider`: the upstream format
  // is the model's api_type, else the provider's ("Unsupported API protocol: {}"
  // when it does not parse); then the conversion's own error, if any. A format
  // converted before is not converted again.
  Status check(const config::Model& model, const config::Provider& provider);

  // The converted request for `model` at `provider` (its text takes the
  // model's id when written: ConvertedText::with_model), moved out of the
  // memo; none when its format was not converted here or did not convert, and
  // none for the client's own format, which needs no conversion (its check
  // only refuses a body that is neither an object nor null).
  std::optional<translation::ConvertedText> take(const config::Model& model, const config::Provider& provider);

 private:
  struct Entry {
    bool done = false;
    Status outcome = ok_status();
    std::optional<translation::ConvertedText> converted;
  };
  Entry& entry(config::ApiFormat upstream);

  const nlohmann::json& body_;
  config::ApiFormat client_format_;
  std::array<Entry, 3> entries_;
};

}  // namespace velmora::gateway
