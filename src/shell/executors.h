#pragma once
// The application's two executors: the asynchronous runtime on which commands
// and background tasks run, and the blocking pool for database, file and
// process work. Include only where work is spawned or awaited: it names Asio.

#include <boost/asio/any_io_executor.hpp>

namespace velmora::shell {

struct Executors {
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor blocking;
};

}  // namespace velmora::shell
