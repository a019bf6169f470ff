#pragma once
// Internal to the shell: the command bridge's three handlers (invoke, events,
// assets) and the line stream that carries a command's answer or the events
// to the page. Served by bridge_server.cpp on the gateway's HTTP layer.
// Includes Asio and Beast.

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "gateway/server/http_session.h"
#include "shell/commands.h"
#include "shell/event_hub.h"
#include "shell/executors.h"
#include "ui/embedded_assets.h"

namespace velmora::shell {

struct AppState;

inline constexpr std::string_view kInvokePath = "/__velmora/invoke";
inline constexpr std::string_view kEventsPath = "/__velmora/events";

// What the handlers serve with.
struct BridgeContext {
  Executors executors;
  std::shared_ptr<AppState> app;
  std::shared_ptr<const CommandTable> commands;
  std::shared_ptr<EventHub> events;
  std::span<const EmbeddedAsset> assets;
};

// Text pushed from any thread, written by the connection's session on its
// strand. A push wakes the session's wait; what was pushed together leaves
// as one chunk.
class LineStream : public std::enable_shared_from_this<LineStream> {
 public:
  explicit LineStream(const boost::asio::any_io_executor& strand) : strand_(strand), wake_(strand) {}

  void push(std::string text, bool last = false);
  void push(std::vector<std::string> pieces, bool last);
  // What is pending, and whether the last piece has been pushed.
  std::pair<std::vector<std::string>, bool> take();
  // Whether take() has something (or the end) without waiting.
  bool ready();
  // The reader has gone: later pushes are dropped.
  void close();
  boost::asio::steady_timer& wake() { return wake_; }

 private:
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer wake_;  // used on the strand only
  std::mutex mu_;
  std::vector<std::string> pending_;  // guarded by mu_
  bool last_ = false;                 // guarded by mu_
  bool gone_ = false;                 // guarded by mu_
};

// A reply body fed by a LineStream: begin() runs once the head is written,
// then what each take holds goes out as chunks, until the last piece. With `ping`, a comment
// keeps an idle stream alive.
class LineBody : public gateway::ResponseBody {
 public:
  LineBody(const boost::asio::any_io_executor& strand, bool ping)
      : lines_(std::make_shared<LineStream>(strand)), ping_(ping) {}
  ~LineBody() override { lines_->close(); }

  boost::asio::awaitable<Result<std::optional<std::string>>> next() final;
  bool next_is_buffered() const final { return begun_ && (!held_.empty() || lines_->ready()); }

 protected:
  // What feeds the lines: starts the command or subscribes to the events.
  virtual boost::asio::awaitable<void> begin() = 0;
  const std::shared_ptr<LineStream>& lines() const { return lines_; }

 private:
  // The next chunk from held_: small pieces together, a large one alone.
  std::string next_chunk();

  std::shared_ptr<LineStream> lines_;
  std::deque<std::string> held_;  // taken, not yet sent
  const bool ping_;
  bool begun_ = false;
};

// A reply after which the connection closes: `status` with an empty body, and
// an allow header when `allow` is not empty.
gateway::Reply closing_reply(std::uint16_t status, std::string_view allow = {});

// The 200 head of a streamed reply of `content_type` with `body`.
gateway::Reply streamed_reply(std::string_view content_type, unsigned version, std::unique_ptr<LineBody> body);

// POST /__velmora/invoke: reads the call, answers NDJSON.
boost::asio::awaitable<gateway::Reply> answer_invoke(const BridgeContext& bridge, gateway::Connection& conn,
                                                     boost::beast::flat_buffer& buffer, gateway::Parser& parser,
                                                     const gateway::SessionRequest& request);

// GET /__velmora/events: the event stream.
gateway::Reply answer_events(const BridgeContext& bridge, gateway::Connection& conn,
                             const gateway::SessionRequest& request);

// Any other path: the embedded asset it names ("/" is index.html).
gateway::Reply answer_asset(std::span<const EmbeddedAsset> assets, const gateway::SessionRequest& request,
                            std::string_view path);

}  // namespace velmora::shell
