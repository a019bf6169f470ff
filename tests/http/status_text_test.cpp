/*
 * Checks that status_with_reason puts a space between the number and its standard phrase, and that
 * a code without one, such as 299 or 0, keeps its number before a fixed marker.
 */
#include "http/status_text.h"

#include <gtest/gtest.h>

namespace velmora::http {
namespace {

TEST(StatusWithReason, StandardPhraseOrUnknownMarker) {
  struct Case {
    int status;
    const char* expected;
  };
  const Case cases[] = {
      {200, "200 OK"},
      {302, "302 Found"},
      {404, "404 Not Found"},
      {429, "429 Too Many Requests"},
      {500, "500 Internal Server Error"},
      {418, "418 I'm a teapot"},
      {299, "299 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_with_reason(c.status), c.expected) << c.status;
}

}  // namespace
}  // namespace velmora::http
