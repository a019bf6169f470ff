// Judging a provider test's reply: which replies count as usable output, the
// failure heads, and the detail (pretty JSON, redaction, cut, empty body).

#include "diagnostics/provider_test/provider_reply.h"

#include <gtest/gtest.h>

namespace velmora::diagnostics {
namespace {

// The failure text of a 2xx reply judged a failure.
std::string api_error(std::string_view detail) {
  // Used only for replies in the 2xx range, where the status says nothing about the failure.
  // Outside that range the head names the HTTP status instead.
  std::string text = "Provider returned an API error or invalid model response";
  text += '\n';
  text.append(detail);
  return text;
}

// A reply passes when its status is 200 to 299, its body is a single JSON object without a sign of
// an error, and it holds some output. Reasoning counts as output, but blank text does not, not
// even a wide Unicode space. A reply cut off by the token limit passes without text if a whole,
// positive number of tokens was used: 16 passes, 0 and 1.5 do not. A message whose role is "user"
// does not count even with 3 tokens.
TEST(CheckProviderReply, JudgesEachReplyShape) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {"chat text", 200, R"({"choices":[{"message":{"role":"assistant","content":"OK"}}]})", true},
      {"chat blank text", 200, R"({"choices":[{"message":{"content":" \n\u3000"}}]})", false},
      {"chat content parts", 200, R"({"choices":[{"message":{"content":[{"type":"text","text":"OK"}]}}]})", true},
      {"chat thinking part", 200, R"({"choices":[{"message":{"content":[{"thinking":"hm"}]}}]})", true},
      {"chat reasoning_content", 200, R"({"choices":[{"message":{"content":null,"reasoning_content":"r"}}]})", true},
      {"chat reasoning", 200, R"({"choices":[{"message":{"content":"","reasoning":"r"}}]})", true},
      {"second choice has text", 200, R"({"choices":[{"message":{"content":""}},{"message":{"content":"OK"}}]})", true},
      {"content of wrong type", 200, R"({"choices":[{"message":{"content":5}}]})", false},
      {"message not an object", 200, R"({"choices":[{"message":"OK"}]})", false},
      {"length with completion tokens", 200,
       R"({"choices":[{"finish_reason":"length","message":{"role":"assistant","content":null}}],"usage":{"completion_tokens":16}})",
       true},
      {"length with zero completion tokens", 200,
       R"({"choices":[{"finish_reason":"length","message":{"role":"assistant","content":null}}],"usage":{"completion_tokens":0}})",
       false},
      {"length with fractional tokens", 200,
       R"({"choices":[{"finish_reason":"length","message":{"role":"assistant"}}],"usage":{"completion_tokens":1.5}})",
       false},
      {"length from a user role", 200,
       R"({"choices":[{"finish_reason":"length","message":{"role":"user"}}],"usage":{"completion_tokens":3}})", false},
      {"messages text", 200, R"({"type":"message","content":[{"type":"text","text":"OK"}]})", true},
      {"messages thinking only", 200, R"({"content":[{"type":"thinking","thinking":"..."}]})", true},
      {"messages truncated", 200,
       R"({"type":"message","content":[],"stop_reason":"max_tokens","usage":{"output_tokens":16}})", true},
      {"messages truncated without tokens", 200,
       R"({"type":"message","content":[],"stop_reason":"max_tokens","usage":{"output_tokens":0}})", false},
      {"responses message", 200, R"({"output":[{"type":"message","content":[{"type":"output_text","text":"OK"}]}]})",
       true},
      {"responses reasoning item", 200, R"({"output":[{"type":"reasoning","summary":[]}]})", true},
      {"responses empty message", 200, R"({"output":[{"type":"message","content":[{"text":"  "}]}]})", false},
      {"null error does not count", 200, R"({"error":null,"choices":[{"message":{"content":"OK"}}]})", true},
      {"error member fails", 200, R"({"error":{"message":"bad"},"choices":[{"message":{"content":"OK"}}]})", false},
      {"type error fails", 200, R"({"type":"error","content":[{"text":"OK"}]})", false},
      {"status failed fails", 200, R"({"status":"failed","output":[{"type":"reasoning"}]})", false},
      {"201 is 2xx", 201, R"({"choices":[{"message":{"content":"OK"}}]})", true},
      {"299 is still 2xx", 299, R"({"choices":[{"message":{"content":"OK"}}]})", true},
      {"300 fails", 300, R"({"choices":[{"message":{"content":"OK"}}]})", false},
      {"199 fails", 199, R"({"choices":[{"message":{"content":"OK"}}]})", false},
      {"not JSON", 200, "OK", false},
      {"trailing garbage", 200, R"({"choices":[{"message":{"content":"OK"}}]} x)", false},
      {"JSON array", 200, R"([{"choices":[{"message":{"content":"OK"}}]}])", false},
      {"empty object", 200, "{}", false},
  };
  for (const Case& c : cases) {
    // Only the verdict is compared here; the wording of failures has its own test below.
    EXPECT_EQ(check_provider_reply(c.status, c.body, std::nullopt).ok(), c.ok) << c.label;
  }
}

