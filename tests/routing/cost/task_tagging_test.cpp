/*
 * Checks how a prompt and its request properties turn into a list of signals and a complexity
 * score. The table-driven cases cover each contribution to the score and its boundaries, and a
 * second test fixes the exact floating-point sums. The term tests share one table of terms: one
 * places each term at different positions, the other compares random prompts with a plain
 * substring search. Signals are compared as ordered lists, so their order is part of what is
 * tested.
 */
#include "routing/cost/task_tagging.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"

namespace velmora::routing {
namespace {

// This type is local to the test, so the overload that accepts it has to be a template working on
// these members. The rows below fill them by position, so reordering them would change what the
// cases mean.
struct Shape {
  std::string prompt;
  std::uint64_t estimated_context_tokens = 100;
  bool requires_tools = false;
  bool requires_vision = false;
};

struct Case {
  const char* label;
  Shape shape;
  std::vector<std::string_view> signals;
  double score;
};

class TagTaskFeatures : public ::testing::TestWithParam<Case> {};

TEST_P(TagTaskFeatures, SignalsAndScore) {
  const Case& c = GetParam();
  const TaskFeatures f = tag_task_features(c.shape);
  EXPECT_EQ(f.signals, c.signals);
  // Exact equality: thresholds downstream compare the exact sum.
  EXPECT_EQ(f.complexity_score, c.score);
}

// The score starts at 0.12. Tools add 0.10, vision 0.14, high-stakes terms 0.28 and complex terms
// 0.16, while routine terms take off 0.10. Context adds 0.10 above 8000 tokens, 0.24 above 32000
// or 0.38 above 100000; these bands replace one another, and the lowest raises no signal. With
// everything set the sum is 0.12 + 0.10 + 0.14 + 0.38 + 0.28 + 0.16 - 0.10 = 1.08, which is
// clamped to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TagTaskFeatures,
    testing::Values(Case{"empty_prompt", {"", 100}, {}, 0.12},
                    Case{"tools_and_analyze",
                         {"Analyze a small code change", 4096, true},
                         {"tool use", "complex reasoning"},
                         0.22 + 0.16},
                    Case{"capitals_fold", {"check SECURITY now"}, {"high-stakes terms"}, 0.12 + 0.28},
                    Case{"illegal_matches_legal", {"is this illegal"}, {"high-stakes terms"}, 0.12 + 0.28},
                    Case{"information_matches_format", {"some information"}, {"routine task"}, 0.12 - 0.10},
                    Case{"redesign_matches_design", {"redesign it"}, {"complex reasoning"}, 0.12 + 0.16},
                    Case{"root_hyphen_cause", {"root-cause it"}, {}, 0.12},
                    Case{"root_two_blanks_cause", {"root  cause it"}, {}, 0.12},
                    Case{"root_cause", {"find the root cause"}, {"complex reasoning"}, 0.12 + 0.16},
                    Case{"ctx_8000", {"", 8000}, {}, 0.12}, Case{"ctx_8001", {"", 8001}, {}, 0.12 + 0.10},
                    Case{"ctx_32000", {"", 32000}, {}, 0.12 + 0.10},
                    Case{"ctx_32001", {"", 32001}, {"long context"}, 0.12 + 0.24},
                    Case{"ctx_100000", {"", 100000}, {"long context"}, 0.12 + 0.24},
                    Case{"ctx_100001", {"", 100001}, {"very long context"}, 0.12 + 0.38},
                    Case{"everything_clamped",
                         {"security debug typo", 200000, true, true},
                         {"tool use", "vision input", "very long context", "high-stakes terms", "complex reasoning",
                          "routine task"},
                         1.0},
                    Case{"one_list_counts_once", {"delete the payment"}, {"high-stakes terms"}, 0.12 + 0.28},
                    Case{"chinese_payment", {"修复支付模块"}, {"high-stakes terms"}, 0.12 + 0.28},
                    Case{"chinese_routine_simple", {"一个简单的改动"}, {"routine task"}, 0.12 - 0.10},
                    Case{"rename_only", {"rename this variable"}, {"routine task"}, 0.12 - 0.10},
                    Case{"vision_only", {"", 100, false, true}, {"vision input"}, 0.12 + 0.14},
                    // Fullwidth capitals fold to fullwidth small letters, never to ASCII.
                    Case{"fullwidth_not_ascii", {"ＤＥＢＵＧ"}, {}, 0.12},
                    Case{"greek_and_cyrillic_fold", {"ΣΟΦΙΑ МИГРАЦИЯ debug"}, {"complex reasoning"}, 0.12 + 0.16}),
    [](const auto& info) { return std::string(info.param.label); });

// Sums that land on a downstream threshold only in this addition order.
TEST(TagTaskFeaturesOrder, SumsAtThresholds) {
  // tools, 8001..32000 tokens, high-stakes, complex, routine: one ulp above 0.66.
  const TaskFeatures above = tag_task_features("security debug typo", 9000, true, false);
  // In decimal the sum is 0.66 exactly, and only rounding lifts the double above it.
  // Floating-point addition is not associative, so adding the same terms in another order may
  // change the last bit and fail these checks.
  EXPECT_GT(above.complexity_score, 0.66);
  EXPECT_EQ(above.complexity_score, 0.22 + 0.10 + 0.28 + 0.16 - 0.10);
  // very long context, high-stakes, routine: exactly 0.68.
  EXPECT_EQ(tag_task_features("security typo", 100001, false, false).complexity_score, 0.68);
  // long context, complex, routine: just above 0.42.
  const double band_low = tag_task_features("debug typo", 40000, false, false).complexity_score;
  EXPECT_GE(band_low, 0.42);
  EXPECT_EQ(band_low, 0.12 + 0.24 + 0.16 - 0.10);
}

// Every term of the three lists with the signal it raises.
struct TermRow {
  std::string_view term;
  std::string_view signal;
};
// A new row must not contain a term of another list, since the position test expects exactly one
// signal per term. "redesign" as a high-stakes term, for example, would also raise complex
// reasoning through "design". A term without its last byte must not contain a whole term either.
constexpr TermRow kTerms[] = {
    {"security", kSignalHighStakes},
    {"vulnerability", kSignalHighStakes},
    {"authentication", kSignalHighStakes},
    {"authorization", kSignalHighStakes},
    {"incident", kSignalHighStakes},
    {"production", kSignalHighStakes},
    {"migration", kSignalHighStakes},
    {"architecture", kSignalHighStakes},
    {"legal", kSignalHighStakes},
    {"financial", kSignalHighStakes},
    {"medical", kSignalHighStakes},
    {"delete", kSignalHighStakes},
    {"payment", kSignalHighStakes},
    {"安全", kSignalHighStakes},
    {"漏洞", kSignalHighStakes},
    {"鉴权", kSignalHighStakes},
    {"生产", kSignalHighStakes},
    {"迁移", kSignalHighStakes},
    {"架构", kSignalHighStakes},
    {"法律", kSignalHighStakes},
    {"财务", kSignalHighStakes},
    {"医疗", kSignalHighStakes},
    {"删除", kSignalHighStakes},
    {"支付", kSignalHighStakes},
    {"debug", kSignalComplexReasoning},
    {"refactor", kSignalComplexReasoning},
    {"review", kSignalComplexReasoning},
    {"analyze", kSignalComplexReasoning},
    {"investigate", kSignalComplexReasoning},
    {"design", kSignalComplexReasoning},
    {"tradeoff", kSignalComplexReasoning},
    {"root cause", kSignalComplexReasoning},
    {"调试", kSignalComplexReasoning},
    {"重构", kSignalComplexReasoning},
    {"审查", kSignalComplexReasoning},
    {"分析", kSignalComplexReasoning},
    {"调查", kSignalComplexReasoning},
    {"设计", kSignalComplexReasoning},
    {"权衡", kSignalComplexReasoning},
    {"根因", kSignalComplexReasoning},
    {"format", kSignalRoutineTask},
    {"rename", kSignalRoutineTask},
    {"translate", kSignalRoutineTask},
    {"summarize", kSignalRoutineTask},
    {"typo", kSignalRoutineTask},
    {"boilerplate", kSignalRoutineTask},
    {"简单", kSignalRoutineTask},
    {"格式", kSignalRoutineTask},
    {"重命名", kSignalRoutineTask},
    {"翻译", kSignalRoutineTask},
    {"总结", kSignalRoutineTask},
    {"错别字", kSignalRoutineTask},
};

// A small context without tools or vision raises no signals of its own, so what comes back is due
// to the prompt's words alone.
std::vector<std::string_view> signals_of(const std::string& prompt) {
  return tag_task_features(prompt, 100, false, false).signals;
}

// Each term raises its signal wherever it stands in the prompt, and a term cut
// short by the prompt's end raises none.
TEST(TagTaskFeaturesTerms, EveryTermAtEveryPlace) {
  // No term begins or ends with z, so the filler can't complete a match across the seam with a
  // term or a cut term.
  const std::string filler(37, 'z');
  for (const TermRow& row : kTerms) {
    const std::string term(row.term);
    const std::vector<std::string_view> expected = {row.signal};
    std::string upper = term;
    // Only ASCII letters are raised. The bytes of the Chinese terms lie outside a to z and stay as
    // they are, so for them this prompt equals the term.
    for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    // The glued-on letters show that matching ignores word boundaries. The last prompt puts a
    // two-byte capital, U+00DC, in front, so that lower-casing has to handle non-ASCII text before
    // it reaches the term.
    for (const std::string& prompt :
         {term, "x" + term, term + "x", filler + term, filler + term + filler, upper, "\xc3\x9c " + upper}) {
      EXPECT_EQ(signals_of(prompt), expected) << prompt;
    }
    // The last byte missing, also when the rest of the term ends the text.
    const std::string cut = term.substr(0, term.size() - 1);
    EXPECT_TRUE(signals_of(cut).empty()) << cut;
    EXPECT_TRUE(signals_of(filler + cut).empty()) << cut;
  }
}

// Random prompts of term fragments and whole terms: the signals are those of
// the lists with some term found in the lower-cased prompt.
TEST(TagTaskFeaturesTerms, RandomPromptsMatchPlainSearch) {
  // The seed is fixed and the generator's sequence is set by the C++ standard. Taking remainders,
  // in place of a library distribution, keeps the prompts the same across standard libraries.
  std::mt19937 rng(46);
  // The mixed-case pieces can join with term halves: "De" followed by "bug" matches only after
  // lower-casing. The last piece is a lone UTF-8 lead byte, so some prompts are malformed.
  std::vector<std::string> pieces = {" ", "e", "a", "De", "SEC", "\xe8\xb0\x83", "\xe6"};
  for (const TermRow& row : kTerms) {
    pieces.emplace_back(row.term);
    // Halves are cut by bytes, so they may split a character: a term of three Chinese characters
    // has 9 bytes and breaks after the fourth. Adjacent halves can also form a whole term again.
    pieces.emplace_back(row.term.substr(0, row.term.size() / 2));
    pieces.emplace_back(row.term.substr(row.term.size() / 2));
  }
  for (int round = 0; round < 3000; ++round) {
    std::string prompt;
    // Between 0 and 6 pieces; with none the prompt is empty and no signal is expected.
    const int count = static_cast<int>(rng() % 7);
    for (int i = 0; i < count; ++i) prompt += pieces[rng() % pieces.size()];
    const std::string lowered = to_lower_utf8(prompt);
    std::vector<std::string_view> expected;
    // The outer loop fixes the order in which signals are expected, and the break adds each one
    // once, however many of its terms occur.
    for (std::string_view signal : {kSignalHighStakes, kSignalComplexReasoning, kSignalRoutineTask}) {
      for (const TermRow& row : kTerms) {
        if (row.signal == signal && lowered.find(row.term) != std::string::npos) {
          expected.push_back(signal);
          break;
        }
      }
    }
    EXPECT_EQ(signals_of(prompt), expected) << prompt;
  }
}

}  // namespace
}  // namespace velmora::routing
