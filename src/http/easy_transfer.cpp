#include "http/easy_transfer.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "http/request_check.h"

namespace velmora::http::detail {
namespace {

// Past the pool's size every finished transfer closes its connection, so a
// load of more parallel requests than this opens one connection per request:
// sized for a busy fleet of agents (128 streams to one provider reused all
// their connections with 256, and opened one per request with 64).
constexpr long kPooledConnections = 256;

// Easy handles of finished transfers kept for the next ones; past this a burst's
// extra handles are freed.
constexpr std::size_t kIdleHandles = 128;

// curl gives one code for its connect timeout and the request's total timeout.
// A connection that could not be made is a transport failure like a refused one
// (also when a total timeout was set); kind timeout stays for a total timeout
// that passed once the request was under way.
Error curl_failure(CURLcode code, const char* detail, bool has_total_timeout, bool connected) {
  std::string text = (detail != nullptr && detail[0] != '\0') ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT && has_total_timeout && connected;
  return make_error(std::move(text), timed_out ? ErrorKind::timeout : ErrorKind::io);
}

// Engine thread. Queues body bytes; past the high-water mark it declines them, which
// pauses the transfer until the consumer asks for a resume (curl keeps the
// declined bytes and hands them over again then).
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const size_t len = size * count;
  bool wake;
  {
    std::lock_guard lock(state->mu);
    if (state->cancelled) return CURL_WRITEFUNC_ERROR;
    if (state->stats.queued_bytes >= state->high_water) {
      state->paused = true;
      ++state->stats.pauses;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (len == 0) return 0;
    state->chunks.push(std::string(data, len));
    state->stats.queued_bytes += len;
    if (state->stats.queued_bytes > state->stats.peak_queued_bytes) {
      state->stats.peak_queued_bytes = state->stats.queued_bytes;
    }
    wake = state->bump_locked();
  }
  if (wake) state->schedule_wake();
  return len;
}

// Engine thread. Publishes the head once the final head's blank line arrives.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  const size_t len = size * count;
  if (!state->parser.feed(std::string_view(data, len))) return len;
  bool wake;
  {
    std::lock_guard lock(state->mu);
    if (!state->head) state->head = state->parser.take();
    wake = state->bump_locked();
  }
  if (wake) state->schedule_wake();
  return len;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// Appends one header line, NUL-terminated, to the list's text. A line is cut
// at a NUL of its own, as a copied C string would be.
void add_line(std::string& text, std::string_view name, std::string_view separator, std::string_view value) {
  const std::size_t start = text.size();
  text.append(name);
  text.append(separator);
  text.append(value);
  text.resize(std::min(text.size(), text.find('\0', start)));
  text.push_back('\0');
}

// Links the list's nodes to the lines of `text` (finished: the nodes point into it).
curl_slist* link_lines(std::string& text, std::vector<curl_slist>& nodes) {
  nodes.clear();
  nodes.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\0')));
  for (std::size_t at = 0; at < text.size(); at = text.find('\0', at) + 1) {
    nodes.push_back(curl_slist{text.data() + at, nullptr});
  }
  for (std::size_t i = 1; i < nodes.size(); ++i) nodes[i - 1].next = &nodes[i];
  return nodes.empty() ? nullptr : nodes.data();
}

}  // namespace

Status prepare_transfer(TransferState& state, const EasySetup& setup, std::shared_ptr<HandlePool> pool) {
  state.pool = std::move(pool);
  IdleHandle idle = state.pool->take();
  CURL* easy = idle.easy;
  state.url = std::move(idle.url);
  state.header_text = std::move(idle.header_text);
  state.header_nodes = std::move(idle.header_nodes);
  if (easy != nullptr) {
    // Reset here rather than when the transfer ended: an engine serves many
    // transfers, the callers' threads are many.
    curl_easy_reset(easy);
  } else {
    easy = curl_easy_init();
  }
  if (easy == nullptr) return make_error("Could not create an HTTP transfer", ErrorKind::io);
  state.easy = easy;
  const Request& req = state.request;

  CURLU* parsed = state.url.parse(req.url);
  bool ok = (parsed != nullptr ? set(easy, CURLOPT_CURLU, parsed) : set(easy, CURLOPT_URL, req.url.c_str())) &&
            set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
            // No redirect is followed, so curl never reads a list of the protocols
            // one may lead to (parsing one cost every transfer as much as this one).
            set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_NOSIGNAL, 1L) &&
            // Bytes pass through as the upstream sent them: no Accept-Encoding of our
            // own and no decoding of a Content-Encoding.
            set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L) &&
            set(easy, CURLOPT_CONNECTTIMEOUT_MS, setup.connect_timeout_ms) &&
            set(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) && set(easy, CURLOPT_PROXY, setup.proxy.c_str()) &&
            set(easy, CURLOPT_NOPROXY, setup.no_proxy.c_str()) && set(easy, CURLOPT_ERRORBUFFER, state.error_buffer) &&
            set(easy, CURLOPT_WRITEFUNCTION, &on_body) && set(easy, CURLOPT_WRITEDATA, &state) &&
            set(easy, CURLOPT_HEADERFUNCTION, &on_header) && set(easy, CURLOPT_HEADERDATA, &state) &&
            set(easy, CURLOPT_PRIVATE, &state);
  if (ok && req.total_timeout) {
    // curl reads 0 as "no limit"; a limit of nothing is one that has already passed.
    const long ms = std::max<long>(1, static_cast<long>(req.total_timeout->count()));
    ok = set(easy, CURLOPT_TIMEOUT_MS, ms);
  }
  if (ok && !setup.ca_file.empty()) {
    ok = set(easy, CURLOPT_CAINFO, setup.ca_file.c_str()) && set(easy, CURLOPT_PROXY_CAINFO, setup.ca_file.c_str());
  }

  const bool always_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  const bool send_body = !req.body.empty() || always_body;
  if (ok) {
    if (send_body) {
      ok = set(easy, CURLOPT_POSTFIELDS, req.body.data()) &&
           set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (ok && req.method != "POST") ok = set(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      ok = set(easy, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      ok = set(easy, CURLOPT_NOBODY, 1L);
    } else {
      ok = set(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
  }

  // Header lines: the caller's in order ("Name;" is curl's way to send an empty
  // value), then blanks that suppress curl's own Expect and form content type.
  // The lines and their list live in two blocks of the state (curl reads the
  // list, never frees it), not in a node and a copy per line.
  bool has_content_type = false;
  std::size_t text_size = 32;  // the two blanks
  for (const Header& h : req.headers) text_size += h.name.size() + h.value.size() + 3;
  std::string& text = state.header_text;
  text.clear();
  text.reserve(text_size);
  for (const Header& h : req.headers) {
    if (header_name_equals(h.name, "expect")) continue;  // never 100-continue
    if (header_name_equals(h.name, "content-type")) has_content_type = true;
    if (h.value.empty()) {
      add_line(text, h.name, ";", {});
    } else {
      add_line(text, h.name, ": ", h.value);
    }
  }
  add_line(text, "Expect", ":", {});
  if (send_body && !has_content_type) add_line(text, "Content-Type", ":", {});
  state.header_list = link_lines(text, state.header_nodes);
  if (ok) ok = set(easy, CURLOPT_HTTPHEADER, state.header_list);

  if (!ok) {
    release_handle(state);
    return make_error("Could not set up the HTTP transfer", ErrorKind::io);
  }
  return ok_status();
}

void configure_multi(CURLM* multi) {
  // curl's default pool follows the number of transfers in flight, so a burst's
  // connections would be closed as it ends; keep a fixed pool instead.
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, kPooledConnections);
  // One transfer per connection, HTTP/2 included. Multiplexed, a paused
  // transfer's stream keeps receiving into curl's buffers (up to its large
  // stream window) while a sibling keeps the shared connection read: a stalled
  // stream grew the process by 32 MB during a 40 MB sibling download, against
  // 0.3 MB with this. HTTP/2 itself stays, for providers that prefer it.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
}

HandlePool::~HandlePool() {
  // Each handle before its URL, which it may still point at.
  for (IdleHandle& idle : idle_) curl_easy_cleanup(idle.easy);
}

IdleHandle HandlePool::take() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return {};
  IdleHandle idle = std::move(idle_.back());
  idle_.pop_back();
  return idle;
}

void HandlePool::give(IdleHandle handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(std::move(handle));
      return;
    }
  }
  curl_easy_cleanup(handle.easy);
}

