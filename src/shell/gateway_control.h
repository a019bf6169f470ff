#pragma once
// Starting and stopping the gateway under the RuntimeState lock, shared by the
// gateway commands, the automatic start and the safe quit.
//
// Include only where a coroutine uses them: it names Asio.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "shell/app_state.h"

namespace velmora::shell {

inline constexpr std::string_view kStartBeforePausing = "Start the local proxy before pausing";

// Takes the lock; restores every agent of the configured port first (also when
// no gateway runs); only when that succeeded takes the server out, signals it
// and waits up to the stop bound. The blocking parts run on the blocking pool.
// A failure is the restore's error; the server then keeps running.
boost::asio::awaitable<Status> stop_gateway(const AppState& app);

// The caller holds the lock: a fresh start stored in place of a dead server
// (app.start_gateway's error leaves the slot as it was), not paused, then the
// agents reconnected. A reconnection error is returned with the new server
// stored and running.
boost::asio::awaitable<Status> start_fresh_gateway(const AppState& app);

}  // namespace velmora::shell
