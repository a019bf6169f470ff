#include "config/store/telemetry_writer.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "config/store/store_transaction.h"

namespace velmora::config {

namespace {

// The most rows one transaction takes; what queued behind them goes next.
constexpr std::size_t kMaxBatchRows = 1024;
// How often the document thread folds queued changes into the pending copy
// between saves, which bounds what the queue holds.
constexpr std::chrono::milliseconds kApplyInterval{5};
// How long no change must come before an idle writer saves at once.
constexpr std::chrono::milliseconds kQuiet{20};
// How soon the document thread tries again when a user command holds the
// configuration (its save stores the pending changes itself).
constexpr std::chrono::milliseconds kCommandRetry{2};

constexpr const char* kRowContext = "store request log";

// About 16 MB of log (half the size a checkpointed log is cut back to): a log
// this long is copied at the next sync, and then starts over.
constexpr int kLongLogFrames = 4096;
// How much more a full log that was copied but did not start over grows
// before the rows wait for it again.
constexpr int kFullLogRetryFrames = 256;

Error stopped_error() {
  return make_error("telemetry writer stopped");
}

Error delayed_error() {
  return row_still_queued_error();
}

bool is_busy(const Status& status) {
  return !status.ok() && status.error().kind == ErrorKind::timeout;
}

void report(const TelemetrySink::Done& done, Status outcome) {
  if (!done) return;
  try {
    done(std::move(outcome));
  } catch (...) {
    // A callback's own fault must not end the writer thread.
  }
}

// Runs a statement that returns no rows and makes it ready to run again.
Status run_prepared(sqlite::Statement& statement) {
  Status ran = statement.run();
  Status reset = statement.reset();
  return ran.ok() ? reset : ran;
}

}  // namespace

// A connection of the writer and its prepared statements (the transaction's
// ends too: a commit is short enough that parsing its SQL each time shows).
// The statements go before the connection they belong to.
class TelemetryWriter::Connection {
 public:
  // With `log_frames`, each commit stores there the frames the log then holds.
  static Result<std::unique_ptr<Connection>> open(const ConfigStore& store, std::chrono::milliseconds busy_timeout,
                                                  std::atomic<int>* log_frames = nullptr) {
    ASSIGN_OR_RETURN(sqlite::Connection db, open_telemetry_connection(store, busy_timeout));
    if (log_frames != nullptr) sqlite::track_log_frames(db, *log_frames);
    ASSIGN_OR_RETURN(sqlite::Statement begin, db.prepare("BEGIN IMMEDIATE"));
    ASSIGN_OR_RETURN(sqlite::Statement commit, db.prepare("COMMIT"));
    ASSIGN_OR_RETURN(sqlite::Statement upsert, db.prepare(detail::kUpsertConfig));
    ASSIGN_OR_RETURN(sqlite::Statement insert, db.prepare(kInsertRequestLogRow));
    return std::unique_ptr<Connection>(
        new Connection(std::move(db), std::move(begin), std::move(commit), std::move(upsert), std::move(insert)));
  }

  // One IMMEDIATE transaction holding every row.
  Status write_rows(const std::vector<const RequestLogRow*>& rows) {
    Status written = [&]() -> Status {
      RETURN_IF_ERROR(run_prepared(begin_));
      for (const RequestLogRow* row : rows) RETURN_IF_ERROR(insert_request_log_row(insert_, *row));
      return run_prepared(commit_);
    }();
    if (!written.ok()) {
      sqlite::rollback_quietly(db_);
      return Error::with_context(kRowContext, std::move(written).error());
    }
    return written;
  }

  // The configuration document in its own transaction. `document` is bound,
  // not copied: it must stay valid until the next save or the connection's end.
  Status write_document(const std::string& document) {
    Status written = [&]() -> Status {
      RETURN_IF_ERROR(run_prepared(begin_));
      RETURN_IF_ERROR(upsert_.bind_unowned(1, document));
      RETURN_IF_ERROR(run_prepared(upsert_));
      return run_prepared(commit_);
    }();
    if (!written.ok()) {
      sqlite::rollback_quietly(db_);
      return Error::with_context(detail::kSaveContext, std::move(written).error());
    }
    return written;
  }

