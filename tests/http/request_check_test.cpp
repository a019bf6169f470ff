/*
 * Runs check_request and the helpers beside it over tables of good and bad requests. Header cases
 * go through with_header, which supplies an accepted URL so that only the header can cause a
 * refusal, while method and URL cases fill a Request directly. A sweep over the 256 byte values
 * then compares the helpers with rules written out by hand, and a last table covers scheme
 * recognition.
 */
#include "http/request_check.h"

namespace velmora::http {
namespace {

Request with_header(std::string name, std::string value) {
  Request r;
  r.url = "http://127.0.0.1/";
  r.headers.push_back({std::move(name), std::move(value)});
  return r;
}

TEST(RequestCheck, RefusesHeadersThatCouldSplitALine) {
  struct Case {
    const char* label;
    std::string name;
    std::string value;
    bool ok;
  };
  // The NUL row gives an explicit length of 3; built from the literal alone, the string would stop
  // at the zero byte and hold just "a".
  const Case cases[] = {
      {"plain", "authorization", "Bearer abc", true},
      {"tab inside value", "x-a", "a\tb", true},
      {"utf-8 value", "x-title", "Velmora \xE2\x86\x92", true},
      {"empty value", "x-empty", "", true},
      {"CR LF in value", "x-a", "a\r\nX-Evil: 1", false},
      {"bare LF in value", "x-a", "a\nb", false},
      {"bare CR in value", "x-a", "a\rb", false},
      {"NUL in value", "x-a", std::string("a\0b", 3), false},
      {"other control byte", "x-a", "a\x01", false},
      {"DEL", "x-a", "a\x7F", false},
      {"empty name", "", "secret-1", false},
      {"colon in name", "x:a", "secret-1", false},
      {"space in name", "x a", "secret-1", false},
      {"CR LF in name", "x-a\r\nX-Evil", "secret-1", false},
  };
  for (const Case& c : cases) {
    Status s = check_request(with_header(c.name, c.value));
    EXPECT_EQ(s.ok(), c.ok) << c.label;
    if (!s.ok()) {
      EXPECT_EQ(s.error().kind, ErrorKind::invalid_argument) << c.label;
      // The value may be a credential: it never appears in the message.
      if (!c.value.empty()) {
        // Searching for an empty string returns 0, not npos, so without the guard above a refused
        // header with an empty value would fail here.
        EXPECT_EQ(s.error().message.find(c.value), std::string::npos) << c.label;
      }
    }
  }
}

TEST(RequestCheck, MethodAndUrl) {
  struct Case {
    const char* label;
    std::string method;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"get http", "GET", "http://127.0.0.1:1/x", true},
      {"post https", "POST", "https://api.example.test/v1/chat/completions", true},
      {"scheme letters in capitals", "GET", "HTTPS://Example.test/", true},
      {"ftp refused", "GET", "ftp://example.test/", false},
      {"file refused", "GET", "file:///etc/passwd", false},
      {"no scheme", "GET", "example.test/", false},
      {"empty url", "GET", "", false},
      {"space in url", "GET", "http://a/b c", false},
      {"CR LF in url", "GET", "http://a/\r\nX-Evil: 1", false},
      {"method with space", "GET /x", "http://a/", false},
      {"empty method", "", "http://a/", false},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.url = c.url;
    EXPECT_EQ(check_request(r).ok(), c.ok) << c.label;
  }
}

TEST(RequestCheck, EveryByteIsClassedByItsRule) {
  // The rules as the header states them, byte by byte, against the checks'
  // lookup table (signedness or a bound off by one would show at 0x1F/0x20,
  // 0x7E..0x80 or 0xFF).
  const std::string_view tchars = "!#$%&'*+-.^_`|~";
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    // The count constructor keeps byte 0 as a one-character string.
    const std::string one(1, static_cast<char>(c));
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    EXPECT_EQ(is_http_token(one), alnum || tchars.find(static_cast<char>(c)) != std::string_view::npos) << b;
    // Setting the byte between two letters keeps a tab or space away from the ends, so the result
    // is about an inner byte.
    EXPECT_EQ(is_clean_header_value("a" + one + "b"), c == '\t' || (c >= 0x20 && c != 0x7F)) << b;
    Request r;
    r.url = "http://a/" + one;
    // URLs are stricter than header values: tab (0x09) and space (0x20) pass above but are refused
    // here.
    EXPECT_EQ(check_request(r).ok(), c > 0x20 && c != 0x7F) << b;
  }
}

TEST(RequestCheck, SchemeOf) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://a", "http"}, {"HtTpS://a", "https"}, {"HTTP://a", "http"}, {"httpS://", "https"},
      {"https:/a", ""},     {"httpx://a", ""},      {"https", ""},        {"http:", ""},
      {"https//a", ""},     {"htt://a", ""},        {"ss://a", ""},       {"", ""},
  };
  for (const auto& [url, scheme] : cases) EXPECT_EQ(http_scheme_of(url), scheme) << url;
}

}  // namespace
}  // namespace velmora::http
