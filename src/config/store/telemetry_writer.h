#pragma once
// The store's group-commit writer: one background thread that persists the
// per-request telemetry (configuration changes such as route events and
// performance samples, and request-log rows) without making requests wait on
// each other's document saves.
//
// While one write runs, submissions queue. The next write takes everything
// queued (a queue of changes alone first waits up to change_linger for a log
// row to join them) and, under the store's write lock (as update_config holds it), applies
// the queued changes in submission order to one copy of the installed
// configuration, stores that copy once and inserts the queued log rows, all in
// one IMMEDIATE transaction on a connection the writer keeps open; the copy is
// installed only after COMMIT. When the write fails, every waiter of the batch
// gets the error, nothing is installed, and the next batch starts again from
// the installed configuration. A batch without changes writes its log rows
// without taking the write lock. Synchronous changes (update_config and the
// named changes) interleave with the batches through the same write lock.
//
// The queue is bounded in bytes: a submitter whose item does not fit waits
// until the writer takes the queue (nothing is ever dropped). Only then does a
// submission block, so a gateway I/O thread may submit.
//
// A crash (kill -9) loses at most what was queued or in flight and not yet
// committed; stop() and the destructor first write everything queued.
//
// Thread-safe. `done` callbacks run on the writer's thread after the batch's
// write lock is released (see TelemetrySink); they must not call flush() or
// stop().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "config/store/request_log_row.h"
#include "config/store/store.h"
#include "config/store/telemetry_sink.h"

namespace velmora::config {

struct TelemetryWriterOptions {
  // Queued bytes past which submitters wait: a log row counts its stored texts,
  // a change kChangeBytes. An item larger than the bound is taken alone.
  std::size_t max_queued_bytes = 8u << 20;
  // How long a queue holding only changes waits for a log row to share their
  // write. Nobody waits for a route event or a sample, and a request's sample
  // is followed at once by its log row: without the wait, that row would wait
  // for a document save of its own first. Zero: never wait.
  std::chrono::microseconds change_linger{1000};
};

class TelemetryWriter final : public TelemetrySink {
 public:
  // What one queued change counts against max_queued_bytes.
  static constexpr std::size_t kChangeBytes = 512;

  // Starts the writer thread for `store`. The connection is opened by the
  // thread at its first write (and again after a failed one).
  explicit TelemetryWriter(std::shared_ptr<ConfigStore> store, TelemetryWriterOptions options = {});
  TelemetryWriter(const TelemetryWriter&) = delete;
  TelemetryWriter& operator=(const TelemetryWriter&) = delete;
  ~TelemetryWriter() override;  // stop()

  // Queue one item; may wait while the queue is full. After stop() has begun,
  // the item is refused: `done` runs at once, on the caller's thread, with the
  // error "telemetry writer stopped".
  void submit_change(Change change, Done done = {}) override;
  // The row is encoded (encode_request_log_row) on the caller's thread.
  void submit_log(RequestLog log, Done done = {}) override;

  // Returns once every item submitted before the call has been written or has
  // failed, and its `done` has run.
  void flush();

  // Refuses new items, writes everything already accepted (also items whose
  // submitters are waiting for room), then joins the thread. Idempotent.
  void stop();

 private:
  struct Item {
    Change change;      // set for a change; empty for a log row
    RequestLogRow row;  // the row of a log
    Done done;
    std::size_t bytes = 0;
  };
  class Connection;

  void enqueue(Item item);
  void run();
  void write_batch(std::deque<Item>& batch);

  const std::shared_ptr<ConfigStore> store_;
  const TelemetryWriterOptions options_;

  std::mutex mu_;
  std::condition_variable work_cv_;   // the writer: items queued, or stop
  std::condition_variable room_cv_;   // submitters: the queue was taken
  std::condition_variable done_cv_;   // flush: a batch finished
  std::deque<Item> queue_;            // guarded by mu_
  std::size_t queued_bytes_ = 0;      // guarded by mu_
  std::size_t waiting_for_room_ = 0;  // guarded by mu_
  std::size_t queued_logs_ = 0;       // guarded by mu_; log rows in queue_
  std::size_t flushing_ = 0;          // guarded by mu_; callers in flush()
  std::uint64_t accepted_ = 0;        // guarded by mu_; items ever queued
  std::uint64_t finished_ = 0;        // guarded by mu_; items whose done has run
  bool stopping_ = false;             // guarded by mu_

  std::unique_ptr<Connection> connection_;  // the writer thread's only
  std::mutex join_mu_;                      // one joiner at a time
  std::thread thread_;                      // last: starts after the rest is built
};

}  // namespace velmora::config