  // Copies the log into the database beside the writers' commits, then,
  // holding them back (`writers`), the few frames that came meanwhile. A log
  // starts over at the next commit only when all of it was copied and nothing
  // was committed since: with commits coming all the time, passive
  // checkpoints alone never get there and the log grows without end.
  // `held_back_hook` (a test hook) runs while the writers are held back.
  // True when the whole log was copied (the next commit starts it over,
  // unless a reader still uses it). `last_pass_frames` gets what the latest
  // pass beside the commits copied, `held_back_passes` counts the others.
  Result<bool> checkpoint(std::mutex& writers, const std::function<void()>& held_back_hook,
                          std::atomic<int>& last_pass_frames, std::atomic<std::uint64_t>& held_back_passes) {
    // What the held-back pass should face: small enough to copy in about a
    // millisecond, which the rows waiting behind it can afford.
    constexpr int kHeldBackFrames = 256;
    constexpr int kMaxCatchUpPasses = 3;
    ASSIGN_OR_RETURN(sqlite::CheckpointFrames frames, sqlite::checkpoint_passive(db_));
    // A reader of an older snapshot can keep frames from being copied: then
    // the log cannot start over anyway, and the writers are not held back.
    if (frames.in_log - frames.copied > kHeldBackFrames || frames.in_log < kLongLogFrames) {
      return frames.copied == frames.in_log;
    }
    // A pass reports the log as it found it, not what came while it copied:
    // the growth from one pass to the next is what the held-back pass would
    // face. A pass beside the commits never syncs the pages it copied (the log
    // has grown past them by its end), and their sync is where most of that
    // growth comes: megabytes of scattered pages in a large log, tens of
    // milliseconds on a disk busy with other writes. So each pass's pages are
    // synced before the next pass, beside the commits: each sync writes back
    // only what came during the one before, and the growth shrinks (down to
    // what comes during the syncs of a few pages). A pass syncs the log
    // itself before it copies. So does the held-back pass, and the database
    // after: synced just before, they leave it only its own few frames and
    // pages.
    for (int pass = 0; pass < kMaxCatchUpPasses; ++pass) {
      RETURN_IF_ERROR(sqlite::sync_database_file(db_));
      const int before = frames.in_log;
      const int copied_before = frames.copied;
      ASSIGN_OR_RETURN(frames, sqlite::checkpoint_passive(db_));
      last_pass_frames.store(frames.copied - copied_before, std::memory_order_relaxed);
      // A log that is shorter than before has started over already.
      if (frames.in_log < before) return true;
      if (frames.in_log - frames.copied > kHeldBackFrames) return false;
      if (frames.in_log - before <= kHeldBackFrames) break;
    }
    RETURN_IF_ERROR(sqlite::sync_database_file(db_));
    ASSIGN_OR_RETURN(bool log_synced, sqlite::sync_log_file(db_));
    (void)log_synced;  // false only outside WAL mode, where no log is held back for
    std::lock_guard<std::mutex> held_back(writers);
    if (held_back_hook) held_back_hook();
    held_back_passes.fetch_add(1, std::memory_order_relaxed);
    ASSIGN_OR_RETURN(frames, sqlite::checkpoint_passive(db_));
    return frames.copied == frames.in_log;
  }

  // Syncs the log: every commit in it is then durable. False when the
  // database is not in WAL mode.
  Result<bool> sync_log() {
    ASSIGN_OR_RETURN(bool synced, sqlite::sync_log_file(db_));
    if (synced) return true;
    // A connection opens the log at its first read.
    ASSIGN_OR_RETURN(std::optional<std::string> version, sqlite::query_text(db_, "PRAGMA schema_version"));
    (void)version;
    return sqlite::sync_log_file(db_);
  }

 private:
  Connection(sqlite::Connection db, sqlite::Statement begin, sqlite::Statement commit, sqlite::Statement upsert,
             sqlite::Statement insert)
      : db_(std::move(db)),
        begin_(std::move(begin)),
        commit_(std::move(commit)),
        upsert_(std::move(upsert)),
        insert_(std::move(insert)) {}

