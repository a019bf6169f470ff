// A custom agent's test: its arguments for the prompt, and the answer or
// failure text made of how the process ended and what it printed.

#include "agents/custom/custom_agent_test.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace velmora::agents {
namespace {

using Args = std::vector<std::string>;
// A std::string, so that expected arguments can be built with + around it.
const std::string kPrompt(kAgentTestPrompt);

// The whole last path component must match, with its case. "codex.exe", "codex.sh" and "Codex" get
// an empty list, though template recognition for saving does drop .exe and lower the case. The
// folders before the name play no part.
TEST(CustomAgentTestArgs, DefaultsByExactFileName) {
  struct Case {
    const char* path;
    Args expected;
  };
  // The last path is written as two literals because the c of codex is a hex digit and would be
  // read as part of the \xff escape.
  const std::vector<Case> cases{
      {"/usr/local/bin/codex", {"exec", "{prompt}"}},
      {"/home/u/.npm/bin/claude", {"-p", "{prompt}"}},
      {"/opt/gemini", {"-p", "{prompt}"}},
      {"/bin/openclaw", {"agent", "-m", "{prompt}"}},
      {"/bin/hermes", {"-z", "{prompt}"}},
      {"/bin/codex.exe", {}},
      {"/bin/codex.sh", {}},
      {"/bin/Codex", {}},
      {"/bin/kimi", {}},
      {"/bin/\xff"
       "codex",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(agent_test_args(c.path), c.expected) << c.path;
}

// Each occurrence of the placeholder is replaced. Only when no argument holds one is the prompt
// added as a last argument, so {"run"} becomes {"run", prompt} while "{prompt}/{prompt}" gets
// nothing appended.
TEST(CustomAgentTestArgs, PromptReplacedEverywhereOrAppendedOnce) {
  struct Case {
    const char* label;
    Args args;
    Args expected;
  };
  const std::vector<Case> cases{
      {"word and placeholder", {"run", "{prompt}"}, {"run", kPrompt}},
      {"word alone", {"run"}, {"run", kPrompt}},
      {"nothing", {}, {kPrompt}},
      {"inside a longer text", {"--ask={prompt}!"}, {"--ask=" + kPrompt + "!"}},
      {"twice in one argument", {"{prompt}/{prompt}"}, {kPrompt + "/" + kPrompt}},
      {"in two arguments", {"{prompt}", "-x", "{prompt}"}, {kPrompt, "-x", kPrompt}},
      {"near misses stay", {"{Prompt}", "{prompt", "prompt}"}, {"{Prompt}", "{prompt", "prompt}", kPrompt}},
      {"codex defaults", agent_test_args("/bin/codex"), {"exec", kPrompt}},
  };
  for (const Case& c : cases) EXPECT_EQ(custom_agent_test_args(c.args, kAgentTestPrompt), c.expected) << c.label;
  // A prompt that itself holds the placeholder is not substituted again.
  EXPECT_EQ(substitute_prompt("a{prompt}b{prompt}", "{prompt}"), "a{prompt}b{prompt}");
  // An empty text stays empty: adding a missing prompt is the work of custom_agent_test_args, not
  // of the substitution.
  EXPECT_EQ(substitute_prompt("", "x"), "");
}

TEST(CustomAgentTestAnswer, OutcomeTexts) {
  const std::string five_thousand(5000, 'x');
  // 2500 characters of 3 bytes each. The limit of 2000 characters keeps 6000 bytes, whereas a cut
  // after 2000 bytes would fall inside a character, as 2000 is not a multiple of 3.
  const std::string long_chinese = [] {
    std::string s;
    for (int i = 0; i < 2500; ++i) s += "\xe5\xa5\xbd";  // 好
    return s;
  }();
  struct Case {
    const char* label;
    // The first value tells whether a signal ended the process; the second is then the signal
    // number, and otherwise the exit code.
    platform::ExitStatus status;
    std::string out;
    std::string err;
    bool ok;
    std::string text;
  };
  // How the process ended is looked at first: exit 3 fails although it printed "OK". After exit 0
  // only stdout counts, so blanks there fail even with text on stderr. The answer is trimmed
  // before it is cut, which is why two leading blanks and 5000 x still give 2000 x. Text from
  // stderr is cut but not trimmed, so "bad key" keeps its line end.
  const std::vector<Case> cases{
      {"answer trimmed", {false, 0}, "\n  OK \r\n", "", true, "OK"},
      {"unicode blanks trimmed", {false, 0}, "\xe3\x80\x80OK\xc2\xa0", "", true, "OK"},
      {"5000 characters cut to 2000", {false, 0}, "  " + five_thousand, "", true, std::string(2000, 'x')},
      {"2000 characters, not bytes", {false, 0}, long_chinese, "", true, long_chinese.substr(0, 6000)},
      {"invalid UTF-8 replaced", {false, 0}, "O\xffK", "", true, "O\xef\xbf\xbdK"},
      {"blanks only", {false, 0}, " \n\t \r\n", "ignored", false, "Agent returned no response"},
      {"nothing at all", {false, 0}, "", "", false, "Agent returned no response"},
      {"exit 3 with stderr", {false, 3}, "OK", "bad key\n", false, "Agent test failed (exit status: 3): bad key\n"},
      {"killed", {true, SIGKILL}, "", "", false, "Agent test failed (signal: 9 (SIGKILL)): "},
      {"stderr cut to 2000",
       {false, 1},
       "",
       five_thousand,
       false,
       "Agent test failed (exit status: 1): " + std::string(2000, 'x')},
      {"stderr lossy", {false, 2}, "", "\xc3(", false, "Agent test failed (exit status: 2): \xef\xbf\xbd("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Result<std::string> answer = agent_test_answer(c.status, c.out, c.err);
    ASSERT_EQ(answer.ok(), c.ok);
    // Both outcomes carry one text, so a single column serves as the answer or as the error
    // message.
    EXPECT_EQ(answer.ok() ? *answer : answer.error().message, c.text);
  }
}

}  // namespace
}  // namespace velmora::agents
