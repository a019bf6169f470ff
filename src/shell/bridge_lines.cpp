// The line stream between a command (or the event hub) and the connection
// that writes it, and the reply body that drains it.

#include <chrono>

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

asio::awaitable<Result<std::optional<std::string>>> LineBody::next() {
  if (!begun_) {
    begun_ = true;
    co_await begin();
  }
  for (;;) {
    auto [pieces, last] = lines_->take();
    if (pieces.size() == 1) co_return std::optional<std::string>(std::move(pieces.front()));
    if (!pieces.empty()) {
      std::size_t size = 0;
      for (const std::string& piece : pieces) size += piece.size();
      std::string chunk;
      chunk.reserve(size);
      for (const std::string& piece : pieces) chunk.append(piece);
      co_return std::optional<std::string>(std::move(chunk));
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