  sqlite::Connection db_;
  sqlite::Statement begin_;
  sqlite::Statement commit_;
  sqlite::Statement upsert_;
  sqlite::Statement insert_;
};

TelemetryWriter::TelemetryWriter(std::shared_ptr<ConfigStore> store, TelemetryWriterOptions options)
    : store_(std::move(store)),
      options_(std::move(options)),
      rows_thread_([this] { run_rows(); }),
      waits_thread_([this] { run_waits(); }),
      documents_thread_([this] { run_documents(); }) {}

TelemetryWriter::~TelemetryWriter() {
  stop();
}

void TelemetryWriter::submit_change(Change change, Done done) {
  if (!queue_change([&] { store_->telemetry.submit(std::move(change), std::move(done)); })) {
    report(done, stopped_error());
  }
}

void TelemetryWriter::submit_route_event(RouteEvent event) {
  (void)queue_change([&] { store_->telemetry.submit_route_event(std::move(event)); });
}

void TelemetryWriter::submit_sample(std::string model_id, Sample sample,
                                    std::shared_ptr<const SampleCondition> condition, Done done) {
  if (!queue_change([&] {
        store_->telemetry.submit_sample(std::move(model_id), std::move(sample), std::move(condition), std::move(done));
      })) {
    report(done, stopped_error());
  }
}

template <class Submit>
bool TelemetryWriter::queue_change(Submit&& submit) {
  const Clock::time_point now = Clock::now();
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Under mu_, so a stop that begins after this cannot miss the change.
    if (stopping_) return false;
    submit();
    ++changes_seen_;
    last_change_at_ = now;
    wake = !documents_armed_;
  }
  // Two changes come with every request: waking the document thread for
  // each would cost more than the rows themselves.
  if (wake) documents_cv_.notify_one();
  return true;
}

void TelemetryWriter::submit_log(RequestLog log, Done done) {
  Row item;
  item.row = encode_request_log_row(std::move(log), row_texts_.take());
  const Clock::time_point now = Clock::now();
  bool accepted = false;
  bool wake_waits = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      if (done && queued_bytes_ <= options_.max_queued_bytes) {
        item.queued_at = now;
        // A wait thread with an end due wakes for it; later rows are due later.
        wake_waits = waits_idle_;
        waits_idle_ = false;
      }
      item.done = std::move(done);
      queued_bytes_ += item.row.bytes();
      rows_.push_back(std::move(item));
      ++rows_accepted_;
      accepted = true;
    }
  }
  if (!accepted) {
    report(done, stopped_error());
    return;
  }
  rows_cv_.notify_one();
  if (wake_waits) waits_cv_.notify_one();
}

void TelemetryWriter::flush() {
  std::uint64_t changes_target = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const std::uint64_t rows_target = rows_accepted_;
    changes_target = store_->telemetry.submitted();
    ++flushing_;
    documents_cv_.notify_all();  // saves the pending document now
    done_cv_.wait(lock, [&] { return rows_finished_ >= rows_target; });
  }
  store_->telemetry.wait_settled(changes_target);
  std::lock_guard<std::mutex> lock(mu_);
  --flushing_;
}

void TelemetryWriter::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      stop_began_ = Clock::now();
    }
  }
  rows_cv_.notify_all();
  waits_cv_.notify_all();
  documents_cv_.notify_all();
  std::lock_guard<std::mutex> join(join_mu_);
  if (rows_thread_.joinable()) rows_thread_.join();
  if (waits_thread_.joinable()) waits_thread_.join();
  if (documents_thread_.joinable()) documents_thread_.join();
}

bool TelemetryWriter::stop_expired() const {
  return stopping_ && Clock::now() - stop_began_ >= options_.stop_busy_limit;
}

