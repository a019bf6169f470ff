#include "http/chunk_queue.h"

#include <deque>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::http::detail {
namespace {

// Runs `plan` ('p' push, 't' take) on the queue and on a deque, and checks
// that every chunk comes out once, whole and in order.
void run_plan(const std::string& label, const std::string& plan) {
  ChunkQueue queue;
  std::deque<std::string> model;
  int next = 0;
  for (char step : plan) {
    if (step == 'p') {
      // Chunks of varied length, some past the short-string buffer.
      std::string chunk = "chunk-" + std::to_string(next) + std::string(static_cast<std::size_t>(next % 40), 'x');
      ++next;
      model.push_back(chunk);
      queue.push(std::move(chunk));
    } else if (!model.empty()) {
      ASSERT_FALSE(queue.empty()) << label;
      EXPECT_EQ(queue.pop(), model.front()) << label;
      model.pop_front();
    }
    ASSERT_EQ(queue.empty(), model.empty()) << label;
  }
  while (!model.empty()) {
    ASSERT_FALSE(queue.empty()) << label;
    EXPECT_EQ(queue.pop(), model.front()) << label;
    model.pop_front();
  }
  EXPECT_TRUE(queue.empty()) << label;
}

TEST(ChunkQueue, ChunksComeOutOnceAndInOrder) {
  struct Row {
    std::string label;
    std::string plan;
  };
  const std::vector<Row> rows = {
      {"empty", ""},
      {"one", "pt"},
      {"drained then refilled", "ppptttpptt"},
      {"consumer one behind (the front is dropped as it goes)", "pptptptptptptptptptptptptptptptptptptptt"},
      {"burst then slow drain with pushes between", "pppppppppptptpttpttpttptttt"},
      {"takes past the end change nothing", "ttpttpptttt"},
  };
  for (const Row& row : rows) run_plan(row.label, row.plan);

  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    std::string plan;
    for (int i = 0; i < 200; ++i) plan += (random() % 3 == 0) ? 't' : 'p';
    run_plan("random plan " + std::to_string(round), plan);
  }
}

}  // namespace
}  // namespace velmora::http::detail