// The detail is chosen in steps. A blank body gives a fixed sentence, JSON with an error member
// that is not null shows that member alone, other JSON is shown whole, and anything else appears
// as text. JSON is indented by two spaces with sorted keys, which is why "code" comes before
// "message" although the reply had them the other way round.
TEST(CheckProviderReply, FailureTextHasHeadLineBreakAndDetail) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"500 with an empty body", 500, "", "Provider returned HTTP 500 Internal Server Error\nEmpty response body"},
      {"blank body", 503, " \n ", "Provider returned HTTP 503 Service Unavailable\nEmpty response body"},
      {"unknown code", 599, "down", "Provider returned HTTP 599 <unknown status code>\ndown"},
      {"302 shows its body", 302, "moved", "Provider returned HTTP 302 Found\nmoved"},
      {"error member pretty", 200, R"({"error":{"message":"no such model","code":404}})",
       api_error("{\n  \"code\": 404,\n  \"message\": \"no such model\"\n}")},
      {"string error keeps its quotes", 400, R"({"error":"bad key"})",
       "Provider returned HTTP 400 Bad Request\n\"bad key\""},
      {"whole body when error is null", 200, R"({"error":null,"choices":[]})",
       api_error("{\n  \"choices\": [],\n  \"error\": null\n}")},
      {"zero completion tokens shows the pretty body", 200,
       R"({"usage":{"completion_tokens":0},"choices":[{"finish_reason":"length","message":{"role":"assistant","content":null}}]})",
       api_error("{\n  \"choices\": [\n    {\n      \"finish_reason\": \"length\",\n      \"message\": {\n        "
                 "\"content\": null,\n        \"role\": \"assistant\"\n      }\n    }\n  ],\n  \"usage\": {\n    "
                 "\"completion_tokens\": 0\n  }\n}")},
      {"invalid UTF-8 text body", 502, "bad \xFF gateway",
       "Provider returned HTTP 502 Bad Gateway\nbad \xEF\xBF\xBD gateway"},
  };
  for (const Case& c : cases) {
    // Passed without a key, so redaction plays no part in the expected texts.
    const Status s = check_provider_reply(c.status, c.body, std::nullopt);
    // Stops before error() is read, which only makes sense on a failed status.
    ASSERT_FALSE(s.ok()) << c.label;
    EXPECT_EQ(s.error().message, c.expected) << c.label;
  }
}