void TelemetryWriter::run_rows() {
  Clock::time_point retry_at{};
  int full_log_at = kMaxLogFrames;  // the log's length at which the next batch waits
  for (;;) {
    std::size_t take = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (!rows_.empty() && Clock::now() >= retry_at) {
          take = std::min(rows_.size(), kMaxBatchRows);
          break;
        }
        if (rows_.empty() && stopping_) {
          rows_done_ = true;
          lock.unlock();
          documents_cv_.notify_all();
          waits_cv_.notify_all();
          return;
        }
        if (rows_.empty()) {
          rows_cv_.wait(lock);
        } else {
          rows_cv_.wait_until(lock, retry_at);
        }
      }
    }
    // A full log waits for a checkpoint to let it start over. One that could
    // not (a reader of an older snapshot still uses the log) is let grow by
    // another bound's frames before the next wait; one that was copied but
    // not yet started over (a reader held it for a moment) by a few.
    const int frames = log_frames_.load(std::memory_order_relaxed);
    if (frames < kMaxLogFrames) {
      full_log_at = kMaxLogFrames;
    } else if (frames >= full_log_at) {
      full_log_at = frames + (wait_for_log_to_start_over() ? kFullLogRetryFrames : kMaxLogFrames);
    }
    // A busy database keeps the batch queued; the next try comes after a pause.
    const bool written = write_rows(take);
    if (!written) retry_at = Clock::now() + options_.busy_retry;
    bool bound_changed = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      bound_changed = database_busy_ == written;
      database_busy_ = !written;
    }
    // The waits are due by the other bound from now on.
    if (bound_changed) waits_cv_.notify_one();
  }
}

void TelemetryWriter::run_waits() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (rows_done_) return;
    const Clock::time_point now = Clock::now();
    const auto bound = database_busy_ ? options_.row_wait_bound : options_.row_commit_bound;
    // Rows past their bound end their waiter's wait now and stay queued. The
    // row thread moves the scan back as it removes rows.
    std::vector<Done> delayed;
    std::optional<Clock::time_point> next_due;
    for (; bound_scan_ < rows_.size(); ++bound_scan_) {
      Row& row = rows_[bound_scan_];
      if (!row.queued_at || !row.done) continue;
      if (*row.queued_at + bound > now) {
        next_due = *row.queued_at + bound;
        break;
      }
      delayed.push_back(std::move(row.done));
      row.done = nullptr;
    }
    if (!delayed.empty()) {
      lock.unlock();
      for (const Done& done : delayed) report(done, delayed_error());
      lock.lock();
      continue;
    }
    waits_idle_ = !next_due;
    if (next_due) {
      waits_cv_.wait_until(lock, *next_due);
    } else {
      waits_cv_.wait(lock);
    }
    waits_idle_ = false;
  }
}

Status TelemetryWriter::write_through_connection(const char* context, const std::function<Status(Connection&)>& write) {
  std::lock_guard<std::mutex> turn(write_mu_);
  if (!write_connection_) {
    Result<std::unique_ptr<Connection>> opened = Connection::open(*store_, options_.busy_timeout, &log_frames_);
    if (!opened.ok()) return Error::with_context(context, std::move(opened).error());
    write_connection_ = std::move(opened).value();
  }
  Status written = write(*write_connection_);
  // After any other failure, start again on a fresh connection.
  if (!written.ok() && !is_busy(written)) write_connection_.reset();
  if (written.ok()) {
    commits_.fetch_add(1, std::memory_order_relaxed);
    const int frames = log_frames_.load(std::memory_order_relaxed);
    if (frames < frames_after_commit_) restarts_.fetch_add(1, std::memory_order_relaxed);
    frames_after_commit_ = frames;
    if (frames > most_frames_.load(std::memory_order_relaxed)) most_frames_.store(frames, std::memory_order_relaxed);
  }
  return written;
}

void TelemetryWriter::note_log_work(const Status& outcome) {
  if (outcome.ok()) {
    log_work_failing_ = false;
    return;
  }
  failed_syncs_.fetch_add(1, std::memory_order_relaxed);
  if (std::exchange(log_work_failing_, true)) return;
  // Once per run of failures: the rows are still committed, but a power cut
  // could take them until a sync succeeds again.
  const std::string line =
      "Could not sync the request log of " + store_->path.string() +
      " (rows are still stored; a power cut may lose them until a sync succeeds): " + outcome.error().full_message();
  std::fprintf(stderr, "%s\n", line.c_str());
  if (!options_.log_sync_failed) return;
  try {
    options_.log_sync_failed(line);
  } catch (...) {
    // The report's own fault must not end the writer thread.
  }
}

