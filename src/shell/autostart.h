#pragma once
// The automatic gateway start: once, at start-up, the gateway is started and
// the agents connected before are connected again.
//
// Include only where the task is spawned: it names Asio.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "shell/app_state.h"

namespace velmora::shell {

// Under the RuntimeState lock: nothing when a server is stored already; else
// a start (its failure: one stderr line "Velmora proxy did not start
// automatically: {e}") and, after it, the reconnection (its failure: "Velmora
// agent reconnection: {e}" on stderr and the lifecycle event with the text).
boost::asio::awaitable<void> autostart_gateway_task(std::shared_ptr<AppState> app);

}  // namespace velmora::shell
