/*
 * Checks inspect_stored_request_log against the reader and writer of request logs: a stored text
 * may be called canonical only if parsing it and serializing the result gives the same bytes. The
 * tests start from texts the writer made, then replace or damage parts of them and compare the
 * verdict with a real round trip. Fixed tables cover the known forms, and seeded random edits
 * cover the rest. The shape's second flag, unnamed, is checked on the writer's own texts.
 */
#include "config/records/stored_request_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/json/writer.h"
#include "config/records/request_log.h"

namespace velmora::config {
namespace {

// What a text passed on as it is must satisfy: it reads, and writing what was
// read gives the same bytes.
void expect_written_back_unchanged(const std::string& text) {
  // The ASSERT leaves only this helper, not the test that called it, so a loop that wants to stop
  // at the first failure has to ask HasFailure itself.
  Result<RequestLog> parsed = parse_request_log(text);
  ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message;
  EXPECT_EQ(serialize_request_log(*parsed), text);
}

// Fills the members with values that are awkward to write: quotes, a backslash, control
// characters, non-ASCII text, zeros and the largest numbers. Later tests search the serialized
// form for these exact values, so changing one here can break their replacements.
RequestLog full_log() {
  RequestLog log;
  log.performance_model_id = "model-1";
  log.performance_fingerprint = "fp|a|b";
  // Written as 18446744073709551615, the text that the overflow cases below replace with larger
  // numbers.
  log.performance_context_tokens = std::numeric_limits<std::uint64_t>::max();
  log.performance_requires_vision = true;
  log.first_content_ms = 0;
  log.upstream_duration_ms = 4100;
  log.attempts = {Attempt{"Provider \"A\"", "m/1", 65535, 310}, Attempt{"", "", 0, 0}};
  log.id = "5d0c2f6e-8b1a-4c3e-9f70-123456789abc";
  log.created_at = "2026-12-16T05:30:00.123456+00:00";
  log.agent = "Claude Code";
  log.endpoint = "messages";
  log.requested_model = "velmora/auto";
  log.provider_name = "Prov\\ider";
  log.model_name = "模型 🚀";
  log.reason = "tab\there, line\nbreak, \x01\x1f\b\f\r and \x7f";
  log.streaming = true;
  log.status = "success";
  log.status_code = 200;
  log.duration_ms = 4460;
  log.first_byte_ms = 690;
  log.input_tokens = 18000;
  log.output_tokens = 0;
  log.cache_read_tokens = 12000;
  log.estimated_cost = 0.0113;
  log.error = "</script>";
  return log;
}

TEST(StoredRequestLog, WhatTheWriterWritesIsCanonical) {
  struct Case {
    const char* label;
    RequestLog log;
    bool unnamed;
  };
  std::vector<Case> cases = {{"defaults", RequestLog{}, true}, {"every member set", full_log(), false}};
  // Mixes both signs of zero, whole numbers, short decimals and values far from 1 in both
  // directions, so that the check meets both plain and exponent layouts; 5e-324 is the smallest
  // positive double.
  const double costs[] = {0.0,    -0.0,  1.0,    0.1,     1e-7,   1.5e-7, 1e16, 1.0e15, 123456.789,
                          5e-324, 1e300, 0.0001, 0.00001, 2.5e-5, 3.0,    1e21, -2.75};
  for (double cost : costs) {
    RequestLog log = full_log();
    log.estimated_cost = cost;
    cases.push_back({"cost", log, false});
  }
  // Each round sets just one of the three names; any one of them is enough for the log not to
  // count as unnamed.
  for (int named = 0; named < 3; ++named) {
    RequestLog log;
    log.requested_model = "velmora/model/a";
    (named == 0 ? log.performance_model_id : named == 1 ? log.provider_name : log.model_name) = "x";
    cases.push_back({"one name set", log, false});
  }
  // model_id is not one of those names: with it set and the three left empty, the log still counts
  // as unnamed.
  RequestLog direct;
  direct.requested_model = "velmora/model/a";
  direct.model_id = "a";
  cases.push_back({"direct, unnamed", direct, true});
  for (const Case& c : cases) {
    const std::string text = serialize_request_log(c.log);
    const StoredLogShape shape = inspect_stored_request_log(text);
    EXPECT_TRUE(shape.canonical) << c.label << ": " << text;
    EXPECT_EQ(shape.unnamed, c.unnamed) << c.label;
    expect_written_back_unchanged(text);
  }
}

TEST(StoredRequestLog, OtherFormsTheReaderAcceptsAreNotCanonical) {
  const std::string base = serialize_request_log(full_log());
  // Changes the first occurrence only. A search text that is absent fails the test, since the
  // unchanged base would say nothing about the case.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  struct Case {
    const char* label;
    std::string text;
  };
  const Case cases[] = {
      {"white space", " " + base},
      {"space after a colon", replaced("\"agent\":", "\"agent\": ")},
      {"a member missing", replaced(",\"error\":\"</script>\"", "")},
      {"an unknown member", replaced("{\"performance_model_id\"", "{\"extra\":1,\"performance_model_id\"")},
      {"members swapped", replaced("\"agent\":\"Claude Code\",\"endpoint\":\"messages\"",
                                   "\"endpoint\":\"messages\",\"agent\":\"Claude Code\"")},
      {"escaped slash", replaced("</script>", "<\\/script>")},
      {"escaped letter", replaced("Claude Code", "\\u0043laude Code")},
      {"upper-case hex", replaced("\\u001f", "\\u001F")},
      {"long form of a short escape", replaced("\\b", "\\u0008")},
      {"escaped non-ASCII", replaced("模型", "\\u6a21\\u578b")},
      {"integer cost", replaced("0.0113", "1")},
      {"cost with a trailing zero", replaced("0.0113", "0.01130")},
      {"cost in another exponent form", replaced("0.0113", "1.13e-2")},
      {"array form", "[\"model-1\"]"},
      {"empty object", "{}"},
  };
  for (const Case& c : cases) {
    // If the reader refused the text, a negative verdict would prove nothing about its form, so
    // acceptance is checked first.
    EXPECT_TRUE(parse_request_log(c.text).ok()) << c.label << ": the reader must accept it for the case to count";
    EXPECT_FALSE(inspect_stored_request_log(c.text).canonical) << c.label << ": " << c.text;
  }
  // The numbers sit just past their limits: 65536 is one above the 16-bit maximum and
  // 18446744073709551616 one above the 64-bit maximum. The longer and larger ones catch a check
  // that lets the value wrap around or looks only at the number of digits.
  for (const std::string& bad : {std::string(), std::string("null"), base + " x", base.substr(0, base.size() - 1),
                                 replaced("\"status_code\":200", "\"status_code\":65536"),
                                 replaced("\"duration_ms\":4460", "\"duration_ms\":04460"),
                                 replaced("18446744073709551615", "18446744073709551616"),
                                 replaced("18446744073709551615", "118446744073709551615"),
                                 replaced("18446744073709551615", "99999999999999999999"),
                                 replaced("Claude Code", "Claude\x01Code"), replaced("模型", "\xe6\xa8")}) {
    EXPECT_FALSE(inspect_stored_request_log(bad).canonical) << bad;
  }
}

// Strings are scanned a word at a time: a byte that needs a look (a quote, a
// backslash, a control character, a non-ASCII byte) is caught wherever it lies
// in the word, and a text is canonical exactly when it writes back unchanged
// (which a text with invalid UTF-8 never does: the reader relies on that).
TEST(StoredRequestLog, EveryByteOfAStringIsLookedAtWhereverItLies) {
  struct Byte {
    const char* label;
    std::string raw;  // as it stands inside the stored string
    bool canonical;
  };
  const Byte bytes[] = {
      {"plain", "z", true},
      {"short escape", "\\n", true},
      {"escaped quote", "\\\"", true},
      {"two-byte character", "\xc3\xa9", true},
      {"four-byte character", "\xf0\x9f\x9a\x80", true},
      {"raw control character", "\x01", false},
      {"raw tab", "\t", false},
      {"lone backslash", "\\q", false},
      {"long form of a short escape", "\\u000a", false},
      {"lone continuation byte", "\x80", false},
      {"byte 0xff", "\xff", false},
      {"overlong slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"truncated sequence", "\xe6\xa8", false},
  };
  // The marker has to be stored by the writer just as it stands and occur once, because the result
  // of find below goes straight into replace.
  const std::string kMarker = "@reason@";
  RequestLog log = full_log();
  log.reason = kMarker;
  for (const Byte& b : bytes) {
    // Eighteen successive offsets put the tested byte at each position of an eight-byte word at
    // least twice, wherever the string itself begins. The two endings put either the closing quote
    // or ten more letters behind it.
    for (std::size_t before = 0; before <= 17; ++before) {
      for (const std::string after : {"", "abcdefghij"}) {
        std::string text = serialize_request_log(log);
        const std::string value = std::string(before, 'x') + b.raw + after;
        text.replace(text.find(kMarker), kMarker.size(), value);
        const std::string label = std::string(b.label) + " after " + std::to_string(before) + " bytes";
        ASSERT_EQ(inspect_stored_request_log(text).canonical, b.canonical) << label << ": " << text;
        if (b.canonical) {
          expect_written_back_unchanged(text);
        } else {
          const Result<RequestLog> parsed = parse_request_log(text);
          EXPECT_TRUE(!parsed.ok() || serialize_request_log(*parsed) != text) << label;
        }
      }
    }
  }
}

// Costs in every layout near the plain decimals the writer uses most: the
// check calls a cost canonical exactly when the text writes back unchanged.
TEST(StoredRequestLog, CostsAreCanonicalExactlyWhenTheyWriteBack) {
  const std::string marker = "12345.5";
  RequestLog log = full_log();
  log.estimated_cost = 12345.5;
  const std::string base = serialize_request_log(log);
  ASSERT_NE(base.find(marker), std::string::npos);
  // The fixed seed repeats the same sequence on each run, so a failing cost can be produced again.
  std::mt19937 random(1217);
  auto digits = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + random() % 10);
    return out;
  };
  std::vector<std::string> costs = {
      "0.1", "0.01", "0.00001", "0.000001", "1.5", "-2.75", "0.0113", "0.10",  "00.1",  "01.5",  "1.",
      ".5",  "-0.0", "0.0",     "1e-7",     "1.0", "12.0",  "-.5",    "--1.5", "1.5e3", "0.1.2", "123456789012345.6"};
  for (int i = 0; i < 4000; ++i) {
    // The exponent runs from -8 to 15, as 0 to 23 less 8; the next line scales the power by a
    // factor from 0 to 1.
    const double magnitude = std::pow(10.0, static_cast<int>(random() % 24) - 8);
    const double value = magnitude * static_cast<double>(random()) / static_cast<double>(random.max());
    costs.push_back(json::format_f64(i % 2 == 0 ? value : -value));
    // Builds look-alikes that the writer may not produce: leading zeros, up to 17 digits before
    // the point, up to six zeros and 17 digits after it, or nothing after it at all.
    std::string near = (random() % 3 == 0 ? "0" : digits(1 + random() % 17)) + "." + std::string(random() % 7, '0') +
                       digits(random() % 18);
    if (random() % 4 == 0) near += "0";
    costs.push_back(random() % 5 == 0 ? "-" + near : near);
  }
  int canonical = 0;
  for (const std::string& cost : costs) {
    std::string text = base;
    text.replace(text.find(marker), marker.size(), cost);
    const Result<RequestLog> parsed = parse_request_log(text);
    // The round trip itself is the expected value, so no list of allowed layouts has to be kept
    // here.
    const bool writes_back = parsed.ok() && serialize_request_log(*parsed) == text;
    ASSERT_EQ(inspect_stored_request_log(text).canonical, writes_back) << cost;
    canonical += writes_back;
  }
  // The 4000 values from format_f64 are not enough to pass; at least one fixed or look-alike cost
  // must be canonical too. Without this floor, a check that refused everything along with the
  // reader would go unnoticed.
  EXPECT_GT(canonical, 4000) << "every cost the writer wrote, and some of the others";
}

// Whatever a damaged text looks like, it is called canonical only when it
// reads and writes back to itself.
TEST(StoredRequestLog, DamagedTextsAreCanonicalOnlyWhenTheyWriteBackUnchanged) {
  RequestLog log = full_log();
  log.reason = "ok";  // short escapes elsewhere keep the mutations spread over every kind of member
  const std::string base = serialize_request_log(log);
  // Holds the characters JSON is built from, plus a control character, DEL and the two separate
  // bytes of one non-ASCII character, so a single edit can also break the UTF-8.
  const std::string alphabet = "0123456789abcdefu-+.e\"\\,:{}[]ntrl \x01\x7f\xc3\xa9";
  std::mt19937 random(20261217);
  int canonical = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      const char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          text.erase(at, 1);
      }
    }
    // Only one direction is tested here: a text called canonical must round-trip, while a negative
    // verdict is passed over.
    if (!inspect_stored_request_log(text).canonical) continue;
    ++canonical;
    expect_written_back_unchanged(text);
    // Stops at the first bad text instead of reporting up to 20000 of them.
    if (HasFailure()) return;
  }
  EXPECT_GT(canonical, 100) << "some edits (a digit, a letter of a text) keep the writer's form";
}

}  // namespace
}  // namespace velmora::config