TelemetryWriter::LogCounters TelemetryWriter::log_counters() const {
  LogCounters counters;
  counters.commits = commits_.load(std::memory_order_relaxed);
  counters.restarts = restarts_.load(std::memory_order_relaxed);
  counters.most_frames = most_frames_.load(std::memory_order_relaxed);
  counters.full_log_waits = full_log_waits_.load(std::memory_order_relaxed);
  counters.held_back_passes = held_back_passes_.load(std::memory_order_relaxed);
  counters.last_pass_frames = last_pass_frames_.load(std::memory_order_relaxed);
  counters.commits_synced = commits_synced_.load(std::memory_order_relaxed);
  counters.failed_syncs = failed_syncs_.load(std::memory_order_relaxed);
  return counters;
}

bool TelemetryWriter::wait_for_log_to_start_over() {
  full_log_waits_.fetch_add(1, std::memory_order_relaxed);
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t request = ++full_log_requested_;
  documents_cv_.notify_one();
  rows_cv_.wait(lock, [&] { return full_log_served_ >= request; });
  return full_log_copied_;
}

bool TelemetryWriter::write_rows(std::size_t count) {
  std::vector<const RequestLogRow*> batch;
  batch.reserve(count);
  {
    // Only this thread removes rows, and a deque's elements stay where they
    // are when others append: the pointers hold without the lock.
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t i = 0; i < count; ++i) batch.push_back(&rows_[i].row);
  }

  auto write = [&](const std::vector<const RequestLogRow*>& rows) -> Status {
    return write_through_connection(kRowContext, [&](Connection& c) { return c.write_rows(rows); });
  };

  std::vector<Status> outcomes;
  Status written = write(batch);
  if (is_busy(written)) {
    bool give_up = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      give_up = stop_expired();
    }
    if (!give_up) return false;
    outcomes.assign(count, written);
  } else if (written.ok()) {
    outcomes.assign(count, ok_status());
  } else if (count == 1) {
    outcomes.push_back(written);
  } else {
    // One row that cannot be stored must not take the others with it.
    for (const RequestLogRow* row : batch) {
      Status alone = write({row});
      if (is_busy(alone)) break;  // the rest stay queued for the next try
      outcomes.push_back(std::move(alone));
    }
  }

  std::vector<std::pair<Done, Status>> reports;
  bool wake_documents = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (Status& outcome : outcomes) {
      Row& row = rows_.front();
      if (row.done) {
        reports.emplace_back(std::move(row.done), std::move(outcome));
      } else if (!outcome.ok()) {
        // Its waiter has gone (an early end, or none): the loss is said here.
        std::fprintf(stderr, "Could not persist request log: %s\n", outcome.error().full_message().c_str());
      }
      queued_bytes_ -= row.row.bytes();
      row_texts_.give(std::move(row.row.data));
      rows_.pop_front();
      bound_scan_ = bound_scan_ > 0 ? bound_scan_ - 1 : 0;
    }
    // An idle queue lets the document save go now; a first commit since the
    // last checkpoint gives the document thread one to schedule.
    wake_documents = (rows_.empty() && documents_want_idle_) || documents_want_commits_;
    documents_want_commits_ = false;
  }
  if (wake_documents) documents_cv_.notify_one();
  for (auto& [done, outcome] : reports) report(done, std::move(outcome));
  // Counted only now: a flush returns once the rows' waiters have run, so
  // nothing they write to may be gone when they run.
  {
    std::lock_guard<std::mutex> lock(mu_);
    rows_finished_ += outcomes.size();
  }
  done_cv_.notify_all();
  // A row-by-row retry that met a busy database left the rest queued.
  return outcomes.size() == count;
}

void TelemetryWriter::apply_changes() {
  // A user command holding the document applies them itself.
  std::optional<PendingChanges::Hold> hold = store_->telemetry.try_hold();
  if (!hold) return;
  hold->fold_queued(store_->lock);
  PendingChanges::Reports reports = hold->take_reports();
  hold.reset();
  store_->telemetry.deliver(std::move(reports));
}

