#pragma once
// The command bridge: the loopback HTTP server through which the page (in the
// desktop window or any browser on this machine) loads the web interface and
// calls the commands.
//
//   GET  /...                the embedded assets (gzip, CSP default-src 'self')
//   POST /__velmora/invoke   {"cmd", "args"} -> NDJSON: {"progress": ..} lines,
//                            then {"ok": result} or {"error": "text"}
//   GET  /__velmora/events   server-sent events (read with fetch)
//
// Every request: exactly one Host, "127.0.0.1:{port}" or "localhost:{port}";
// an Origin, when sent, of that same host; invoke and events carry the
// process's token in x-velmora-token (compared in constant time); a POST is
// application/json. A refusal is 403 with an empty body; OPTIONS is 405 and no
// CORS header is ever sent, so no other web page can reach the commands.
// Request bodies are capped at 64 MiB and their JSON nesting is limited.
// At most kBridgeConnectionLimit connections are open (a newcomer past it is
// answered 503 and closed), and a connection has 10 s for its first request
// head: the bridge cannot take the descriptors the gateway needs.
//
// A command, once started, runs to its end on the runtime even when the page
// goes away (cancel_debug_curl alone runs inline).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/http_types.h"
#include "shell/commands.h"
#include "shell/event_hub.h"
#include "ui/embedded_assets.h"

namespace velmora::shell {

struct AppState;
struct Executors;

inline constexpr std::size_t kBridgeBodyLimit = 64 * 1024 * 1024;
inline constexpr std::size_t kBridgeConnectionLimit = 32;
inline constexpr std::string_view kTokenHeader = "x-velmora-token";

// 32 random bytes as 64 lower-case hex digits.
std::string new_bridge_token();

// Whether the two tokens are equal, in time independent of where they differ.
bool token_matches(std::string_view expected, std::string_view given);

// Why the bridge refuses a request before looking at its route; none: it may go on.
// `needs_token`: invoke and events.
std::optional<std::uint16_t> bridge_refusal(const http::Headers& headers, std::string_view method, std::uint16_t port,
                                            std::string_view token, bool needs_token);

struct BridgeSettings {
  std::uint16_t port = 0;  // tried first; when it is taken (or 0) the system picks
  std::string token;
  std::span<const EmbeddedAsset> assets;
};

class BridgeServer {
 public:
  // Binds 127.0.0.1 and serves on executors.runtime.
  static Result<std::unique_ptr<BridgeServer>> start(const Executors& executors, BridgeSettings settings,
                                                     std::shared_ptr<AppState> app,
                                                     std::shared_ptr<const CommandTable> commands,
                                                     std::shared_ptr<EventHub> events);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}": the page's origin.
  std::string origin() const;
  // Closes the listener and every open connection; commands already started
  // run on. Idempotent.
  void stop();

  struct Core;

 private:
  explicit BridgeServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

}  // namespace velmora::shell
