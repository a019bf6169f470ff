/*
 * Exercises the parts of a debug curl run separately: the request checks, the table of running
 * ids, the conversion of reply headers, the proxy address and the retrying wait for a request log.
 * One test also drives debug_curl as a whole, to fix the order in which its refusals are decided.
 * The table hands out a token on admission; cancelling fires that token, and finishing passes it
 * back so that two runs under one id can be told apart. Most tests are tables of rows, where an
 * empty error means the input is accepted.
 */
#include "diagnostics/debug/debug_curl.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>

#include "debug_test_support.h"
#include "diagnostics/debug/loopback_exchange.h"
#include "support/run_async_support.h"

namespace velmora::diagnostics {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The endpoint must match one of the accepted paths exactly, without a leading slash, and the body
// must be a JSON object, which may be empty. Json("{}") is a JSON string that holds two characters
// and is not parsed into an object, so it is refused like an array or null.
TEST(DebugCurlChecks, EndpointBodyAndSize) {
  struct Row {
    const char* label;
    std::string endpoint;
    Json body;
    std::string_view error;
  };
  const Row rows[] = {
      {"chat", "chat/completions", Json::object(), ""},
      {"responses", "responses", Json{{"a", 1}}, ""},
      {"messages", "messages", Json{{"a", 1}}, ""},
      {"underscore_endpoint", "chat_completions", Json::object(), kBadCurlRequest},
      {"leading_slash", "/messages", Json::object(), kBadCurlRequest},
      {"gemini_path", "models/x:generateContent", Json::object(), kBadCurlRequest},
      {"array_body", "messages", Json::array(), kBadCurlRequest},
      {"text_body", "messages", Json("{}"), kBadCurlRequest},
      {"null_body", "messages", Json(nullptr), kBadCurlRequest},
  };
  for (const Row& row : rows) {
    auto got = check_debug_curl_request(row.endpoint, row.body);
    if (row.error.empty()) {
      EXPECT_TRUE(got.ok()) << row.label;
    } else {
      ASSERT_FALSE(got.ok()) << row.label;
      EXPECT_EQ(got.error().message, row.error) << row.label;
    }
  }
}

// The size must be at least 8, because the subtraction is unsigned and would wrap below that. The
// letter x needs no escaping, so each one adds a single byte: body_of_size(10) gives {"a":"xx"},
// ten bytes in compact form.
Json body_of_size(std::size_t bytes) {
  // {"a":"..."} is 8 bytes around the text.
  return Json{{"a", std::string(bytes - 8, 'x')}};
}

TEST(DebugCurlChecks, BodyOf24MiBIsAcceptedAndOneMoreByteRefused) {
  auto exact = check_debug_curl_request("responses", body_of_size(kMaxDebugRequestBytes));
  ASSERT_TRUE(exact.ok());
  // An accepted request comes back as its serialized text, so the length measured here is that of
  // the compact JSON.
  EXPECT_EQ(exact->size(), kMaxDebugRequestBytes);
  auto over = check_debug_curl_request("responses", body_of_size(kMaxDebugRequestBytes + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, kCurlRequestTooLarge);
}

TEST(DebugCurlChecks, BodyTextIsCompactWithSortedMembers) {
  // nlohmann::json keeps object members in key order and a compact dump has no spaces, so z moves
  // behind a, and the nested y behind b. Array order stays as given.
  auto text = check_debug_curl_request("messages", Json::parse(R"({ "z": 1, "a": {"y": [1, 2], "b": null} })"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"a":{"b":null,"y":[1,2]},"z":1})");
}

// The order under test is: form of the request, its size, whether the gateway runs, then whether
// the id is taken. Each row breaks its own rule and the later ones too. The first row has a bad
// endpoint, one byte too many, a stopped gateway and a busy id, yet must report the bad endpoint.
TEST(DebugCurlRun, CheckOrder) {
  test_support::FakeGateway gateway(1);
  DebugCurlRuns runs;
  // The returned token is dropped at once, so the table itself has to keep the id reserved for all
  // rows.
  ASSERT_NE(runs.admit("busy"), nullptr);
  struct Row {
    const char* label;
    bool running;
    std::string id;
    std::string endpoint;
    Json body;
    std::string_view error;
  };
  const Row rows[] = {
      {"invalid_request_before_size_and_gateway", false, "busy", "chat", body_of_size(kMaxDebugRequestBytes + 1),
       kBadCurlRequest},
      {"size_before_gateway", false, "busy", "messages", body_of_size(kMaxDebugRequestBytes + 1), kCurlRequestTooLarge},
      {"exact_size_passes_to_gateway_test", false, "busy", "messages", body_of_size(kMaxDebugRequestBytes),
       kGatewayNotStarted},
      {"gateway_before_running_id", false, "busy", "messages", Json::object(), kGatewayNotStarted},
      {"running_id", true, "busy", "messages", Json::object(), kCurlAlreadyRunning},
  };
  for (const Row& row : rows) {
    gateway.set_running(row.running);
    test_support::ProgressLog progress;
    DebugCurlInput in{row.id, row.endpoint, row.body, {}};
    auto got = velmora::test_support::run_async(debug_curl(gateway.env(), in, progress.sink(), runs));
    ASSERT_FALSE(got.ok()) << row.label;
    EXPECT_EQ(got.error().message, row.error) << row.label;
    EXPECT_TRUE(progress.messages().empty()) << row.label << ": refused before the start message";
  }
  EXPECT_TRUE(runs.contains("busy")) << "a refused run leaves the running one in place";
}

TEST(DebugCurlRuns, AdmitRefusesARunningIdAndCancelFiresItsSignal) {
  DebugCurlRuns runs;
  RunToken a = runs.admit("x");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(runs.admit("x"), nullptr);
  RunToken other = runs.admit("y");
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(runs.cancel("never-started"));
  // Cancelling does two things: it fires the token and it frees the id. That is why the id is gone
  // straight afterwards and a second cancel finds nothing, while the run under y keeps its own
  // unfired token.
  EXPECT_TRUE(runs.cancel("x"));
  EXPECT_TRUE(a->fired());
  EXPECT_FALSE(other->fired());
  EXPECT_FALSE(runs.contains("x"));
  EXPECT_FALSE(runs.cancel("x")) << "already cancelled";
}

// The cancelled run's late clean-up must not remove the run that took its id.
TEST(DebugCurlRuns, StaleRunFinishingLateLeavesTheNewRunWithTheSameId) {
  DebugCurlRuns runs;
  RunToken old_run = runs.admit("x");
  ASSERT_TRUE(runs.cancel("x"));
  RunToken new_run = runs.admit("x");
  ASSERT_NE(new_run, nullptr);
  // The id matches the new run but the token belongs to the old one, so finish has to compare
  // tokens and not just ids.
  runs.finish("x", old_run);
  EXPECT_TRUE(runs.contains("x"));
  EXPECT_EQ(runs.admit("x"), nullptr) << "the id stays reserved for the new run";
  EXPECT_TRUE(runs.cancel("x"));
  EXPECT_TRUE(new_run->fired());
  // The cancel has already removed the entry, so this finish has nothing left to remove and must
  // simply do no harm.
  runs.finish("x", new_run);
  EXPECT_FALSE(runs.contains("x"));
}

TEST(DebugCurlRuns, SignalWaitResumesWhenFiredFromAnotherThread) {
  // The thread's lambda copies the shared pointer, so the signal stays alive for as long as either
  // side needs it.
  auto signal = std::make_shared<RunCancelSignal>();
  std::thread firer([signal] {
    std::this_thread::sleep_for(20ms);
    signal->fire();
  });
  // EXPECT is used so that a failure still reaches the join below; destroying a joinable
  // std::thread would terminate the program.
  EXPECT_TRUE(velmora::test_support::run_async(signal->wait()));
  firer.join();
  // Already fired: resumes at once.
  EXPECT_TRUE(velmora::test_support::run_async(signal->wait()));
}

TEST(ReplyHeaderObject, LowerCaseNamesLastValueAndVisibleText) {
  const http::Headers headers = {
      {"Content-Type", "application/json"},
      {"X-Dup", "first"},
      {"x-dup", "second"},
      {"X-Tab", "a\tb"},
      {"X-Utf8", "caf\xC3\xA9"},
      {"X-Del", "a\x7f"},
  };
  // Names are lower-cased, and of two headers that then share a name the later value wins. A value
  // with a non-ASCII or DEL byte keeps its name but becomes empty text; a tab is allowed.
  EXPECT_EQ(reply_header_object(headers), (Json{{"content-type", "application/json"},
                                                {"x-dup", "second"},
                                                {"x-tab", "a\tb"},
                                                {"x-utf8", ""},
                                                {"x-del", ""}}));
  // Unlike the object above, this lookup returns the first of the duplicates: "first" here,
  // "second" there.
  EXPECT_EQ(first_header_text(headers, "x-dup"), "first");
  EXPECT_EQ(first_header_text(headers, "x-utf8"), "");
  EXPECT_EQ(first_header_text(headers, "missing"), "");
}

TEST(DebugProxyUrl, JoinsPortAndEndpoint) {
  EXPECT_EQ(debug_proxy_url(9527, "chat/completions"), "http://127.0.0.1:9527/v1/chat/completions");
  EXPECT_EQ(debug_proxy_url(1, "messages"), "http://127.0.0.1:1/v1/messages");
}

// Times this thread gave up the processor of its own accord (a sleep or a wait).
long voluntary_switches() {
  // RUSAGE_THREAD is specific to Linux and counts the calling thread alone, so the switches of
  // other threads do not disturb the figure.
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// Both waits retry the lookup up to five times and stop at the first log found. They differ for an
// empty id: the general wait returns without a lookup, while the curl wait looks it up like any
// other id.
TEST(RequestLogWait, TriesPausesAndEmptyIds) {
  struct Row {
    const char* label;
    bool curl;  // wait_for_curl_request_log
    std::string id;
    int found_on_try;  // 0: never
    bool read_errors;  // every try fails
    std::size_t tries;
    bool found;
  };
  const Row rows[] = {
      {"empty_id_no_lookup", false, "", 0, false, 0, false},
      {"curl_empty_id_looked_up", true, "", 0, false, 5, false},
      {"missing_five_tries", false, "r", 0, false, 5, false},
      {"read_errors_count_as_missing", true, "r", 0, true, 5, false},
      {"found_on_third_try", false, "r", 3, false, 3, true},
      {"curl_found_at_once", true, "r", 1, false, 1, true},
  };
  for (const Row& row : rows) {
    std::size_t calls = 0;
    RequestLogLookup lookup = [&](const std::string& id) -> Result<std::optional<config::RequestLog>> {
      EXPECT_EQ(id, row.id) << row.label;
      ++calls;
      if (row.read_errors) return make_error("disk I/O error");
      // With found_on_try at 3, calls 1 and 2 fall through to the empty optional and call 3
      // returns the log.
      if (row.found_on_try != 0 && static_cast<int>(calls) >= row.found_on_try) {
        config::RequestLog log;
        log.id = id;
        return std::optional<config::RequestLog>(log);
      }
      // A successful result with nothing in it means the log is not there yet. The wait must treat
      // it the same way as the read error above and try again.
      return std::optional<config::RequestLog>();
    };
    const auto start = std::chrono::steady_clock::now();
    const long slept_before = voluntary_switches();
    auto got = row.curl ? wait_for_curl_request_log(lookup, row.id) : wait_for_request_log(lookup, row.id);
    const long slept = voluntary_switches() - slept_before;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(calls, row.tries) << row.label;
    EXPECT_EQ(got.has_value(), row.found) << row.label;
    if (!row.found && row.tries == 5) {
      // 100 ms over five tries is 20 ms a pause on average, and it includes a pause after the last
      // failed try.
      EXPECT_GE(took, 100ms) << row.label << ": a pause after every try";
      EXPECT_GE(slept, kLogLookupTries) << row.label << ": each pause gives up the thread";
    }
    if (row.tries == 0) {
      // A pause gives up the thread; being preempted on a busy machine does not count.
      EXPECT_EQ(slept, 0) << row.label << ": no pause without a lookup";
    }
  }
}

}  // namespace
}  // namespace velmora::diagnostics
