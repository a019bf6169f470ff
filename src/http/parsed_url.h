#pragma once
// Internal to the HTTP client: a URL curl has parsed, kept with an easy handle
// in its pool. Given as CURLOPT_CURLU, it spares curl parsing the same text
// again at every transfer (a pooled handle mostly serves one provider's URL).

#include <string>

#include <curl/curl.h>

namespace velmora::http::detail {

// Move-only. The easy handle it was set on must be reset, given another, or
// cleaned up before this goes.
class ParsedUrl {
 public:
  ParsedUrl() = default;
  ~ParsedUrl();
  ParsedUrl(ParsedUrl&& other) noexcept;
  ParsedUrl& operator=(ParsedUrl&& other) noexcept;
  ParsedUrl(const ParsedUrl&) = delete;
  ParsedUrl& operator=(const ParsedUrl&) = delete;

  // `url` parsed as curl parses a CURLOPT_URL of an http(s) request, reusing
  // the last parse when the text is the same; nullptr when curl refuses it
  // (the text then goes to curl, which reports why at the transfer).
  CURLU* parse(const std::string& url);

 private:
  CURLU* handle_ = nullptr;
  std::string text_;  // what handle_ holds parsed; empty when none
};

}  // namespace velmora::http::detail
