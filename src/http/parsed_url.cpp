#include "http/parsed_url.h"

#include <utility>

namespace velmora::http::detail {

ParsedUrl::~ParsedUrl() {
  if (handle_ != nullptr) curl_url_cleanup(handle_);
}

ParsedUrl::ParsedUrl(ParsedUrl&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), text_(std::move(other.text_)) {
  other.text_.clear();
}

ParsedUrl& ParsedUrl::operator=(ParsedUrl&& other) noexcept {
  std::swap(handle_, other.handle_);
  std::swap(text_, other.text_);
  return *this;
}

CURLU* ParsedUrl::parse(const std::string& url) {
  if (handle_ != nullptr && !text_.empty() && text_ == url) return handle_;
  // A fresh handle rather than a second URL set on the old one, which curl
  // would read relative to the first.
  if (handle_ != nullptr) curl_url_cleanup(handle_);
  text_.clear();
  handle_ = curl_url();
  if (handle_ == nullptr) return nullptr;
  // The flags curl itself parses a CURLOPT_URL with.
  if (curl_url_set(handle_, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(handle_);
    handle_ = nullptr;
    return nullptr;
  }
  text_ = url;
  return handle_;
}

}  // namespace velmora::http::detail
