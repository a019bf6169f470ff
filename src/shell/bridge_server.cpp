#include "shell/bridge_server.h"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/json_reader.h"
#include "shell/app_state.h"
#include "shell/executors.h"

namespace velmora::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

namespace {

// The page keeps few connections and sends its heads at once: a connection
// has 10 s for its first head and 30 s between heads, so idle sockets from
// elsewhere cannot hold descriptors long.
constexpr auto kHeadTimeout = std::chrono::seconds(10);
constexpr auto kIdleTimeout = std::chrono::seconds(30);
constexpr auto kBodyTimeout = std::chrono::seconds(60);
constexpr auto kWriteTimeout = std::chrono::seconds(60);
constexpr auto kPingInterval = std::chrono::seconds(15);
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::string_view kPing = ": ping\n\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";
// What a connection past the bound gets before it is closed.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\ncontent-length: 0\r\nconnection: close\r\nretry-after: 1\r\n\r\n";

std::string gunzip(std::string_view bytes) {
  std::string out;
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  char buffer[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  }
  inflateEnd(&z);
  return out;
}

bool accepts_gzip(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "accept-encoding");
  return value != nullptr && value->find("gzip") != std::string::npos;
}

bool is_json_type(const std::string* value) {
  if (value == nullptr) return false;
  std::string_view type(*value);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type.size() == 16 && http::header_name_equals(type, "application/json");
}

// Text pushed from any thread, written by the connection's session on its
// strand. A push wakes the session's wait. Pieces are kept as pushed (a large
// answer is not copied again) and written together as one chunk.
class LineStream : public std::enable_shared_from_this<LineStream> {
 public:
  explicit LineStream(const asio::any_io_executor& strand) : strand_(strand), wake_(strand) {}

  void push(std::string text, bool last = false) {
    std::vector<std::string> pieces;
    pieces.push_back(std::move(text));
    push(std::move(pieces), last);
  }
  void push(std::vector<std::string> pieces, bool last) {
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
  // What is pending, and whether the last piece has been pushed.
  std::pair<std::vector<std::string>, bool> take() {
    std::lock_guard lock(mu_);
    return {std::exchange(pending_, {}), last_};
  }
  void close() {
    std::lock_guard lock(mu_);
    gone_ = true;
    pending_.clear();
  }
  asio::steady_timer& wake() { return wake_; }

 private:
  asio::any_io_executor strand_;
  asio::steady_timer wake_;  // used on the strand only
  std::mutex mu_;
  std::vector<std::string> pending_;  // guarded by mu_
  bool last_ = false;                 // guarded by mu_
  bool gone_ = false;                 // guarded by mu_
};

// {"ok": answer} or {"error": "text"}, and a line break, in pieces.
std::vector<std::string> answer_line(Result<JsonText> result) {
  std::vector<std::string> pieces;
  if (result.ok()) {
    pieces.push_back("{\"ok\":");
    for (std::string& block : std::move(*result).take_blocks()) pieces.push_back(std::move(block));
    pieces.push_back("}\n");
  } else {
    nlohmann::ordered_json line;
    line["error"] = result.error().message;
    pieces.push_back(line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
  }
  return pieces;
}

std::string chunk_size_line(std::size_t bytes) {
  char size_line[20];
  const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", bytes);
  return std::string(size_line, static_cast<std::size_t>(n));
}

void append_chunk(std::string& out, std::string_view bytes) {
  out.append(chunk_size_line(bytes.size()));
  out.append(bytes);
  out.append("\r\n");
}

}  // namespace

struct BridgeServer::Core : std::enable_shared_from_this<BridgeServer::Core> {
  Executors executors;
  BridgeSettings settings;
  std::shared_ptr<AppState> app;
  std::shared_ptr<const CommandTable> commands;
  std::shared_ptr<EventHub> events;
  std::uint16_t port = 0;
  std::unique_ptr<tcp::acceptor> acceptor;

