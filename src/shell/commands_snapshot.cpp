// get_snapshot.

#include <boost/asio/awaitable.hpp>

#include "shell/commands.h"
#include "shell/snapshot.h"

namespace velmora::shell {
namespace {

CommandTask get_snapshot(CommandContext& context, const NoArgs&) {
  co_return co_await snapshot_result(*context.app);
}

}  // namespace

void register_snapshot_commands(CommandTable& table) {
  table.add<NoArgs>("get_snapshot", get_snapshot);
}

}  // namespace velmora::shell
