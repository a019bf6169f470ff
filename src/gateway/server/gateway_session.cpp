// The gateway's side of a connection's session: its timeouts, its answer to
// a head that did not parse, and its requests routed (request_routing.cpp).

#include "gateway/body/error_bodies.h"
#include "gateway/server/server_core.h"
#include "gateway/server/session_steps.h"

namespace velmora::gateway {
namespace {

// A client has 10 s to send a whole request head, counted from its connection
// or, on a kept-alive one, from the head's first byte: slow heads cannot hold
// descriptors for long. A kept-alive connection waits 120 s for its next request.
constexpr SessionTimeouts kTimeouts{
    .first_head = std::chrono::seconds(10), .idle = std::chrono::seconds(120), .next_head = std::chrono::seconds(10)};

class GatewayRequests final : public RequestHandler {
 public:
  explicit GatewayRequests(ServerCore& core) : core_(core) {}

  asio::awaitable<Reply> handle(Connection& conn, beast::flat_buffer& buffer, Parser& parser,
                                const SessionRequest& request) override {
    return route_request(core_, conn, buffer, parser, request);
  }
  bool stopping() const override { return core_.stopping(); }
  std::optional<Response> bad_head_reply(std::uint16_t status) const override {
    return proxy_error_reply(status, status == 431 ? "Request header fields too large" : "Malformed request");
  }

 private:
  ServerCore& core_;
};

}  // namespace

asio::awaitable<void> run_session(std::shared_ptr<ServerCore> core, std::shared_ptr<Connection> connection) {
  GatewayRequests requests(*core);
  co_await serve_http_session(*connection, requests, kTimeouts);
  core->remove(connection.get());
}

}  // namespace velmora::gateway