  std::mutex mu;
  bool stopped = false;                                                              // guarded by mu
  std::unordered_map<beast::tcp_stream*, std::weak_ptr<beast::tcp_stream>> streams;  // guarded by mu

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> session(std::shared_ptr<beast::tcp_stream> stream);
  void stop();
};

namespace {

using Parser = bhttp::request_parser<bhttp::string_body>;

asio::awaitable<bool> write_all(beast::tcp_stream& stream, std::string_view bytes) {
  stream.expires_after(kWriteTimeout);
  auto [ec, n] =
      co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(use_awaitable));
  co_return !ec;
}

asio::awaitable<bool> write_whole(beast::tcp_stream& stream, unsigned status, const http::Headers& headers,
                                  std::string body, bool keep_alive) {
  bhttp::response<bhttp::string_body> reply(static_cast<bhttp::status>(status), 11);
  for (const http::Header& h : headers) reply.insert(h.name, h.value);
  reply.body() = std::move(body);
  reply.prepare_payload();
  reply.keep_alive(keep_alive);
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await bhttp::async_write(stream, reply, asio::as_tuple(use_awaitable));
  co_return !ec;
}

// The pieces as one chunk, written from where they are.
asio::awaitable<bool> write_chunk(beast::tcp_stream& stream, const std::vector<std::string>& pieces, bool last) {
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  const std::string head = chunk_size_line(size);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size() + 2);
  buffers.push_back(asio::buffer(head));
  for (const std::string& piece : pieces) buffers.push_back(asio::buffer(piece));
  const std::string_view tail = last ? std::string_view("\r\n0\r\n\r\n") : std::string_view("\r\n");
  buffers.push_back(asio::buffer(tail.data(), tail.size()));
  stream.expires_after(kWriteTimeout);
  auto [ec, n] = co_await asio::async_write(stream, buffers, asio::as_tuple(use_awaitable));
  co_return !ec;
}

// Writes what `lines` carries as chunks until its last piece (false when the
// client went away). With `ping`, a comment keeps an idle event stream alive.
asio::awaitable<bool> pump(beast::tcp_stream& stream, LineStream& lines, bool ping) {
  for (;;) {
    auto [pieces, last] = lines.take();
    if (!pieces.empty()) {
      if (!co_await write_chunk(stream, pieces, last)) break;
      if (last) co_return true;
      continue;
    }
    if (last) co_return co_await write_all(stream, std::string_view(kLastChunk));
    lines.wake().expires_after(ping ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPingInterval)
                                    : std::chrono::steady_clock::duration(std::chrono::hours(24)));
    auto [ec] = co_await lines.wake().async_wait(asio::as_tuple(use_awaitable));
    if (!ec && ping) {
      std::string chunk;
      append_chunk(chunk, kPing);
      if (!co_await write_all(stream, chunk)) break;
    }
  }
  lines.close();
  co_return false;
}

http::Headers allow_header(std::string_view methods) {
  return http::Headers{http::Header{"allow", std::string(methods)}};
}

std::string head_text(std::string_view content_type) {
  std::string head = "HTTP/1.1 200 OK\r\ncontent-type: ";
  head.append(content_type);
  head.append("\r\ncache-control: no-store\r\nx-content-type-options: nosniff\r\ntransfer-encoding: chunked\r\n\r\n");
  return head;
}

asio::awaitable<void> run_spawned(std::shared_ptr<const CommandTable> table, std::string cmd, nlohmann::json args,
                                  CommandContext context, std::shared_ptr<LineStream> lines) {
  Result<JsonText> result = co_await invoke_command_text(*table, std::move(cmd), std::move(args), std::move(context));
  lines->push(answer_line(std::move(result)), true);
}

}  // namespace

std::string new_bridge_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // a predictable token would open the commands to any page
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 15]);
  }
  return token;
}

bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::optional<std::uint16_t> bridge_refusal(const http::Headers& headers, std::string_view method, std::uint16_t port,
                                            std::string_view token, bool needs_token) {
  const std::string suffix = ":" + std::to_string(port);
  std::size_t hosts = 0;
  const std::string* host = nullptr;
  for (const http::Header& h : headers) {
    if (http::header_name_equals(h.name, "host")) {
      ++hosts;
      host = &h.value;
    }
  }
  if (hosts != 1 || (*host != "127.0.0.1" + suffix && *host != "localhost" + suffix)) return 403;
  if (const std::string* origin = http::find_header(headers, "origin"); origin != nullptr) {
    if (*origin != "http://" + *host) return 403;
  }
  if (method == "OPTIONS") return 405;
  if (needs_token) {
    const std::string* given = http::find_header(headers, kTokenHeader);
    if (given == nullptr || !token_matches(token, *given)) return 403;
  }
  if (method == "POST" && !is_json_type(http::find_header(headers, "content-type"))) return 403;
  return std::nullopt;
}

