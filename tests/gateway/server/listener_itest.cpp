// The accept loop both loopback listeners share, fed scripted accepts (passing
// and final failures, an exception) and a real loopback listener for its
// admission rule.

#include "gateway/server/listener.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/raw_http_support.h"

namespace velmora::gateway {
namespace {

using boost::system::error_code;

// One scripted accept: its error, or an exception thrown in its place.
struct ScriptedAccept {
  // Left empty, as in the throwing step, it means success; a step that throws never gets to use
  // it.
  error_code error;
  bool throws = false;
};

// Handed to the coroutine by reference, so it must outlive the io_context run that drives the
// loop.
struct AcceptScript {
  std::vector<ScriptedAccept> steps;
  std::size_t calls = 0;
};

// Past the script's end every accept is aborted, as a closed listener's are,
// so a loop that never reports still ends.
asio::awaitable<Accepted> scripted_accept(AcceptScript& script) {
  // Counted before anything can fail, so a throwing accept and those past the end are included in
  // calls.
  const std::size_t index = script.calls++;
  if (index >= script.steps.size()) co_return Accepted{asio::error::operation_aborted, std::nullopt};
  // Thrown inside the coroutine, so it surfaces where the loop awaits the accept, not where
  // rules.accept is called.
  if (script.steps[index].throws) throw std::runtime_error("accept broke");
  co_return Accepted{script.steps[index].error, std::nullopt};
}

struct LoopEnd {
  std::vector<std::string> reports;
  std::size_t accepts = 0;
};

// Runs the loop on this thread until it has nothing left to do, then returns what it reported and
// how many accepts it started. The locals captured by reference stay alive for the whole of
// io.run().
LoopEnd run_script(std::vector<ScriptedAccept> steps, bool stopping = false) {
  AcceptScript script{std::move(steps)};
  LoopEnd end;
  asio::io_context io;
  AcceptRules rules;
  rules.accept = [&script] { return scripted_accept(script); };
  rules.stopping = [stopping] { return stopping; };
  // No scripted accept carries a connection, so admit and serve have nothing to act on here.
  rules.admit = [] { return true; };
  rules.serve = [](std::shared_ptr<Connection>) {};
  spawn_accept_loop(io.get_executor(), std::move(rules),
                    [&end](const std::string& reason) { end.reports.push_back(reason); });
  // Returns once the context is out of work, that is, after the loop has ended, so the count read
  // next is final.
  io.run();
  end.accepts = script.calls;
  return end;
}

// Six failures that pass, then one that does not: seven accepts and a single report show that the
// loop neither gave up early nor reported the passing ones.
TEST(AcceptLoopTest, PassingFailuresGoOnAndAFinalOneIsReported) {
  const error_code final_error = asio::error::bad_descriptor;
  const LoopEnd end = run_script({
      {asio::error::no_descriptors},
      {error_code(ENFILE, boost::system::system_category())},
      {asio::error::no_buffer_space},
      {asio::error::no_memory},
      {asio::error::connection_aborted},
      {asio::error::interrupted},
      {final_error},
  });
  EXPECT_EQ(end.accepts, 7u);  // every passing failure was followed by another accept, the final one by none
  ASSERT_EQ(end.reports.size(), 1u);
  EXPECT_EQ(end.reports.front(), final_error.message());
}

TEST(AcceptLoopTest, FinalFailuresEndTheLoopAtOnce) {
  for (const error_code final_error :
       {error_code(asio::error::bad_descriptor), error_code(asio::error::invalid_argument),
        error_code(asio::error::access_denied), error_code(EPROTO, boost::system::system_category())}) {
    SCOPED_TRACE(final_error.message());
    // The second step is a passing failure. A loop that went on after the first would take it and
    // ask again, giving three accepts instead of one.
    const LoopEnd end = run_script({{final_error}, {asio::error::no_descriptors}});
    EXPECT_EQ(end.accepts, 1u);
    EXPECT_EQ(end.reports, std::vector<std::string>{final_error.message()});
  }
}

// The report is a fixed text; the exception's own "accept broke" does not appear in it.
TEST(AcceptLoopTest, AnExceptionOutOfTheLoopIsReported) {
  const LoopEnd end = run_script({{asio::error::no_descriptors}, {{}, /*throws=*/true}});
  EXPECT_EQ(end.accepts, 2u);
  EXPECT_EQ(end.reports, std::vector<std::string>{"the accept loop failed"});
}

// Two quiet endings. With stopping set, even bad_descriptor, reported in the tests above, stays
// silent; and operation_aborted ends the loop silently though stopping is false.
TEST(AcceptLoopTest, AListenerThatStopsEndsWithoutAReport) {
  EXPECT_EQ(run_script({{asio::error::bad_descriptor}}, /*stopping=*/true).reports, std::vector<std::string>{});
  // The second step would be reported if the loop reached it, so one accept and no report prove
  // that the abort ended it.
  const LoopEnd aborted = run_script({{asio::error::operation_aborted}, {asio::error::bad_descriptor}});
  EXPECT_EQ(aborted.accepts, 1u);
  EXPECT_EQ(aborted.reports, std::vector<std::string>{});
}

// The loop runs on its own thread against real sockets. The counters and vectors its callbacks
// change are read here only after join(), which orders those reads after the writes.
TEST(AcceptLoopTest, AConnectionTheRuleRefusesIsAnswered503AndClosed) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  // Port 0 lets the system pick a free port, which is read back before the thread starts. The call
  // returns an error code, so false means success.
  ASSERT_FALSE(bind_loopback(acceptor, 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  int admissions = 0;
  std::vector<std::shared_ptr<Connection>> served;
  bool stopped = false;
  AcceptRules rules;
  rules.accept = accept_from(acceptor, [&io] { return asio::any_io_executor(io.get_executor()); });
  rules.stopping = [&stopped] { return stopped; };
  rules.admit = [&admissions] { return ++admissions % 2 == 0; };  // refuses the first, takes the second
  rules.serve = [&](std::shared_ptr<Connection> connection) {
    // Keeps the connection alive after serve returns, so its socket can be checked at the end.
    served.push_back(std::move(connection));
    // Set before the listener closes, so the accept that the close breaks off finds stopping true
    // and nothing is reported.
    stopped = true;
    // Posted, so the close runs as a handler of its own after serve has returned.
    asio::post(io, [&acceptor] { acceptor.close(); });
  };
  std::vector<std::string> reports;
  spawn_accept_loop(io.get_executor(), std::move(rules),
                    [&reports](const std::string& reason) { reports.push_back(reason); });
  std::thread serving([&io] { io.run(); });

  // The 503 is read before the second connection is opened, which fixes the order of admissions: 1
  // % 2 is 1 and refuses, 2 % 2 is 0 and admits.
  test_support::RawConnection refused(port);
  const std::optional<test_support::RawReply> busy = refused.read_reply();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_TRUE(refused.closed_by_peer());
  test_support::RawConnection taken(port);
  ASSERT_TRUE(taken.connected());
  serving.join();  // the loop ends once the second connection is served and the listener closed

  EXPECT_EQ(admissions, 2);
  ASSERT_EQ(served.size(), 1u);
  // Closing the listener leaves connections it has already accepted open.
  EXPECT_TRUE(served.front()->stream.socket().is_open());
  EXPECT_EQ(reports, std::vector<std::string>{});
}

TEST(AcceptLoopTest, BindLoopbackListensOnTheLoopbackAddressOnly) {
  asio::io_context io;
  tcp::acceptor first(io);
  ASSERT_FALSE(bind_loopback(first, 0));
  EXPECT_EQ(first.local_endpoint().address().to_string(), "127.0.0.1");
  // A second bind to the same port must fail with its error returned, not thrown.
  tcp::acceptor second(io);
  EXPECT_EQ(bind_loopback(second, first.local_endpoint().port()), asio::error::address_in_use);
}

}  // namespace
}  // namespace velmora::gateway
