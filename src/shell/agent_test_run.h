#pragma once
// Trying out a custom agent as edited in the dialog: its executable started
// with the test prompt, its answer or failure text. Takes no lock, reads
// nothing of the configuration and changes nothing; several may run at once.
//
// Include only where a coroutine runs one: it names Asio.

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "config/records/agent_records.h"

namespace velmora::shell {

// validate_custom_agent and the executable search on `blocking` ("Agent
// executable not found"), then the executable (its full path) with the test
// arguments, this process's environment with PATH the login-shell search
// path, standard input /dev/null, and output collected without blocking.
// Past `limit` the process group is killed: "Agent test timed out after 60
// seconds". Otherwise agents::agent_test_answer's text or error.
boost::asio::awaitable<Result<std::string>> run_custom_agent_test(
    config::CustomAgent agent, boost::asio::any_io_executor blocking,
    std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace velmora::shell
