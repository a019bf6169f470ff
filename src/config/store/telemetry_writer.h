#pragma once
// The store's telemetry writer: persists request-log rows and telemetry's
// configuration changes (route events, performance samples) off the gateway's
// threads, so that no reply waits for a document save.
//
// Three threads; the row and document threads write through one connection
// (open_telemetry_connection) in turn: with a connection each, every row
// commit would make the other connection reread the document's pages at its
// next save.
// - The row thread commits queued log rows in short group transactions as soon
//   as they arrive (one IMMEDIATE transaction for what queued meanwhile). A
//   row's `done` runs when its transaction committed. When the database is
//   busy (another program holds it), the batch stays queued and is retried:
//   rows are delayed, never dropped. A row still queued after
//   row_commit_bound (row_wait_bound while the database is busy) gets `done`
//   early with an error of kind timeout ("the database is busy; the row is
//   still queued and will be stored later") and stays queued; a third thread
//   ends those waits, so a commit that stalls (a slow disk, a checkpoint
//   holding the writers back) keeps no waiter past its bound. Rows queued
//   while the queue holds more than max_queued_bytes get no early end (their
//   waiters wait for the database: the queue's back-pressure), which bounds
//   what a crash can take from replies that ended early. A batch that fails
//   for another reason is retried row by row, so only the rows that cannot
//   be stored fail.
// - The document thread applies submitted changes to the pending copy
//   (pending_changes.h) and stores it at most every document_interval, or
//   sooner when no row is queued and nothing was stored for an interval (a
//   lone change is saved at once, a run of them once per interval); a busy
//   database keeps it pending, another
//   failure ("save Velmora configuration") settles its changes with that
//   error. On a connection of its own it also syncs the write-ahead log
//   (every log_sync_interval while rows are committed) and runs the PASSIVE
//   checkpoints that copy it into the database (every checkpoint_interval, or
//   at the next sync once the log is long). A sync that fails is retried at
//   the next interval and its commits are not counted as synced; the first
//   failure of a run of them is reported (stderr and log_sync_failed).
//   Automatic checkpoints are off on
//   these connections, so no commit ever runs one. A row batch that finds the
//   log at kMaxLogFrames waits for a checkpoint that lets it start over, so
//   a slow disk delays rows rather than letting the log grow (only a reader
//   of an older snapshot, which keeps the log from starting over, makes it
//   grow past).
// Within the process the row and document threads take turns for the
// database's write lock, so a row waits for a document commit, never for its
// preparation.
//
// Submitting never waits: no database work, no condition wait, only short
// mutexes, so a gateway I/O thread may submit (a waiting reply suspends on its
// `done`, not its thread). A kill -9 loses at most rows not yet committed (of
// rows whose waiters were ended early, at most max_queued_bytes) and the
// changes not yet saved (at most document_interval of them); stop() and the
// destructor first write everything queued.
//
// Thread-safe. `done` callbacks run on one of the writer's threads (or, for a
// change stored by a user command's save, on that command's thread); they must
// not call flush() or stop().

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/records/app_config_text.h"
#include "config/store/request_log_row.h"
#include "config/store/store.h"
#include "config/store/telemetry_sink.h"

