/*
 * Drives many curl transfers from one background thread. Callers queue commands under a mutex; the
 * thread swaps the batch out, applies it, lets curl move data, settles finished transfers, then
 * sleeps until there is more to do. Consumers of finished transfers are gathered in a list and
 * woken outside the mutex.
 */
#include "http/curl_engine.h"

#include "http/easy_transfer.h"

namespace velmora::http::detail {

Result<std::shared_ptr<CurlEngine>> CurlEngine::start() {
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) return make_error("Could not create the HTTP client", ErrorKind::io);
  configure_multi(multi);
  std::shared_ptr<CurlEngine> engine(new CurlEngine(multi));
  // The thread gets a raw pointer: a shared one would keep the engine alive, so the destructor
  // that stops the thread would never run.
  engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
  return engine;
}

CurlEngine::CurlEngine(CURLM* multi) : multi_(multi) {}

CurlEngine::~CurlEngine() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The flag is set before the wake-up so the loop sees it, and the join precedes the cleanup
  // because run() uses the handle until it returns.
  curl_multi_wakeup(multi_);
  if (thread_.joinable()) thread_.join();
  curl_multi_cleanup(multi_);
}

void CurlEngine::add(std::shared_ptr<TransferState> state) {
  submit({Op::add, std::move(state)});
}
void CurlEngine::resume(std::shared_ptr<TransferState> state) {
  submit({Op::resume, std::move(state)});
}
void CurlEngine::remove(std::shared_ptr<TransferState> state) {
  submit({Op::remove, std::move(state)});
}

void CurlEngine::submit(Command command) {
  bool wake;
  {
    std::lock_guard lock(mu_);
    wake = commands_.empty();  // a non-empty queue already has a wake-up on its way
    commands_.push_back(std::move(command));
  }
  if (wake) curl_multi_wakeup(multi_);
}

void CurlEngine::run() {
  std::vector<Command> batch;
  for (;;) {
    bool stopping;
    {
      // Commands and stop flag are read under one lock, so commands queued before shutdown are
      // still applied before the loop ends.
      std::lock_guard lock(mu_);
      batch.swap(commands_);
      stopping = stopping_;
    }
    for (Command& c : batch) apply(c);
    batch.clear();
    flush_wakes();  // a resume may have delivered bytes
    if (stopping) break;

    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_finished(multi_, active_, wakes_);
    flush_wakes();
    // Sleeps at most one second. A wake-up sent before this call is remembered by curl and ends
    // the wait at once.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  // Transfers still running when the client goes away fail; their handles go.
  for (auto& [easy, state] : active_) {
    curl_multi_remove_handle(multi_, easy);
    drop_transfer(*state, make_error("HTTP client was shut down", ErrorKind::io));
  }
  active_.clear();
}

void CurlEngine::apply(Command& command) {
  TransferState& state = *command.state;
  switch (command.op) {
    case Op::add: {
      if (curl_multi_add_handle(multi_, state.easy) != CURLM_OK) {
        drop_transfer(state, make_error("Could not start the HTTP transfer", ErrorKind::io));
        return;
      }
      state.wake_list = &wakes_;
      active_.emplace(state.easy, command.state);
      return;
    }
    case Op::resume:
      // A handle already finished or removed has nothing to resume.
      if (state.easy != nullptr && active_.count(state.easy) != 0) {
        curl_easy_pause(state.easy, CURLPAUSE_CONT);
      }
      return;
    case Op::remove: {
      if (state.easy == nullptr || active_.count(state.easy) == 0) return;
      CURL* easy = state.easy;
      // Removing an unfinished transfer closes its connection: the upstream sees it.
      curl_multi_remove_handle(multi_, easy);
      // Holds the state while its map entry is erased and drop_transfer still uses it, then lets
      // go on return.
      std::shared_ptr<TransferState> keep = std::move(command.state);
      active_.erase(easy);
      drop_transfer(state, make_error("Request cancelled", ErrorKind::cancelled));
      return;
    }
  }
}

void CurlEngine::flush_wakes() {
  for (auto& state : wakes_) state->wake_now();
  wakes_.clear();
}

}  // namespace velmora::http::detail