TelemetryWriter::SaveOutcome TelemetryWriter::save_document() {
  SaveOutcome outcome = SaveOutcome::settled;
  PendingChanges::Reports reports;
  {
    // Under the configuration write lock, as a user command's save: the copy
    // is installed only after it is stored.
    std::optional<ConfigLock::Writer> writer = store_->lock.try_begin_write();
    if (!writer) return SaveOutcome::command_running;
    PendingChanges::Hold hold = store_->telemetry.hold();
    hold.apply_queued(store_->lock);
    if (hold.has_document()) {
      // Only the parts changed since the last save are written anew, into
      // buffers kept from save to save: the document is large.
      Status serialised = document_text_.write(hold.document());
      if (!serialised.ok()) {
        hold.settle_failed(serialised.error());
      } else {
        if (options_.before_document_save) options_.before_document_save();
        Status written = write_through_connection(
            detail::kSaveContext, [&](Connection& c) { return c.write_document(document_text_.text()); });
        bool give_up = false;
        if (is_busy(written)) {
          std::lock_guard<std::mutex> lock(mu_);
          give_up = stop_expired();
        }
        if (written.ok()) {
          // The text's next base is the version just stored (the one before
          // stays with the lock until the next install). The version that
          // install hands back, when no reader holds it any more, lends its
          // storage to the next document.
          ConfigLock::Installed installed = writer->install(std::move(*hold.settle_stored()));
          document_text_.keep(std::move(installed.current));
          hold.recycle(ConfigLock::reclaim(std::move(installed.dropped)));
        } else if (is_busy(written) && !give_up) {
          outcome = SaveOutcome::busy;  // stays pending
        } else {
          hold.settle_failed(written.error());
        }
      }
    }
    reports = hold.take_reports();
  }
  store_->telemetry.deliver(std::move(reports));
  return outcome;
}