namespace velmora::config {

struct TelemetryWriterOptions {
  // Queued row bytes (a row counts its stored texts) past which newly queued
  // rows get no early end.
  std::size_t max_queued_bytes = 8u << 20;
  // How long a row's waiter waits at most for its commit.
  std::chrono::milliseconds row_commit_bound{5};
  // How long it waits at most while the database is busy (another program
  // holds it): long enough that a client's requests then come about once a
  // bound, so the queue grows slowly.
  std::chrono::milliseconds row_wait_bound{1000};
  // The longest a submitted change waits for its document save while rows
  // keep the writer busy.
  std::chrono::milliseconds document_interval{250};
  // How long the writer's connections wait for another program's lock before
  // a write is given up and retried (the threads stay responsive meanwhile).
  std::chrono::milliseconds busy_timeout{10};
  // Pause before retrying a write that found the database busy.
  std::chrono::milliseconds busy_retry{10};
  // How often the document thread syncs the write-ahead log while rows are
  // being committed: a power cut loses at most the commits of about this long.
  std::chrono::milliseconds log_sync_interval{200};
  // How often it copies the log into the database while rows are being
  // committed; a log of about 16 MB is copied at the next sync and starts over.
  std::chrono::milliseconds checkpoint_interval{1000};
  // How long stop() keeps retrying a busy database before it gives up the
  // rows and changes still queued (each waiter gets the error).
  std::chrono::milliseconds stop_busy_limit{10000};
  // Told, on the document thread, the first failure of each run of failed
  // log syncs (or checkpoints), with the line also written to stderr.
  std::function<void(const std::string&)> log_sync_failed;
  // Test hook: runs on the document thread before each document save's
  // transaction, with no lock held that a row or a submitter needs.
  std::function<void()> before_document_save;
  // Test hook: runs on the document thread while it holds the writers back
  // for the checkpoint pass that lets the log start over.
  std::function<void()> while_writers_held_back;
};

class TelemetryWriter final : public TelemetrySink {
 public:
  // Starts the writer's threads for `store`. Connections are opened by the
  // threads at their first write (and again after a failed one).
  explicit TelemetryWriter(std::shared_ptr<ConfigStore> store, TelemetryWriterOptions options = {});
  TelemetryWriter(const TelemetryWriter&) = delete;
  TelemetryWriter& operator=(const TelemetryWriter&) = delete;
  ~TelemetryWriter() override;  // stop()

  // Queue one item and return. After stop() has begun, the item is refused:
  // `done` runs at once, on the caller's thread, with the error "telemetry
  // writer stopped".
  void submit_change(Change change, Done done = {}) override;
  // The row is encoded (encode_request_log_row) on the caller's thread.
  void submit_log(RequestLog log, Done done = {}) override;
  // Coalesced with the other events queued meanwhile (one step puts them in).
  // Refused silently after stop() has begun.
  void submit_route_event(RouteEvent event) override;
  // Queued as a sample of its own kind; refused after stop() as a change is.
  void submit_sample(std::string model_id, Sample sample, std::shared_ptr<const SampleCondition> condition,
                     Done done = {}) override;

  // Returns once every item submitted before the call has been stored or has
  // failed (an early `done` of a row does not count) and every `done` has run.
  void flush();

  // The longest the log grows while it can start over (about 32 MB, under
  // the size it is cut back to), past one batch's frames.
  static constexpr int kMaxLogFrames = 7680;

  // What the writer did with its log so far.
  struct LogCounters {
    std::uint64_t commits = 0;           // the writer's commits (rows and documents)
    std::uint64_t restarts = 0;          // commits that found the log started over
    int most_frames = 0;                 // the most frames the log held after a commit
    std::uint64_t full_log_waits = 0;    // row batches that waited for a full log to start over
    std::uint64_t held_back_passes = 0;  // checkpoint passes with the writers held back
    int last_pass_frames = 0;            // frames the latest pass beside the commits copied
    std::uint64_t commits_synced = 0;    // of `commits`, those a sync of the log covered
    std::uint64_t failed_syncs = 0;      // log syncs and checkpoints that failed
  };
  LogCounters log_counters() const;

  // Refuses new items, writes everything already accepted, then joins the
  // threads. Idempotent.
  void stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Row {
    RequestLogRow row;
    Done done;  // empty once reported
    // When it was queued, for its early end; none: it gets none.
    std::optional<Clock::time_point> queued_at;
  };
  class Connection;

  // Runs `submit` (which queues one change) under mu_ unless stop() has begun;
  // false when refused.
  template <class Submit>
  bool queue_change(Submit&& submit);
  void run_rows();
  void run_waits();
  void run_documents();
  // Document thread: notes the outcome of its log work; a failure after a
  // success is reported.
  void note_log_work(const Status& outcome);
  // Row thread: writes the first `count` queued rows. False when the database
  // was busy and rows stay queued.
  bool write_rows(std::size_t count);
  // Row thread: has the document thread run one checkpoint for a log at its
  // bound; true when that checkpoint copied all of the log.
  bool wait_for_log_to_start_over();
  // Document thread: applies queued changes to the pending document.
  void apply_changes();
  // Runs `write` on the write connection (opened first when there is none)
  // under write_mu_; a failure other than a busy database closes it.
  Status write_through_connection(const char* context, const std::function<Status(Connection&)>& write);
  // Document thread: stores the pending document.
  enum class SaveOutcome { settled, busy, command_running };
  SaveOutcome save_document();
  bool stop_expired() const;  // stop() began more than stop_busy_limit ago