void release_handle(TransferState& state) {
  // An idle handle still points at this transfer's request, URL, header list
  // and callbacks; prepare_transfer resets it before it serves again, and
  // curl reads none of them meanwhile (nor when it cleans the handle up).
  if (state.easy != nullptr) {
    state.pool->give(
        IdleHandle{state.easy, std::move(state.url), std::move(state.header_text), std::move(state.header_nodes)});
  }
  state.easy = nullptr;
  state.header_list = nullptr;
}

bool complete_transfer(TransferState& state, CURLcode code) {
  long status = 0;
  curl_easy_getinfo(state.easy, CURLINFO_RESPONSE_CODE, &status);
  // Zero until every connection step (TCP, proxy tunnel, TLS) was done.
  curl_off_t pretransfer_us = 0;
  curl_easy_getinfo(state.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  bool wake;
  {
    std::lock_guard lock(state.mu);
    if (code == CURLE_OK) {
      if (!state.head && state.parser.complete()) state.head = state.parser.take();
      if (!state.head) {
        state.head = ResponseHead{};
        state.head->status = static_cast<int>(status);
      }
    } else {
      state.failure =
          curl_failure(code, state.error_buffer, state.request.total_timeout.has_value(), pretransfer_us > 0);
    }
    state.finished = true;
    wake = state.bump_locked();
  }
  release_handle(state);
  return wake;
}

void collect_finished(CURLM* multi, ActiveTransfers& active, std::vector<std::shared_ptr<TransferState>>& wakes) {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    auto it = active.find(msg->easy_handle);
    if (it == active.end()) continue;
    std::shared_ptr<TransferState> state = std::move(it->second);
    active.erase(it);
    const CURLcode code = msg->data.result;  // msg is gone once the handle is removed
    curl_multi_remove_handle(multi, state->easy);
    if (complete_transfer(*state, code)) wakes.push_back(std::move(state));
  }
}

void drop_transfer(TransferState& state, Error reason) {
  std::unique_ptr<Waiter> wake;
  {
    std::lock_guard lock(state.mu);
    if (!state.finished) {
      state.finished = true;
      state.failure = std::move(reason);
      wake = state.changed_locked();
    }
  }
  release_handle(state);
  if (wake) wake->complete(WakeReason::changed);
}

}  // namespace velmora::http::detail