// The key is trimmed before the search, so "  sk-123 " still matches sk-123 in the reply. In JSON
// the key may also appear in escaped form: quotes and backslashes inside it gain a backslash each,
// and that whole spelling has to be replaced without leaving stray escapes behind. A key that is
// blank after trimming must be skipped, because an empty search text would match everywhere.
TEST(ProviderFailureDetail, RedactsTheTrimmedKeyRawAndEscaped) {
  struct Case {
    const char* label;
    std::string body;
    std::optional<std::string> key;
    std::string expected;
  };
  const Case cases[] = {
      {"echoed key in JSON", R"({"error":{"message":"key sk-123 is invalid"}})", std::string("  sk-123 "),
       "{\n  \"message\": \"key [REDACTED] is invalid\"\n}"},
      {"every occurrence", "sk-1 and sk-1", std::string("sk-1"), "[REDACTED] and [REDACTED]"},
      {"escaped form inside JSON", R"({"error":"bad \"q\\k\" key"})", std::string("\"q\\k\""),
       "\"bad [REDACTED] key\""},
      {"key the upstream wrote with escapes", R"({"error":"bad key s\u006b-1"})", std::string("sk-1"),
       "\"bad key [REDACTED]\""},
      {"blank key redacts nothing", "text", std::string("   "), "text"},
      {"no key", "sk-1", std::nullopt, "sk-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(provider_failure_detail(c.body, c.key), c.expected) << c.label;
  }
}

// Regression: a reply that is not one JSON document was shown raw, so a key the
// upstream wrote with JSON escapes (an escaped slash, hex escapes, also in a
// reply nested deeper than the reader's limit) reached the user.
TEST(ProviderFailureDetail, RedactsEveryJsonEscapedFormBeforeChoosingHowToShowTheReply) {
  // Two hundred levels are beyond what the reader accepts, so this reply is valid JSON that is
  // nevertheless shown as text. The expected value keeps the brackets on one line, which shows
  // that it was not pretty printed.
  const std::string deep_open(200, '[');
  const std::string deep_close(200, ']');
  struct Case {
    const char* label;
    std::string body;
    std::string key;
    std::string expected;
  };
  const Case cases[] = {
      {"escaped slash in a text reply", R"(upstream said: "sk\/live\/42" is bad)", "sk/live/42",
       R"(upstream said: "[REDACTED]" is bad)"},
      {"hex escapes in a text reply", R"(<p>\u0073\u006B-1</p>)", "sk-1", "<p>[REDACTED]</p>"},
      {"mixed hex case and literal characters", R"(x \u0073K\u002d1 y)", "sK-1", "x [REDACTED] y"},
      {"surrogate pair for one character", R"(k\ud83d\ude00 and k\uD83D\uDE00)", "k\xF0\x9F\x98\x80",
       "[REDACTED] and [REDACTED]"},
      {"literal backslash in the key, text reply", R"(a\b then a\\b)", "a\\b", "[REDACTED] then [REDACTED]"},
      {"escaped slash inside JSON", R"({"error":"bad sk\/x"})", "sk/x", "\"bad [REDACTED]\""},
      {"hex escapes in a reply deeper than the reader's limit", deep_open + R"("\u0073k-9")" + deep_close, "sk-9",
       deep_open + "\"[REDACTED]\"" + deep_close},
      {"an unrelated escape is kept", R"(sk-2 \u0041)", "sk-3", R"(sk-2 \u0041)"},
      {"a key prefix alone is kept", R"(\u0073k-)", "sk-1", R"(\u0073k-)"},
  };
  for (const Case& c : cases) {
    // The key has to be recognised however its characters are spelled, with plain characters and
    // escapes mixed freely and hex digits in either case. A character outside the basic plane
    // takes two escapes, which must be matched as one character. Escapes that are not part of a
    // full match stay as written: an escaped "sk-" is kept when the key is "sk-1".
    const std::string detail = provider_failure_detail(c.body, c.key);
    EXPECT_EQ(detail, c.expected) << c.label;
  }
  // Through the whole check as well, where the shown text is the error message.
  const Status s = check_provider_reply(401, deep_open + R"("\u0073k-9")" + deep_close, std::string("sk-9"));
  // Needed before the error text is read below.
  ASSERT_FALSE(s.ok());
  // The doubled backslash stands for one in the text, so this looks for the escaped spelling as
  // the upstream sent it. The next line makes sure the key was replaced and not merely lost with
  // the rest of the reply.
  EXPECT_EQ(s.error().message.find("\\u0073k-9"), std::string::npos);
  EXPECT_NE(s.error().message.find("[REDACTED]"), std::string::npos);
}