  const std::shared_ptr<ConfigStore> store_;
  const TelemetryWriterOptions options_;

  std::mutex mu_;
  std::condition_variable rows_cv_;       // the row thread: rows queued, or stop
  std::condition_variable waits_cv_;      // the wait thread: rows queued when idle, busy over, or stop
  std::condition_variable documents_cv_;  // the document thread: changes, flush, stop
  std::condition_variable done_cv_;       // flush: rows finished
  std::deque<Row> rows_;                  // guarded by mu_; only the row thread removes
  RowTextPool row_texts_;                 // the texts of stored rows, for the next ones
  std::size_t queued_bytes_ = 0;          // guarded by mu_
  std::size_t bound_scan_ = 0;            // guarded by mu_; rows_ before it have no early end due
  bool waits_idle_ = false;               // guarded by mu_; the wait thread waits with no end due
  bool database_busy_ = false;            // guarded by mu_; the latest row batch found it busy
  std::uint64_t rows_accepted_ = 0;       // guarded by mu_
  std::uint64_t rows_finished_ = 0;       // guarded by mu_
  std::uint64_t changes_seen_ = 0;        // guarded by mu_; bumped by each submit_change
  Clock::time_point last_change_at_{};    // guarded by mu_; the latest submit_change
  // Guarded by mu_; set by the document thread before it waits. Armed: it
  // looks again soon by itself, so a change need not wake it. Wants idle: it
  // waits for the row queue to empty to save.
  bool documents_armed_ = false;
  bool documents_want_idle_ = false;
  // Guarded by mu_; set by the document thread before it waits: it has no
  // checkpoint due and wants to hear of the next commit.
  bool documents_want_commits_ = false;
  std::size_t flushing_ = 0;      // guarded by mu_; callers in flush()
  bool stopping_ = false;         // guarded by mu_
  Clock::time_point stop_began_;  // guarded by mu_
  bool rows_done_ = false;        // guarded by mu_; the row thread has ended

  std::mutex write_mu_;                    // one of our write transactions at a time
  std::atomic<std::uint64_t> commits_{0};  // commits, for the syncs and checkpoints
  std::atomic<int> log_frames_{0};         // frames in the log after the latest commit
  // Guarded by mu_: the row thread's requests for a checkpoint of a full log,
  // the latest one a checkpoint served, and whether it copied the whole log.
  std::uint64_t full_log_requested_ = 0;
  std::uint64_t full_log_served_ = 0;
  bool full_log_copied_ = false;
  // The counters; frames_after_commit_ is guarded by write_mu_.
  int frames_after_commit_ = 0;
  std::atomic<std::uint64_t> restarts_{0};
  std::atomic<int> most_frames_{0};
  std::atomic<std::uint64_t> full_log_waits_{0};
  std::atomic<std::uint64_t> held_back_passes_{0};
  std::atomic<int> last_pass_frames_{0};
  std::atomic<std::uint64_t> commits_synced_{0};
  std::atomic<std::uint64_t> failed_syncs_{0};
  bool log_work_failing_ = false;  // the document thread's

  // The document thread's; its text is bound (not copied) by
  // write_connection_'s save, so it is declared before it.
  AppConfigTextWriter document_text_;
  std::unique_ptr<Connection> write_connection_;       // guarded by write_mu_
  std::unique_ptr<Connection> checkpoint_connection_;  // the document thread's only
  std::mutex join_mu_;                                 // one joiner at a time
  std::thread rows_thread_;                            // last: start after the rest is built
  std::thread waits_thread_;
  std::thread documents_thread_;
};

}  // namespace velmora::config
