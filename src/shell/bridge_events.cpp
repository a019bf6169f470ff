// GET /__velmora/events: server-sent events for as long as the page reads
// them, with a comment every 15 s of quiet.

#include "shell/bridge_routes.h"

namespace velmora::shell {
namespace {

// Subscribes once the head is out, so the events waiting for a page stay
// queued when this one has already gone.
class EventsBody final : public LineBody {
 public:
  EventsBody(const boost::asio::any_io_executor& strand, std::shared_ptr<EventHub> events)
      : LineBody(strand, /*ping=*/true), events_(std::move(events)) {}
  ~EventsBody() override {
    if (subscribed_) events_->unsubscribe(id_);
  }

 private:
  boost::asio::awaitable<void> begin() override {
    id_ = events_->subscribe([lines = lines()](const std::string& text) { lines->push(text); });
    subscribed_ = true;
    co_return;
  }

  std::shared_ptr<EventHub> events_;
  std::uint64_t id_ = 0;
  bool subscribed_ = false;
};

}  // namespace

gateway::Reply answer_events(const BridgeContext& bridge, gateway::Connection& conn,
                             const gateway::SessionRequest& request) {
  if (request.method != "GET") return closing_reply(405, "GET");
  return streamed_reply("text/event-stream", request.version,
                        std::make_unique<EventsBody>(conn.stream.get_executor(), bridge.events));
}

}  // namespace velmora::shell
