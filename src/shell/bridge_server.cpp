// The bridge's listener: its accept loop and connection bound, and the
// routing of each checked request to the invoke, events or assets handler.
// Connections are served by the gateway's HTTP session layer.

#include "shell/bridge_server.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "gateway/server/listener.h"
#include "shell/bridge_routes.h"

namespace velmora::shell {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The page keeps few connections and sends its heads at once: a connection
// has 10 s for its first head and 30 s for each next one, so idle sockets from
// elsewhere cannot hold descriptors long.
constexpr gateway::SessionTimeouts kTimeouts{
    .first_head = std::chrono::seconds(10), .idle = std::chrono::seconds(30), .next_head = std::nullopt};

// One instance serves every connection, and their strands may run at the same time. Its members
// are const and set once, so the routing needs no lock of its own.
class BridgeRequests final : public gateway::RequestHandler {
 public:
  BridgeRequests(BridgeContext context, std::uint16_t port, std::string token)
      : context_(std::move(context)), port_(port), token_(std::move(token)) {}

  asio::awaitable<gateway::Reply> handle(gateway::Connection& conn, boost::beast::flat_buffer& buffer,
                                         gateway::Parser& parser, const gateway::SessionRequest& request) override {
    // Refusals come back through here as well as routed answers, so a HEAD gets its header
    // whichever branch of route() replied.
    gateway::Reply reply = co_await route(conn, buffer, parser, request);
    // The bridge has always answered a HEAD with the length of an empty body.
    if (request.method == "HEAD") reply.response.headers.push_back({"Content-Length", "0"});
    co_return reply;
  }

 private:
  asio::awaitable<gateway::Reply> route(gateway::Connection& conn, boost::beast::flat_buffer& buffer,
                                        gateway::Parser& parser, const gateway::SessionRequest& request) const {
    const std::string_view target = request.target;
    // Without a query, find() gives npos and substr() keeps the whole target;
    // "/__velmora/events?x=1" becomes "/__velmora/events". The view points into the request, which
    // must stay alive until the route has answered.
    const std::string_view path = target.substr(0, target.find('?'));
    const bool is_invoke = path == kInvokePath;
    const bool is_events = path == kEventsPath;
    // The check comes before any body is read or route is run. Only an exact match of the invoke
    // or events path asks for the token; every other path is treated as an asset and passes
    // without one.
    if (auto refusal = bridge_refusal(request.headers, request.method, port_, token_, is_invoke || is_events)) {
      co_return closing_reply(*refusal, *refusal == 405 ? "GET, POST" : "");
    }
    // Invoke must branch off before the parser check below, because it alone is handed the buffer
    // and parser to take in a body that may not have arrived yet.
    if (is_invoke) co_return co_await answer_invoke(context_, conn, buffer, parser, request);
    // Only the invoke route takes a body.
    if (!parser.is_done()) co_return closing_reply(400);
    if (is_events) co_return answer_events(context_, conn, request);
    co_return answer_asset(context_.assets, request, path);
  }

  const BridgeContext context_;
  const std::uint16_t port_;
  const std::string token_;
};

}  // namespace

// Shared state of the server. Running sessions and the accept rules each hold a shared_ptr to it,
// so it can outlive the BridgeServer that created it.
struct BridgeServer::Core : std::enable_shared_from_this<BridgeServer::Core> {
  asio::any_io_executor runtime;
  std::uint16_t port = 0;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<BridgeRequests> requests;

  // Needed because sessions end on their own strands, the accept loop runs on the acceptor's, and
  // stop() runs on whichever thread calls it.
  std::mutex mu;
  bool stopped = false;                                                                      // guarded by mu
  // The pointers are weak so that the map never keeps a connection alive. serve() holds the
  // connection while it erases the key, so that address cannot yet belong to a newer one.
  std::unordered_map<gateway::Connection*, std::weak_ptr<gateway::Connection>> connections;  // guarded by mu

  gateway::AcceptRules accept_rules();
  asio::awaitable<void> serve(std::shared_ptr<gateway::Connection> connection);
  void stop();
};

