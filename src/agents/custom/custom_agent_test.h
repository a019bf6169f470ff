#pragma once
// Trying out a custom agent: the arguments its executable gets for one test
// prompt, and the answer (or failure text) made of how the process ended and
// what it printed. Pure; thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/exit_status.h"

namespace velmora::agents {

inline constexpr std::string_view kAgentTestPrompt = "Reply with OK only.";
inline constexpr std::string_view kPromptPlaceholder = "{prompt}";
inline constexpr std::string_view kAgentTestTimedOut = "Agent test timed out after 60 seconds";
inline constexpr std::string_view kAgentReturnedNoResponse = "Agent returned no response";
// Characters (Unicode scalar values) kept of the answer and of the error output.
inline constexpr std::size_t kAgentTestTextLimit = 2000;

// The default arguments for the executable at `executable_path`, chosen by its
// whole file name, exactly: codex "exec {prompt}"; claude and gemini
// "-p {prompt}"; openclaw "agent -m {prompt}"; hermes "-z {prompt}"; none for
// any other name (an extension included) or a name that is not UTF-8.
std::vector<std::string> agent_test_args(std::string_view executable_path);

// `arg` with every "{prompt}" replaced by `prompt`, left to right.
std::string substitute_prompt(std::string_view arg, std::string_view prompt);

// `args` with the prompt substituted; when no argument held "{prompt}", the
// prompt follows as one more, last argument.
std::vector<std::string> custom_agent_test_args(const std::vector<std::string>& args, std::string_view prompt);

// The test's outcome: on success the standard output (invalid UTF-8 replaced,
// trimmed, its first 2000 characters), kAgentReturnedNoResponse when that is
// empty; otherwise "Agent test failed (<exit status text>): " and the first
// 2000 characters of the error output.
Result<std::string> agent_test_answer(const platform::ExitStatus& status, std::string_view out, std::string_view err);

}  // namespace velmora::agents
