/*
 * Runs a custom agent once with the test prompt and turns the outcome into a text or an error. The
 * blocking pool validates the agent, finds its executable and builds the environment; the
 * coroutine then assembles the command line, awaits the captured process and hands its status and
 * both outputs to agent_test_answer.
 */
#include "shell/agent_test_run.h"

#include <exception>
#include <optional>
#include <vector>

#include "agents/catalog/agent_catalog.h"
#include "agents/custom/custom_agent_test.h"
#include "agents/custom/custom_agents.h"
#include "common/await_callback.h"
#include "common/text.h"
#include "platform/captured_process.h"
#include "platform/executable_search.h"
#include "platform/process_spawn.h"

namespace velmora::shell {
namespace {

struct Prepared {
  std::string executable;
  std::vector<std::string> environment;
};

// The checks and searches that touch the file system (and, at the first
// search, the login shell), for the blocking pool.
Result<Prepared> prepare(const config::CustomAgent& agent) {
  // A standard exception from the checks becomes an ordinary error result, so the coroutine has
  // one failure path to handle.
  try {
    RETURN_IF_ERROR(agents::validate_custom_agent(agent));
    std::optional<std::string> found = platform::find_executable(trim_white_space(agent.command));
    if (!found) return Error(std::string(agents::kAgentExecutableNotFound));
    return Prepared{std::move(*found), platform::environment_with_path(platform::login_shell_path())};
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

boost::asio::awaitable<Result<std::string>> run_custom_agent_test(config::CustomAgent agent,
                                                                  boost::asio::any_io_executor blocking,
                                                                  std::chrono::milliseconds limit) {
  // The job gets its own copy of the agent, because the coroutine still reads agent.args after the
  // wait.
  auto job = [agent] { return prepare(agent); };
  Result<Prepared> prepared = co_await run_blocking(blocking, std::move(job));
  if (!prepared.ok()) co_return std::move(prepared).error();

  // Configured arguments win; an empty list takes the defaults chosen for the executable that was
  // found.
  const std::vector<std::string>& args =
      agent.args.empty() ? agents::agent_test_args(prepared->executable) : agent.args;
  platform::CaptureRequest request;
  request.argv.push_back(prepared->executable);
  for (std::string& arg : agents::custom_agent_test_args(args, agents::kAgentTestPrompt)) {
    request.argv.push_back(std::move(arg));
  }
  request.environment = std::move(prepared->environment);
  request.time_limit = limit;
  Result<platform::CapturedOutput> run = co_await platform::run_captured(std::move(request));
  if (!run.ok()) {
    // Only a timeout gets its own text; other failures to run pass on unchanged. The exit status
    // is left to agent_test_answer.
    if (run.error().kind == ErrorKind::timeout) co_return Error(std::string(agents::kAgentTestTimedOut));
    co_return std::move(run).error();
  }
  co_return agents::agent_test_answer(run->status, run->out, run->err);
}

}  // namespace velmora::shell
