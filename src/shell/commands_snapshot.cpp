// get_snapshot.

#include <boost/asio/awaitable.hpp>

#include "shell/command_handlers.h"
#include "shell/commands.h"
#include "shell/snapshot.h"

namespace velmora::shell {

// Answers the command by awaiting snapshot_result on the context's application and passing its
// answer on unchanged.
CommandTask handlers::get_snapshot(CommandContext& context, const NoArgs&) {
  co_return co_await snapshot_result(*context.app);
}

}  // namespace velmora::shell
