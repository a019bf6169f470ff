#include "routing/cost/task_tagging.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "common/plain_bytes.h"
#include "common/text.h"

namespace velmora::routing {
namespace {

static_assert(std::endian::native == std::endian::little, "a loaded word's lowest byte is the text's first");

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
constexpr std::size_t kPrefixBytes = 4;  // every term has at least these

// A term's first four bytes as one word, the first byte lowest (as a load
// from the text reads them).
constexpr std::uint32_t prefix_of(std::string_view text) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < kPrefixBytes; ++i) word |= std::uint32_t{static_cast<unsigned char>(text[i])} << (8 * i);
  return word;
}

// The terms sorted by their prefix, and an open-addressed table from each
// distinct prefix to its run of terms: a text position is looked up by the
// four bytes that start there, and nearly every lookup ends at an empty slot.
struct TermTable {
  struct Slot {
    std::uint32_t prefix = 0;
    std::uint8_t first = 0;
    std::uint8_t count = 0;  // 0: empty
  };
  static constexpr std::size_t kSlots = 256;
  std::array<Term, kTermCount> terms{};
  std::array<Slot, kSlots> slots{};
};

constexpr std::size_t slot_of(std::uint32_t prefix) {
  return static_cast<std::uint32_t>(prefix * 0x9E3779B1u) >> 24;  // the product's top 8 bits
}

constexpr TermTable build_term_table() {
  TermTable table;
  std::size_t n = 0;
  for (std::string_view t : kHighStakesTerms) table.terms[n++] = {t, kHighStakes};
  for (std::string_view t : kComplexReasoningTerms) table.terms[n++] = {t, kComplexReasoning};
  for (std::string_view t : kRoutineTerms) table.terms[n++] = {t, kRoutine};
  std::sort(table.terms.begin(), table.terms.end(),
            [](const Term& a, const Term& b) { return prefix_of(a.text) < prefix_of(b.text); });
  for (std::size_t k = 0; k < n;) {
    const std::uint32_t prefix = prefix_of(table.terms[k].text);
    std::size_t end = k;
    while (end < n && prefix_of(table.terms[end].text) == prefix) ++end;
    std::size_t slot = slot_of(prefix);
    while (table.slots[slot].count != 0) slot = (slot + 1) % TermTable::kSlots;
    table.slots[slot] = {prefix, static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(end - k)};
    k = end;
  }
  return table;
}

constexpr TermTable kTermTable = build_term_table();
static_assert(std::all_of(kTermTable.terms.begin(), kTermTable.terms.end(),
                          [](const Term& t) { return t.text.size() >= kPrefixBytes; }));

// The lists with a term inside `text`, in one pass over it: each position is
// looked up by its first four bytes, and only the terms with that prefix are
// compared. A memmem per term (52 of them) cost more in its setup than a short
// prompt's whole scan, and read a long prompt once per term.
std::uint8_t lists_matched(std::string_view text) {
  std::uint8_t found = 0;
  const char* data = text.data();
  const std::size_t size = text.size();
  for (std::size_t i = 0; i + kPrefixBytes <= size; ++i) {
    std::uint32_t word;
    std::memcpy(&word, data + i, sizeof word);
    for (std::size_t s = slot_of(word); kTermTable.slots[s].count != 0; s = (s + 1) % TermTable::kSlots) {
      const TermTable::Slot& slot = kTermTable.slots[s];
      if (slot.prefix != word) continue;
      for (std::size_t k = slot.first; k < std::size_t{slot.first} + slot.count; ++k) {
        const Term& term = kTermTable.terms[k];
        if ((found & term.list) != 0 || size - i < term.text.size()) continue;
        const std::size_t rest = term.text.size() - kPrefixBytes;
        if (std::memcmp(data + i + kPrefixBytes, term.text.data() + kPrefixBytes, rest) != 0) continue;
        found |= term.list;
        if (found == kAllLists) return found;
      }
      break;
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
