#include "common/unicode_lower.h"

#include <string>

#include <gtest/gtest.h>

namespace velmora {
namespace {

struct Case {
  const char* label;
  std::string in;
  std::string out;
};

class ToLowerUtf8 : public ::testing::TestWithParam<Case> {};

TEST_P(ToLowerUtf8, Maps) {
  EXPECT_EQ(to_lower_utf8(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToLowerUtf8,
    testing::Values(Case{"ascii", "Hello, WORLD 42", "hello, world 42"}, Case{"latin1", "ÀÉÎÕÜ Ø Þ", "àéîõü ø þ"},
                    Case{"latin_ext_alternating", "ĀĂĄ ā", "āăą ā"}, Case{"dotted_capital_i", "İ", "i\xCC\x87"},
                    Case{"kelvin_sign", "\xE2\x84\xAA", "k"}, Case{"cyrillic", "МИГРАЦИЯ", "миграция"},
                    Case{"final_sigma", "ΟΔΟΣ", "οδος"}, Case{"sigma_inside_word", "ΣΟΦΙΑ", "σοφια"},
                    Case{"sigma_alone", "Σ", "σ"}, Case{"sigma_before_ignorable_then_letter", "ΑΣ'Α", "ασ'α"},
                    Case{"sigma_then_blank", "ΟΔΟΣ ΟΔΟΣ", "οδος οδος"}, Case{"cjk_untouched", "支付模块", "支付模块"},
                    Case{"fullwidth", "ＡＢＣ", "ａｂｃ"},
                    Case{"invalid_bytes_kept",
                         std::string("A\xFF\xC3"
                                     "B"),
                         std::string("a\xFF\xC3"
                                     "b")},
                    Case{"truncated_sequence", std::string("\xE4\xB8"), std::string("\xE4\xB8")}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace velmora