asio::awaitable<void> BridgeServer::Core::accept_loop() {
  auto self = shared_from_this();
  for (;;) {
    auto [ec, socket] =
        co_await acceptor->async_accept(asio::make_strand(executors.runtime), asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) break;
    {
      std::lock_guard lock(mu);
      if (stopped) break;
    }
    if (ec) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(asio::as_tuple(use_awaitable));
      continue;
    }
    bool admitted = false;
    auto stream = std::make_shared<beast::tcp_stream>(std::move(socket));
    {
      std::lock_guard lock(mu);
      admitted = streams.size() < kBridgeConnectionLimit;
      if (admitted) streams.emplace(stream.get(), stream);
    }
    if (!admitted) {
      // Never blocking: the reply fits an empty send buffer.
      (void)::send(stream->socket().native_handle(), kBusyReply.data(), kBusyReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      boost::system::error_code ignored;
      stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream->close();
      continue;
    }
    asio::co_spawn(stream->get_executor(), session(stream), [](std::exception_ptr) {});
  }
}

asio::awaitable<void> BridgeServer::Core::session(std::shared_ptr<beast::tcp_stream> stream_ptr) {
  auto self = shared_from_this();
  beast::tcp_stream& stream = *stream_ptr;
  beast::flat_buffer buffer;
  bool kept_alive = false;
  try {
    for (;;) {
      Parser parser;
      parser.header_limit(kHeaderLimit);
      // Checked once the route is known, so an oversized body is answered 413.
      parser.body_limit(boost::none);
      stream.expires_after(kept_alive ? kIdleTimeout : kHeadTimeout);
      kept_alive = true;
      auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, asio::as_tuple(use_awaitable));
      if (ec) break;
      const auto& req = parser.get();
      const std::string method(req.method_string());
      std::string target(req.target());
      http::Headers headers;
      for (const auto& field : req) headers.push_back({std::string(field.name_string()), std::string(field.value())});
      const std::string path = target.substr(0, target.find('?'));
      const bool is_invoke = path == "/__velmora/invoke";
      const bool is_events = path == "/__velmora/events";

      if (auto refusal = bridge_refusal(headers, method, port, settings.token, is_invoke || is_events)) {
        http::Headers reply_headers;
        if (*refusal == 405) reply_headers = allow_header("GET, POST");
        co_await write_whole(stream, *refusal, reply_headers, std::string(), /*keep_alive=*/false);
        break;
      }
      if (is_invoke) {
        if (method != "POST") {
          co_await write_whole(stream, 405, allow_header("POST"), std::string(), /*keep_alive=*/false);
          break;
        }
        if (auto length = parser.content_length(); length && *length > kBridgeBodyLimit) {
          co_await write_whole(stream, 413, http::Headers(), std::string(), /*keep_alive=*/false);
          break;
        }
        parser.body_limit(kBridgeBodyLimit);
        stream.expires_after(kBodyTimeout);
        if (!parser.is_done()) {
          auto [body_ec, m] = co_await bhttp::async_read(stream, buffer, parser, asio::as_tuple(use_awaitable));
          if (body_ec == bhttp::error::body_limit) {
            co_await write_whole(stream, 413, http::Headers(), std::string(), /*keep_alive=*/false);
            break;
          }
          if (body_ec) break;
        }
        const bool keep_alive = parser.get().keep_alive();
        // Depth-limited before anything walks the value.
        nlohmann::json request;
        json::TextSource source(parser.get().body());
        Status parsed = json::read_json(source, request);
        if (parsed.ok()) parsed = source.finish();
        const bool well_formed =
            parsed.ok() && request.is_object() && request.contains("cmd") && request["cmd"].is_string() &&
            (!request.contains("args") || request["args"].is_object() || request["args"].is_null());
        if (!well_formed) {
          co_await write_whole(stream, 400, http::Headers(), std::string(), /*keep_alive=*/false);
          break;
        }
        std::string cmd = request["cmd"].get<std::string>();
        nlohmann::json args = request.contains("args") && request["args"].is_object() ? std::move(request["args"])
                                                                                      : nlohmann::json::object();
        auto lines = std::make_shared<LineStream>(stream.get_executor());
        CommandContext context;
        context.app = app;
        context.progress = [lines](std::string_view text) {
          std::string line = "{\"progress\":";
          line.append(text);
          line.append("}\n");
          lines->push(std::move(line));
        };
        const std::string ndjson_head = head_text("application/x-ndjson");
        if (!co_await write_all(stream, std::string_view(ndjson_head))) break;
        const CommandEntry* entry = find_command_entry(cmd);
        if (entry != nullptr && entry->immediate) {
          Result<JsonText> result = co_await invoke_command_text(*commands, std::move(cmd), std::move(args), context);
          lines->push(answer_line(std::move(result)), true);
        } else {
          asio::co_spawn(executors.runtime, run_spawned(commands, std::move(cmd), std::move(args), context, lines),
                         [lines](std::exception_ptr e) {
                           if (e) lines->push(answer_line(make_error("Command failed")), true);
                         });
        }
        if (!co_await pump(stream, *lines, /*ping=*/false) || !keep_alive) break;
        continue;
      }
      if (!parser.is_done()) {
        // Only the invoke route takes a body.
        co_await write_whole(stream, 400, http::Headers(), std::string(), /*keep_alive=*/false);
        break;
      }
      if (is_events) {
        if (method != "GET") {
          co_await write_whole(stream, 405, allow_header("GET"), std::string(), /*keep_alive=*/false);
          break;
        }
        auto lines = std::make_shared<LineStream>(stream.get_executor());
        const std::string events_head = head_text("text/event-stream");
        if (!co_await write_all(stream, std::string_view(events_head))) break;
        const std::uint64_t id = events->subscribe([lines](const std::string& text) { lines->push(text); });
        co_await pump(stream, *lines, /*ping=*/true);
        events->unsubscribe(id);
        break;
      }
      if (method != "GET" && method != "HEAD") {
        co_await write_whole(stream, 405, allow_header("GET, POST"), std::string(), /*keep_alive=*/false);
        break;
      }
      std::string_view wanted = path == "/" ? std::string_view("index.html") : std::string_view(path).substr(1);
      const EmbeddedAsset* found = nullptr;
      for (const EmbeddedAsset& asset : settings.assets) {
        std::string_view name = asset.path;
        if (!name.empty() && name.front() == '/') name.remove_prefix(1);
        if (name == wanted) found = &asset;
      }
      const bool keep_alive = req.keep_alive();
      if (found == nullptr) {
        if (!co_await write_whole(stream, 404, http::Headers(), std::string(), keep_alive) || !keep_alive) break;
        continue;
      }
      http::Headers reply_headers = {{"content-type", std::string(found->content_type)},
                                     {"content-security-policy", "default-src 'self'"},
                                     {"x-content-type-options", "nosniff"},
                                     {"cache-control", "no-cache"},
                                     {"vary", "accept-encoding"}};
      std::string body;
      if (accepts_gzip(headers)) {
        reply_headers.push_back({"content-encoding", "gzip"});
        body = std::string(found->gzip_bytes);
      } else {
        body = gunzip(found->gzip_bytes);
      }
      if (method == "HEAD") body.clear();
      if (!co_await write_whole(stream, 200, reply_headers, std::move(body), keep_alive) || !keep_alive) break;
    }
  } catch (...) {
    // A fault or a forced stop ends this connection only.
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  std::lock_guard lock(mu);
  streams.erase(&stream);
}