// Invalid UTF-8 is replaced per ill-formed run, not per byte. E6 97 is the valid start of a
// three-byte character, so the pair becomes one replacement; C0 can never start a character, so C0
// AF becomes two. When a sequence breaks off, the byte that broke it is read again on its own,
// which is why the x after E6 97 survives.
TEST(ProviderFailureDetail, TextBodyReplacesEachIllFormedSubsequenceOnce) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"valid text unchanged", "a\xC3\xA9\xF0\x9F\x98\x80", "a\xC3\xA9\xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + r + "b"},
      {"truncated three-byte is one replacement", "a\xE6\x97", "a" + r},
      {"truncated four-byte then text", "\xF0\x9F\x98x", r + "x"},
      {"overlong is one per byte", "\xC0\xAF", r + r},
      {"surrogate is one per byte", "\xED\xA0\x80", r + r + r},
      {"F0 with too-low second byte", "\xF0\x80\x80", r + r + r},
      {"invalid lead", "x\xFF", "x" + r},
      {"bad continuation keeps the next byte", "\xE6\x97x\xC3\xA9", r + "x\xC3\xA9"},
  };
  // No key is given, so each difference between body and result comes from the UTF-8 repair.
  for (const Case& c : cases) EXPECT_EQ(provider_failure_detail(c.body, std::nullopt), c.expected) << c.label;
}

TEST(ProviderFailureDetail, CutsToFourThousandCharactersNotBytes) {
  // 4100 characters of two bytes make 8200 bytes. Keeping 4000 characters leaves 8000 bytes,
  // whereas a limit counted in bytes would have kept only half as many.
  std::string body;
  for (int i = 0; i < 4100; ++i) body += "\xC3\xA9";  // é, two bytes each
  const std::string detail = provider_failure_detail(body, std::nullopt);
  EXPECT_EQ(detail.size(), 8000u);
  EXPECT_EQ(detail, body.substr(0, 8000));

  // Redaction comes before the cut, so a key across the boundary never shows in part.
  const std::string key = "SECRETKEY";
  // 3995 characters plus the nine of the key make 4004, so the limit of 4000 falls inside the key.
  // Cutting first would leave "SECRE", which no longer matches the key and would be shown.
  std::string padded(3995, 'x');
  padded.append(key);
  std::string expected(3995, 'x');
  // Replacing the key first gives 3995 plus ten characters, of which the cut keeps five from the
  // marker.
  expected.append("[REDA");
  const std::string cut = provider_failure_detail(padded, key);
  EXPECT_EQ(cut, expected);
  EXPECT_EQ(cut.find("SECR"), std::string::npos);
}

TEST(ProviderFailureDetail, NestingBeyondTheReaderLimitIsShownAsText) {
  // The pretty writer recurses; a reply nested this deep is shown as raw text.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The status is 200, so the failure comes from the body alone and the text gets the head for API
  // errors.
  const Status s = check_provider_reply(200, deep, std::nullopt);
  ASSERT_FALSE(s.ok());
  // The reply is 10000 characters long, so the usual cut applies as well. The 4000 that remain are
  // all opening brackets, with no line breaks or indentation from the pretty writer.
  EXPECT_EQ(s.error().message, api_error(deep.substr(0, 4000)));
}

// Runs the whole path once: the key handed to the check must reach the detail, and the head, the
// line break and the indented error member must still surround the redacted text.
TEST(ProviderFailureDetail, KeyInsideTheReplyStaysHiddenInTheFullText) {
  const Status s =
      check_provider_reply(401, R"({"error":{"message":"Invalid key: sk-live-42"}})", std::string("sk-live-42"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "Provider returned HTTP 401 Unauthorized\n{\n  \"message\": \"Invalid key: [REDACTED]\"\n}");
}

}  // namespace
}  // namespace velmora::diagnostics
