// The line stream between a command (or the event hub) and the connection
// that writes it, and the reply body that drains it.

#include <chrono>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "shell/bridge_routes.h"

namespace velmora::shell {
namespace {

namespace asio = boost::asio;

constexpr auto kPingInterval = std::chrono::seconds(15);
constexpr std::string_view kPing = ": ping\n\n";

}  // namespace

void LineStream::push(std::string text, bool last) {
  std::vector<std::string> pieces;
  pieces.push_back(std::move(text));
  push(std::move(pieces), last);
}

void LineStream::push(std::vector<std::string> pieces, bool last) {
  {
    std::lock_guard lock(mu_);
    if (gone_ || last_) return;
    for (std::string& piece : pieces) {
      if (!piece.empty()) pending_.push_back(std::move(piece));
    }
    last_ = last;
  }
  asio::post(strand_, [self = shared_from_this()] { self->wake_.cancel(); });
}

std::pair<std::vector<std::string>, bool> LineStream::take() {
  std::lock_guard lock(mu_);
  return {std::exchange(pending_, {}), last_};
}

bool LineStream::ready() {
  std::lock_guard lock(mu_);
  return !pending_.empty() || last_;
}

void LineStream::close() {
  std::lock_guard lock(mu_);
  gone_ = true;
  pending_.clear();
}

// Pieces taken together go out as one chunk, as they always have, unless one
// is large (a block of a months-long request log): that one is its own chunk,
// written from where it lies rather than copied into a chunk of all of them.
std::string LineBody::next_chunk() {
  std::string chunk = std::move(held_.front());
  held_.pop_front();
  if (chunk.size() >= gateway::kWrittenInPlaceBytes) return chunk;
  while (!held_.empty() && held_.front().size() < gateway::kWrittenInPlaceBytes) {
    chunk.append(held_.front());
    held_.pop_front();
  }
  return chunk;
}

asio::awaitable<Result<std::optional<std::string>>> LineBody::next() {
  if (!begun_) {
    begun_ = true;
    co_await begin();
  }
  for (;;) {
    if (!held_.empty()) co_return std::optional<std::string>(next_chunk());
    auto [pieces, last] = lines_->take();
    if (!pieces.empty()) {
      held_.insert(held_.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
      continue;
    }
    if (last) co_return std::optional<std::string>();
    lines_->wake().expires_after(ping_ ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPingInterval)
                                       : std::chrono::steady_clock::duration(std::chrono::hours(24)));
    auto [ec] = co_await lines_->wake().async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec && ping_) co_return std::optional<std::string>(std::string(kPing));
  }
}

gateway::Reply closing_reply(std::uint16_t status, std::string_view allow) {
  gateway::Reply reply;
  reply.response.status = status;
  if (!allow.empty()) reply.response.headers.push_back({"allow", std::string(allow)});
  reply.refused = true;
  return reply;
}

gateway::Reply streamed_reply(std::string_view content_type, unsigned version, std::unique_ptr<LineBody> body) {
  gateway::Reply reply;
  reply.body_read = true;
  reply.response.headers = {{"content-type", std::string(content_type)},
                            {"cache-control", "no-store"},
                            {"x-content-type-options", "nosniff"}};
  // Spelled as the bridge always sent it; HTTP/1.0 gets the body until the close.
  if (version >= 11) reply.response.headers.push_back({"transfer-encoding", "chunked"});
  reply.response.body = std::move(body);
  return reply;
}

}  // namespace velmora::shell
