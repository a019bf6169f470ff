#include "routing/cost/task_tagging.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/plain_bytes.h"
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

// Which term lists matched, one bit each.
enum ListBit : std::uint8_t { kHighStakes = 1, kComplexReasoning = 2, kRoutine = 4, kAllLists = 7 };

struct Term {
  std::string_view text;
  std::uint8_t list = 0;
};

constexpr std::size_t kTermCount = kHighStakesTerms.size() + kComplexReasoningTerms.size() + kRoutineTerms.size();

// Every term, grouped by its first byte: the terms starting with byte b are
// terms[first[b]] up to terms[first[b + 1]].
struct TermIndex {
  std::array<std::uint8_t, 257> first{};
  std::array<Term, kTermCount> terms{};
};

constexpr TermIndex build_term_index() {
  std::array<Term, kTermCount> all{};
  std::size_t n = 0;
  for (std::string_view t : kHighStakesTerms) all[n++] = {t, kHighStakes};
  for (std::string_view t : kComplexReasoningTerms) all[n++] = {t, kComplexReasoning};
  for (std::string_view t : kRoutineTerms) all[n++] = {t, kRoutine};
  TermIndex index;
  for (const Term& t : all) ++index.first[static_cast<unsigned char>(t.text.front()) + 1];
  for (std::size_t b = 1; b < index.first.size(); ++b) index.first[b] += index.first[b - 1];
  std::array<std::uint8_t, 256> next{};
  for (std::size_t b = 0; b < next.size(); ++b) next[b] = index.first[b];
  for (const Term& t : all) index.terms[next[static_cast<unsigned char>(t.text.front())]++] = t;
  return index;
}

constexpr TermIndex kTermIndex = build_term_index();
static_assert(kTermIndex.first[256] == kTermCount);
static_assert(std::all_of(kTermIndex.terms.begin(), kTermIndex.terms.end(),
                          [](const Term& t) { return t.text.size() >= 4; }));

// The lists with a term inside `text`, in one pass over it: at each byte only
// the terms that start with it are compared, where a memmem per term (52 of
// them) cost more in its setup than a short prompt's whole scan.
std::uint8_t lists_matched(std::string_view text) {
  std::uint8_t found = 0;
  const char* data = text.data();
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    for (std::size_t k = kTermIndex.first[b]; k < kTermIndex.first[b + 1]; ++k) {
      const Term& term = kTermIndex.terms[k];
      // Every term has at least four bytes: its second is compared inline.
      if ((found & term.list) != 0 || size - i < term.text.size() || data[i + 1] != term.text[1]) continue;
      if (std::memcmp(data + i + 2, term.text.data() + 2, term.text.size() - 2) != 0) continue;
      found |= term.list;
      if (found == kAllLists) return found;
    }
  }
  return found;
}

}  // namespace

TaskFeatures tag_task_features(std::string_view prompt, std::uint64_t estimated_context_tokens, bool requires_tools,
                               bool requires_vision) {
  // Unicode's lower case of ASCII text is ASCII's, without the context rules.
  const std::string lowered =
      find_non_ascii_byte(prompt) == prompt.size() ? ascii_lower(prompt) : to_lower_utf8(prompt);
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
  const std::uint8_t matched = lists_matched(lowered);
  if ((matched & kHighStakes) != 0) {
    out.signals.push_back(kSignalHighStakes);
    score += kHighStakesWeight;
  }
  if ((matched & kComplexReasoning) != 0) {
    out.signals.push_back(kSignalComplexReasoning);
    score += kComplexReasoningWeight;
  }
  if ((matched & kRoutine) != 0) {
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
