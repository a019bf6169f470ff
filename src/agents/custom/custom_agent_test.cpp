/*
 * Prepares the arguments for a trial run of an agent and turns the finished process into an answer
 * or an error. Default arguments still hold the placeholder, which custom_agent_test_args fills
 * in; after the run, agent_test_answer judges the exit status and the output. The run itself is
 * the caller's, between these two steps.
 */
#include "agents/custom/custom_agent_test.h"

#include <filesystem>

#include "common/text.h"
#include "common/utf8.h"

namespace velmora::agents {

std::vector<std::string> agent_test_args(std::string_view executable_path) {
  const std::string name = std::filesystem::path(std::string(executable_path)).filename().string();
  const std::string prompt(kPromptPlaceholder);
  if (!is_valid_utf8(name)) return {};
  if (name == "codex") return {"exec", prompt};
  if (name == "claude" || name == "gemini") return {"-p", prompt};
  if (name == "openclaw") return {"agent", "-m", prompt};
  if (name == "hermes") return {"-z", prompt};
  return {};
}

std::string substitute_prompt(std::string_view arg, std::string_view prompt) {
  std::string out;
  // The search continues only behind the inserted text, so a prompt that itself holds "{prompt}"
  // cannot loop. For "a{prompt}b" the match is at 1, nine characters are dropped and "b" remains.
  for (std::size_t at = arg.find(kPromptPlaceholder); at != std::string_view::npos; at = arg.find(kPromptPlaceholder)) {
    out.append(arg.substr(0, at));
    out.append(prompt);
    arg.remove_prefix(at + kPromptPlaceholder.size());
  }
  out.append(arg);
  return out;
}

std::vector<std::string> custom_agent_test_args(const std::vector<std::string>& args, std::string_view prompt) {
  std::vector<std::string> out;
  bool placed = false;
  for (const std::string& arg : args) {
    // Looks at the argument before substitution, so placeholder text inside the prompt does not
    // count as a place for it.
    placed = placed || arg.find(kPromptPlaceholder) != std::string::npos;
    out.push_back(substitute_prompt(arg, prompt));
  }
  if (!placed) out.emplace_back(prompt);
  return out;
}

Result<std::string> agent_test_answer(const platform::ExitStatus& status, std::string_view out, std::string_view err) {
  if (!status.success()) {
    const std::string text = utf8_lossy(err);
    return Error("Agent test failed (" + platform::exit_status_text(status) +
                 "): " + std::string(utf8_prefix_chars(text, kAgentTestTextLimit)));
  }
  const std::string text = utf8_lossy(out);
  // The view points into the local text, hence the copy on return.
  const std::string_view answer = utf8_prefix_chars(trim_white_space(text), kAgentTestTextLimit);
  if (answer.empty()) return Error(std::string(kAgentReturnedNoResponse));
  return std::string(answer);
}

}  // namespace velmora::agents
