#pragma once
// Internal: the state one transfer shares between the engine that drives it
// (producer: the curl thread, or the I/O thread of a local engine) and the
// consumer coroutine. Not part of the library's interface.
//
// Threading: fields under "guarded by mu" are touched by both sides with `mu`
// held for short, non-suspending sections. Fields under "engine thread only" are
// touched by the thread that set the easy handle up and then only by the engine's
// thread once the handle was handed over. A waiter is completed outside `mu`.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/result.h"
#include "http/chunk_queue.h"
#include "http/head_parser.h"
#include "http/http_types.h"
#include "http/parsed_url.h"

namespace velmora::http::detail {

enum class WakeReason { changed, timed_out, aborted };

// A suspended consumer. complete() hands the reason to it on its own executor; it
// never runs the consumer inline.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete(WakeReason reason) = 0;

  // A waiter is made for each wait of a transfer: its memory comes from the
  // I/O thread's cache of small blocks rather than the heap.
  static void* operator new(std::size_t size);
  static void operator delete(void* p, std::size_t size) noexcept;
};

class HandlePool;
struct TransferState;

// What a Transfer asks of the engine that runs it. Thread-safe.
class TransferDriver {
 public:
  virtual ~TransferDriver() = default;
  // The consumer drained a paused transfer's queue: reading may go on.
  virtual void resume(std::shared_ptr<TransferState> state) = 0;
  // Stops a transfer its consumer cancelled; closes its connection.
  virtual void remove(std::shared_ptr<TransferState> state) = 0;
};

struct TransferState : std::enable_shared_from_this<TransferState> {
  TransferState() = default;
  TransferState(const TransferState&) = delete;
  TransferState& operator=(const TransferState&) = delete;
  ~TransferState() {
    // A handle still here never reached a multi handle (its engine stopped first).
    if (easy != nullptr) curl_easy_cleanup(easy);
  }

  // Constant after setup.
  Request request;  // the body must outlive the easy handle (curl sends from it)
  std::size_t high_water = 0;

  // Engine thread only. The header list's storage comes from the pooled handle
  // and goes back to the pool with it once curl is done with the transfer.
  CURL* easy = nullptr;
  ParsedUrl url;                         // the request's URL, set on `easy`; goes to the pool with it
  std::shared_ptr<HandlePool> pool;      // where `easy` goes when the transfer ends
  std::string header_text;               // the header lines, each ended by a NUL
  std::vector<curl_slist> header_nodes;  // the list over them, in order
  curl_slist* header_list = nullptr;     // the first of header_nodes, or none
  HeadParser parser;
  char error_buffer[CURL_ERROR_SIZE] = {};
  // Where the callbacks note that this transfer's consumer should be woken; the
  // engine wakes them all once curl's current pass is over (one wake-up for a
  // head, its body and its end that arrive together).
  std::vector<std::shared_ptr<TransferState>>* wake_list = nullptr;

  // Guarded by mu.
  std::mutex mu;
  std::uint64_t generation = 0;      // bumped on every change a consumer may wait for
  std::optional<ResponseHead> head;  // stays set (emptied) once taken
  bool head_taken = false;           // head() has handed the head over
  ChunkQueue chunks;
  TransferStats stats;
  bool paused = false;  // the write callback paused the transfer; a resume is owed
  bool finished = false;
  bool cancelled = false;
  std::optional<Error> failure;  // set with `finished` when the transfer failed
  std::unique_ptr<Waiter> waiter;
  std::uint64_t next_waiter_id = 0;
  std::uint64_t waiter_id = 0;           // id of `waiter`, or of the wait being set up
  std::optional<WakeReason> early_wake;  // a wake for `waiter_id` before it was stored

  // requires: mu held. Bumps the generation and takes the waiter to complete
  // (outside mu) with `changed`.
  std::unique_ptr<Waiter> changed_locked() {
    ++generation;
    return std::move(waiter);
  }

  // Engine thread, requires: mu held. Bumps the generation; true when a consumer
  // waits and must be put on the wake list (after mu is released).
  bool bump_locked() {
    ++generation;
    return waiter != nullptr;
  }

  // Engine thread, requires: mu not held.
  void schedule_wake() {
    if (wake_list != nullptr) wake_list->push_back(shared_from_this());
  }

  // Wakes the current waiter, if any, with `changed`.
  void wake_now() {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard lock(mu);
      w = std::move(waiter);
    }
    if (w) w->complete(WakeReason::changed);
  }

  // Wakes the wait `id` with `reason` if it is still the current one.
  void wake_if(std::uint64_t id, WakeReason reason) {
    std::unique_ptr<Waiter> w;
    {
      std::lock_guard lock(mu);
      if (id != waiter_id) return;
      if (waiter) {
        w = std::move(waiter);
      } else if (!early_wake) {
        early_wake = reason;
      }
    }
    if (w) w->complete(reason);
  }
};

}  // namespace velmora::http::detail
