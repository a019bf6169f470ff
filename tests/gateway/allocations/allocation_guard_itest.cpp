// Heap allocations per proxied request through the loopback gateway, counted by
// a global operator new of this executable: a guard on the hot path's memory
// work (per-thread block caches, coroutine frames within Asio's recycling
// limit, no copies of the model name or the body), which timing cannot guard
// on a busy machine.
//
// The count is process-wide: the gateway's threads, the mock upstream and the
// client below all allocate through it. Each figure is the fewest allocations
// of several steady-state requests on one kept-alive connection after a few
// warm-ups (pools, caches and the upstream connection filled), so a stray
// allocation of another thread raises one sample, not the figure.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/live_gateway_support.h"
#include "support/raw_http_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_COUNTED_NEW 0  // AddressSanitizer keeps its own operator new, and its checks
#else
#define VELMORA_COUNTED_NEW 1
#endif

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

#if VELMORA_COUNTED_NEW
// g++ 12 sees the replaced operator delete's free() inlined against the
// operator new of a library type and takes them for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
void* counted(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* counted_aligned(std::size_t size, std::align_val_t align) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const auto a = static_cast<std::size_t>(align);
  return std::aligned_alloc(a, (std::max<std::size_t>(size, 1) + a - 1) / a * a);
}
}  // namespace

void* operator new(std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = counted(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = counted_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = counted_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return counted_aligned(size, align);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
#endif

namespace velmora::gateway {
namespace {

using namespace std::chrono_literals;
using pipeline_testing::fixture;
using test_support::LiveGateway;
using test_support::post_request;
using test_support::RawConnection;

constexpr int kWarmUps = 5;
constexpr int kSamples = 9;

// The limits are today's counts (Release build) plus 10%. The counts repeat
// exactly from run to run, so the margin is only room for a library update or
// a small deliberate addition; it stays under what a copy of the parsed
// request body per request costs (some 16% more for this short Chat request,
// 30% for the Messages turn), and an allocation per chunk or a frame that
// leaves Asio's cache on every request lands above it too. A change that
// lowers a count should lower its limit with it.
constexpr std::uint64_t kChatJsonCount = 112;
constexpr std::uint64_t kMessagesToChatStreamCount = 182;
constexpr std::uint64_t with_margin(std::uint64_t count) {
  return count + (count * 10 + 99) / 100;
}

// What a coding agent's Messages turn looks like: a system prompt, a tool and
// a conversation of a few messages.
const std::string kMessagesStreamBody = R"({"model":"m","max_tokens":1024,"stream":true,)"
                                        R"("system":"You are a coding assistant. Answer briefly.",)"
                                        R"("tools":[{"name":"read_file","description":"Reads a file of the project.",)"
                                        R"("input_schema":{"type":"object","properties":{"path":{"type":"string"}},)"
                                        R"("required":["path"]}}],)"
                                        R"("messages":[{"role":"user","content":"What does main.cpp do?"},)"
                                        R"({"role":"assistant","content":"Let me look at it."},)"
                                        R"({"role":"user","content":"Thanks, and keep it short."}]})";
const std::string kChatJsonBody = R"({"model":"m","messages":[{"role":"system","content":"Answer briefly."},)"
                                  R"({"role":"user","content":"Say hello"}]})";

// The fewest allocations of one request among the samples, after the warm-ups.
std::uint64_t fewest_allocations(LiveGateway& gw, const std::string& request, int expected_status) {
  RawConnection client(gw.port(), 10s);
  std::size_t logs = gw.sink->logs().size();
  std::vector<std::uint64_t> counts;
  for (int i = 0; i < kWarmUps + kSamples; ++i) {
    // Lets what the previous request left for its threads finish first.
    std::this_thread::sleep_for(10ms);
    const std::uint64_t before = allocations.load(std::memory_order_relaxed);
    client.send(request);
    const std::optional<test_support::RawReply> reply = client.read_reply();
    EXPECT_TRUE(gw.sink->wait_for_logs(++logs, 10s));
    std::this_thread::sleep_for(10ms);
    const std::uint64_t after = allocations.load(std::memory_order_relaxed);
    if (!reply || reply->status != expected_status) {
      ADD_FAILURE() << "request " << i << " answered " << (reply ? reply->status : 0);
      return 0;
    }
    if (i >= kWarmUps) counts.push_back(after - before);
  }
  std::string all;
  for (std::uint64_t c : counts) all += " " + std::to_string(c);
  std::printf("allocations per request:%s\n", all.c_str());
  return *std::min_element(counts.begin(), counts.end());
}

class AllocationGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !VELMORA_COUNTED_NEW
    GTEST_SKIP() << "AddressSanitizer's own operator new stays in place, so nothing is counted";
#elif !defined(NDEBUG)
    GTEST_SKIP() << "the limits are counts of the optimized build (-O2, NDEBUG), which a Debug build need not match";
#endif
  }
};

TEST_F(AllocationGuardTest, ProxiedChatJsonRequest) {
  LiveGateway gw;
  gw.mock.set_script(test_support::reply(200, pipeline_testing::json_type(), pipeline_testing::chat_reply("Hello!")));
  const std::uint64_t count =
      fewest_allocations(gw, post_request(gw.port(), "/v1/chat/completions", kChatJsonBody), 200);
  std::printf("Chat JSON request: %llu allocations (limit %llu)\n", static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(with_margin(kChatJsonCount)));
  EXPECT_GT(count, 0u);
  EXPECT_LE(count, with_margin(kChatJsonCount));
}

TEST_F(AllocationGuardTest, MessagesClientOverChatStream) {
  LiveGateway gw;
  gw.mock.set_script(pipeline_testing::sse_reply(fixture("upstream/chat-completions/stream-text-include-usage.sse")));
  const std::uint64_t count = fewest_allocations(gw, post_request(gw.port(), "/v1/messages", kMessagesStreamBody), 200);
  std::printf("Messages client over a Chat stream: %llu allocations (limit %llu)\n",
              static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(with_margin(kMessagesToChatStreamCount)));
  EXPECT_GT(count, 0u);
  EXPECT_LE(count, with_margin(kMessagesToChatStreamCount));
}

}  // namespace
}  // namespace velmora::gateway