void TelemetryWriter::run_documents() {
  const Clock::time_point started = Clock::now();
  std::uint64_t seen = 0;                     // changes_seen_ last looked at
  std::uint64_t applied_seen = 0;             // changes_seen_ at the last apply or save
  bool unsaved = false;                       // changes submitted and not yet stored
  Clock::time_point first_unsaved = started;  // when the oldest of them came
  Clock::time_point last_apply = started;
  Clock::time_point retry_at = started;
  // The latest save that settled its changes. An idle writer saves at once
  // only once an interval has passed since: at a low request rate each
  // request would otherwise cost a save of the whole document.
  Clock::time_point last_save = started - options_.document_interval;
  Clock::time_point last_sync = started;
  Clock::time_point last_checkpoint = started;
  std::uint64_t synced = 0;        // commits_ at the last log sync
  std::uint64_t checkpointed = 0;  // commits_ at the last checkpoint
  for (;;) {
    bool save = false;
    bool apply = false;
    bool sync = false;
    bool checkpoint = false;
    bool full_log = false;               // the row thread waits for this checkpoint
    std::uint64_t full_log_request = 0;  // the latest of its requests it serves
    bool finished = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        const Clock::time_point now = Clock::now();
        if (changes_seen_ != seen) {
          seen = changes_seen_;
          if (!unsaved) first_unsaved = now;
          unsaved = true;
        }
        // Stop: whatever another writer's changes left unsettled is saved too.
        if (stopping_ && !unsaved && store_->telemetry.unsettled()) unsaved = true;
        const bool quiet = now - last_change_at_ >= kQuiet;
        const bool spaced = now - last_save >= options_.document_interval;
        const bool idle = rows_.empty() && quiet && spaced;
        const bool urgent = stopping_ || flushing_ > 0;
        save = unsaved && now >= retry_at && (urgent || idle || now - first_unsaved >= options_.document_interval);
        apply = seen != applied_seen && !save && now - last_apply >= kApplyInterval;
        const std::uint64_t commits = commits_.load(std::memory_order_relaxed);
        sync = commits != synced && now - last_sync >= options_.log_sync_interval;
        // A long log is looked at on the syncs' cadence.
        full_log = full_log_requested_ != full_log_served_;
        checkpoint = full_log || (commits != checkpointed &&
                                  (now - last_checkpoint >= options_.checkpoint_interval ||
                                   (sync && log_frames_.load(std::memory_order_relaxed) >= kLongLogFrames)));
        full_log_request = full_log_requested_;
        finished = stopping_ && !unsaved && rows_done_;
        if (save || apply || sync || checkpoint || finished) break;

        std::optional<Clock::time_point> wake;
        auto earliest = [&](Clock::time_point at) { wake = wake ? std::min(*wake, at) : at; };
        if (unsaved) {
          earliest(std::max(retry_at, first_unsaved + options_.document_interval));
          if (seen != applied_seen) earliest(last_apply + kApplyInterval);
          // Quiet while rows are queued: the row thread says when they are gone.
          if (!quiet) {
            earliest(std::max(retry_at, last_change_at_ + kQuiet));
          } else if (!spaced) {
            earliest(std::max(retry_at, last_save + options_.document_interval));
          } else if (rows_.empty()) {
            earliest(retry_at);
          }
        }
        if (commits != synced) earliest(last_sync + options_.log_sync_interval);
        if (commits != checkpointed) earliest(last_checkpoint + options_.checkpoint_interval);
        documents_armed_ = wake && *wake - now <= kApplyInterval;
        documents_want_idle_ = unsaved && quiet && !rows_.empty();
        documents_want_commits_ = commits == synced;
        if (wake) {
          documents_cv_.wait_until(lock, *wake);
        } else {
          documents_cv_.wait(lock);
        }
      }
    }
    // Syncs the log, and copies it when `copy`. The sync comes first even
    // then: a reader of an older snapshot can keep a checkpoint from copying,
    // and so from syncing. A sync or checkpoint that cannot run now runs at
    // the next one; a failed sync is retried at the next interval, its
    // commits still counted as unsynced.
    struct LogWork {
      bool synced = false;  // the log's commits up to the work's start are on the disk
      bool copied = false;  // a checkpoint ran and copied the whole log
    };
    auto run_log_work = [&](bool copy) {
      LogWork work;
      if (!checkpoint_connection_) {
        Result<std::unique_ptr<Connection>> opened = Connection::open(*store_, options_.busy_timeout);
        if (!opened.ok()) {
          note_log_work(std::move(opened).error());
          return work;
        }
        checkpoint_connection_ = std::move(opened).value();
      }
      Result<bool> synced_log = checkpoint_connection_->sync_log();
      if (!synced_log.ok()) {
        // Its commits are not on the disk; copying them would sync the
        // same log again (and carry its failure into the database file).
        note_log_work(synced_log.error());
        return work;
      }
      work.synced = *synced_log;
      // Outside WAL mode there is no log to sync: a checkpoint does what can be done.
      if (!copy && work.synced) {
        note_log_work(ok_status());
        return work;
      }
      Result<bool> copied = checkpoint_connection_->checkpoint(write_mu_, options_.while_writers_held_back,
                                                               last_pass_frames_, held_back_passes_);
      const Status outcome = copied.ok() ? ok_status() : Status(copied.error());
      // A checkpoint another connection runs meanwhile keeps this one from
      // starting: no failure, it runs at the next.
      note_log_work(is_busy(outcome) ? ok_status() : outcome);
      if (copied.ok()) {
        work.synced = true;
        work.copied = *copied;
      }
      return work;
    };
    if (finished) {
      // Everything is written: leave a synced, checkpointed log behind.
      if (commits_.load(std::memory_order_relaxed) != checkpointed) run_log_work(true);
      return;
    }
    if (save || apply) applied_seen = seen;
    if (save) {
      last_apply = Clock::now();
      switch (save_document()) {
        case SaveOutcome::settled:
          unsaved = false;
          last_save = Clock::now();
          break;
        case SaveOutcome::busy:
          retry_at = Clock::now() + options_.busy_retry;
          break;
        case SaveOutcome::command_running:
          retry_at = Clock::now() + kCommandRetry;
          break;
      }
    } else if (apply) {
      last_apply = Clock::now();
      apply_changes();
    }
    if (sync || checkpoint) {
      const Clock::time_point now = Clock::now();
      const std::uint64_t commits = commits_.load(std::memory_order_relaxed);
      last_sync = now;
      if (checkpoint) {
        last_checkpoint = now;
        checkpointed = commits;
      }
      const LogWork work = run_log_work(checkpoint);
      // What a failed sync covered stays due: the next interval tries again.
      if (work.synced) {
        synced = commits;
        commits_synced_.store(commits, std::memory_order_relaxed);
      }
      if (full_log) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          full_log_served_ = full_log_request;
          full_log_copied_ = work.copied;
        }
        rows_cv_.notify_all();
      }
    }
  }
}

}  // namespace velmora::config
