/*
 * Checks that errors and values pass unchanged through the two propagation macros, and that an
 * Error given context still holds its cause. The helpers fail on zero and negative input.
 */
#include "common/result.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("not positive", ErrorKind::invalid_argument);
  return v;
}

Result<int> doubled(int v) {
  ASSIGN_OR_RETURN(int x, parse_positive(v));
  return x * 2;
}

// The parsed value is dropped: 1 reaches ok_status(), while 0 returns early with the parser's
// error.
Status check(int v) {
  RETURN_IF_ERROR(parse_positive(v));
  return ok_status();
}

TEST(Result, PropagatesValuesAndErrors) {
  EXPECT_EQ(doubled(4).value(), 8);
  auto bad = doubled(-1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "not positive");
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid_argument);
  EXPECT_TRUE(check(1).ok());
  EXPECT_EQ(check(0).error().message, "not positive");
}

TEST(Result, ContextKeepsCause) {
  Error e = Error::with_context("open Velmora database", make_error("disk I/O error"));
  EXPECT_EQ(e.message, "open Velmora database");
  // Must stop the test on failure, because the next line dereferences cause.
  ASSERT_TRUE(e.cause);
  EXPECT_EQ(e.cause->message, "disk I/O error");
  EXPECT_EQ(e.full_message(), "open Velmora database: disk I/O error");
}

}  // namespace
}  // namespace velmora
