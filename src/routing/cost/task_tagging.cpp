#include "routing/cost/task_tagging.h"

#include <array>
#include <cstring>
#include <string>

#include "common/text.h"

namespace velmora::routing {
namespace {

// Each list: English words, then Simplified Chinese terms, tested in this order.
// All entries are lower case already.
constexpr std::array<std::string_view, 24> kHighStakesTerms = {
    "security",  "vulnerability", "authentication", "authorization", "incident", "production",
    "migration", "architecture",  "legal",          "financial",     "medical",  "delete",
    "payment",   "安全",          "漏洞",           "鉴权",          "生产",     "迁移",
    "架构",      "法律",          "财务",           "医疗",          "删除",     "支付",
};

constexpr std::array<std::string_view, 16> kComplexReasoningTerms = {
    "debug", "refactor", "review", "analyze", "investigate", "design", "tradeoff", "root cause",
    "调试",  "重构",     "审查",   "分析",    "调查",        "设计",   "权衡",     "根因",
};

// The English part has no counterpart of "简单" (simple).
constexpr std::array<std::string_view, 12> kRoutineTerms = {
    "format", "rename", "translate", "summarize", "typo", "boilerplate",
    "简单",   "格式",   "重命名",    "翻译",      "总结", "错别字",
};

constexpr double kBaseScore = 0.12;
constexpr double kToolsScore = 0.22;  // the base plus 0.10
constexpr double kVisionWeight = 0.14;
constexpr double kVeryLongContextWeight = 0.38;
constexpr double kLongContextWeight = 0.24;
constexpr double kMediumContextWeight = 0.10;
constexpr double kHighStakesWeight = 0.28;
constexpr double kComplexReasoningWeight = 0.16;
constexpr double kRoutineWeight = -0.10;

constexpr std::uint64_t kVeryLongContextTokens = 100000;
constexpr std::uint64_t kLongContextTokens = 32000;
constexpr std::uint64_t kMediumContextTokens = 8000;

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& terms) {
  for (std::string_view term : terms) {
    // glibc's memmem is several times faster than string_view::find here.
    if (memmem(text.data(), text.size(), term.data(), term.size()) != nullptr) return true;
  }
  return false;
}

}  // namespace

TaskFeatures tag_task_features(std::string_view prompt, std::uint64_t estimated_context_tokens, bool requires_tools,
                               bool requires_vision) {
  const std::string lowered = to_lower_utf8(prompt);
  TaskFeatures out;
  out.signals.reserve(6);
  // The additions run in this fixed order: the threshold comparisons made on the
  // score downstream depend on the exact floating-point sum.
  double score = kBaseScore;
  if (requires_tools) {
    out.signals.push_back(kSignalToolUse);
    score = kToolsScore;
  }
  if (requires_vision) {
    out.signals.push_back(kSignalVisionInput);
    score += kVisionWeight;
  }
  if (estimated_context_tokens > kVeryLongContextTokens) {
    out.signals.push_back(kSignalVeryLongContext);
    score += kVeryLongContextWeight;
  } else if (estimated_context_tokens > kLongContextTokens) {
    out.signals.push_back(kSignalLongContext);
    score += kLongContextWeight;
  } else if (estimated_context_tokens > kMediumContextTokens) {
    score += kMediumContextWeight;
  }
  if (contains_any(lowered, kHighStakesTerms)) {
    out.signals.push_back(kSignalHighStakes);
    score += kHighStakesWeight;
  }
  if (contains_any(lowered, kComplexReasoningTerms)) {
    out.signals.push_back(kSignalComplexReasoning);
    score += kComplexReasoningWeight;
  }
  if (contains_any(lowered, kRoutineTerms)) {
    out.signals.push_back(kSignalRoutineTask);
    score += kRoutineWeight;
  }
  if (score < 0.0) score = 0.0;
  if (score > 1.0) score = 1.0;
  out.complexity_score = score;
  return out;
}

config::ModelTier desired_tier_for(double complexity_score) {
  if (complexity_score < 0.34) return config::ModelTier::fast;
  if (complexity_score < 0.68) return config::ModelTier::balanced;
  return config::ModelTier::strong;
}

int tier_rank(config::ModelTier tier) {
  switch (tier) {
    case config::ModelTier::fast:
      return 0;
    case config::ModelTier::balanced:
      return 1;
    case config::ModelTier::strong:
      return 2;
  }
  return 0;
}

}  // namespace velmora::routing