void BridgeServer::Core::stop() {
  std::vector<std::shared_ptr<beast::tcp_stream>> open;
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [key, weak] : streams) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  asio::post(acceptor->get_executor(), [self = shared_from_this()] {
    boost::system::error_code ignored;
    self->acceptor->close(ignored);
  });
  for (auto& s : open) {
    asio::post(s->get_executor(), [s] {
      boost::system::error_code ignored;
      s->socket().shutdown(tcp::socket::shutdown_both, ignored);
      s->close();
    });
  }
}

Result<std::unique_ptr<BridgeServer>> BridgeServer::start(const Executors& executors, BridgeSettings settings,
                                                          std::shared_ptr<AppState> app,
                                                          std::shared_ptr<const CommandTable> commands,
                                                          std::shared_ptr<EventHub> events) {
  auto core = std::make_shared<Core>();
  core->executors = executors;
  core->app = std::move(app);
  core->commands = std::move(commands);
  core->events = std::move(events);
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(executors.runtime));
  auto try_bind = [&](std::uint16_t port) {
    boost::system::error_code ec;
    if (acceptor->is_open()) acceptor->close(ec);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  boost::system::error_code ec = try_bind(settings.port);
  if (ec && settings.port != 0) ec = try_bind(0);
  if (ec) return make_error("Start the command bridge: " + ec.message(), ErrorKind::io);
  core->port = acceptor->local_endpoint().port();
  core->acceptor = std::move(acceptor);
  core->settings = std::move(settings);
  asio::co_spawn(core->acceptor->get_executor(), core->accept_loop(), [](std::exception_ptr) {});
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(core)));
}

BridgeServer::~BridgeServer() {
  stop();
}

std::uint16_t BridgeServer::port() const {
  return core_->port;
}

std::string BridgeServer::origin() const {
  return "http://127.0.0.1:" + std::to_string(core_->port);
}

void BridgeServer::stop() {
  core_->stop();
}

}  // namespace velmora::shell
