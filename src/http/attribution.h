#pragma once
// Fixed headers that the product's own requests to a provider carry: the
// attribution headers (OpenRouter reads them; every other provider ignores
// them) and the Messages API version.

#include <string_view>

#include "http/http_types.h"

namespace velmora::http {

// The product's web-site address, sent as HTTP-Referer.
inline constexpr std::string_view kProductSiteUrl = "https://velmora.app";
inline constexpr std::string_view kProductTitle = "Velmora";

// The anthropic-version every request to a Messages API names.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// Appends "HTTP-Referer: <site>" and "X-Title: Velmora", in that order.
inline void append_attribution_headers(Headers& headers) {
  headers.push_back({"HTTP-Referer", std::string(kProductSiteUrl)});
  headers.push_back({"X-Title", std::string(kProductTitle)});
}

}  // namespace velmora::http