gateway::AcceptRules BridgeServer::Core::accept_rules() {
  gateway::AcceptRules rules;
  // A strand for each accepted socket keeps the work of one connection in sequence while different
  // connections run in parallel on the runtime.
  rules.accept = gateway::accept_from(*acceptor, [runtime = runtime] { return asio::make_strand(runtime); });
  // The bare `this` here and in admit relies on the serve callback in the same rules, whose
  // shared_ptr keeps the Core alive.
  rules.stopping = [this] {
    std::lock_guard lock(mu);
    return stopped;
  };
  // Only the accept loop adds connections, so room it sees stays there.
  rules.admit = [this] {
    std::lock_guard lock(mu);
    // With 31 connections registered a newcomer is admitted as the 32nd; with 32 it is not, until
    // serve() erases one.
    return connections.size() < kBridgeConnectionLimit;
  };
  rules.serve = [self = shared_from_this()](std::shared_ptr<gateway::Connection> connection) {
    {
      // Registration comes before the spawn: a session that ended at once on another thread would
      // otherwise erase nothing, and the later insert would hold a slot for good.
      std::lock_guard lock(self->mu);
      self->connections.emplace(connection.get(), connection);
    }
    auto executor = connection->stream.get_executor();
    // The session runs on the stream's own executor, the same one stop() posts its close to, so
    // the two never touch the socket at once. The slot lets the connection's cancel signal reach
    // the coroutine.
    asio::co_spawn(executor, self->serve(connection),
                   asio::bind_cancellation_slot(connection->cancel.slot(), [](std::exception_ptr) {}));
  };
  return rules;
}

asio::awaitable<void> BridgeServer::Core::serve(std::shared_ptr<gateway::Connection> connection) {
  // Keeps the Core, and with it the request handler used below, alive for the whole session even
  // if the BridgeServer is destroyed meanwhile.
  auto self = shared_from_this();
  co_await gateway::serve_http_session(*connection, *requests, kTimeouts);
  // Locked only after the last suspension: a coroutine may resume on another thread, and a
  // std::mutex must be released by the thread that took it.
  std::lock_guard lock(mu);
  connections.erase(connection.get());
}

void BridgeServer::Core::stop() {
  // Strong references are gathered under the lock and used after it is released, so no posting
  // happens while sessions wait for the mutex.
  std::vector<std::shared_ptr<gateway::Connection>> open;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [key, weak] : connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  // Asio sockets and acceptors are not safe for concurrent use, so each close is posted to the
  // owner's strand. stop() therefore returns before the closes have necessarily run.
  asio::post(acceptor->get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor->close(ignored);
  });
  for (auto& c : open) {
    asio::post(c->stream.get_executor(), [c] {
      boost::system::error_code ignored;
      c->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      c->stream.close();
    });
  }
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(const Executors& executors, BridgeSettings settings,
                                                          std::shared_ptr<AppState> app,
                                                          std::shared_ptr<const CommandTable> commands,
                                                          std::shared_ptr<EventHub> events) {
  auto core = std::make_shared<Core>();
  core->runtime = executors.runtime;
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(executors.runtime));
  boost::system::error_code ec = gateway::bind_loopback(*acceptor, settings.port);
  // A taken port falls back to one the system picks; if port 0 was asked for in the first place,
  // the first failure is final.
  if (ec && settings.port != 0) ec = gateway::bind_loopback(*acceptor, 0);
  if (ec) return make_error("Start the command bridge: " + ec.message(), ErrorKind::io);
  // Read back from the socket because the bound port may differ from the setting. This is the
  // value that Host and Origin are checked against and that origin() reports.
  core->port = acceptor->local_endpoint().port();
  core->acceptor = std::move(acceptor);
  BridgeContext context{executors, std::move(app), std::move(commands), std::move(events), settings.assets};
  core->requests = std::make_unique<BridgeRequests>(std::move(context), core->port, std::move(settings.token));
  // Has to come last: a connection may be accepted at once, and its session dereferences
  // `requests` and relies on the port.
  gateway::spawn_accept_loop(core->acceptor->get_executor(), core->accept_rules(), [](const std::string& failure) {
    // The page's open connections go on; no new one is taken.
    std::fprintf(stderr, "Velmora command bridge stopped: %s\n", failure.c_str());
  });
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(core)));
}

BridgeServer::~BridgeServer() {
  // The posted closes hold their own references to the Core and the connections, so they may run
  // after this object is gone.
  stop();
}

std::uint16_t BridgeServer::port() const {
  // Written once before the accept loop starts and not changed after, so it is read without the
  // lock.
  return core_->port;
}

std::string BridgeServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(core_->port);
}

void BridgeServer::stop() {
  core_->stop();
}

}  // namespace velmora::shell
