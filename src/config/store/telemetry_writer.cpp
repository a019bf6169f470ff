#include "config/store/telemetry_writer.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "config/store/store_transaction.h"

namespace velmora::config {

namespace {

Error stopped_error() {
  return make_error("telemetry writer stopped");
}

Status run_change(const TelemetrySink::Change& change, AppConfig& copy) {
  try {
    return change(copy);
  } catch (const std::exception& e) {
    return make_error(std::string("configuration change failed: ") + e.what());
  } catch (...) {
    return make_error("configuration change failed: unknown exception");
  }
}

void report(const TelemetrySink::Done& done, Status outcome) {
  if (!done) return;
  try {
    done(std::move(outcome));
  } catch (...) {
    // A callback's own fault must not end the writer thread.
  }
}

}  // namespace

// The writer's own connection and its two prepared statements. Used only on
// the writer thread; the statements go before the connection they belong to.
class TelemetryWriter::Connection {
 public:
  static Result<std::unique_ptr<Connection>> open(const ConfigStore& store) {
    ASSIGN_OR_RETURN(sqlite::Connection db, open_connection(store));
    ASSIGN_OR_RETURN(sqlite::Statement upsert, db.prepare(detail::kUpsertConfig));
    ASSIGN_OR_RETURN(sqlite::Statement insert, db.prepare(kInsertRequestLogRow));
    return std::unique_ptr<Connection>(new Connection(std::move(db), std::move(upsert), std::move(insert)));
  }

  // One IMMEDIATE transaction: the document (when given), then every row.
  Status write(const std::string* document, const std::vector<const RequestLogRow*>& rows) {
    RETURN_IF_ERROR(sqlite::begin(db_, sqlite::TransactionMode::immediate));
    Status written = [&]() -> Status {
      if (document != nullptr) {
        Status saved = save(*document);
        if (!saved.ok()) return Error::with_context(detail::kSaveContext, std::move(saved).error());
      }
      for (const RequestLogRow* row : rows) RETURN_IF_ERROR(insert_request_log_row(insert_, *row));
      return sqlite::commit(db_);
    }();
    if (!written.ok()) sqlite::rollback_quietly(db_);
    return written;
  }

 private:
  Connection(sqlite::Connection db, sqlite::Statement upsert, sqlite::Statement insert)
      : db_(std::move(db)), upsert_(std::move(upsert)), insert_(std::move(insert)) {}

  Status save(const std::string& document) {
    Status ran = [&]() -> Status {
      RETURN_IF_ERROR(upsert_.bind(1, document));
      return upsert_.run();
    }();
    Status reset = upsert_.reset();
    if (!ran.ok()) return ran;
    return reset;
  }

  sqlite::Connection db_;
  sqlite::Statement upsert_;
  sqlite::Statement insert_;
};

TelemetryWriter::TelemetryWriter(std::shared_ptr<ConfigStore> store, TelemetryWriterOptions options)
    : store_(std::move(store)), options_(options), thread_([this] { run(); }) {}

TelemetryWriter::~TelemetryWriter() {
  stop();
}

void TelemetryWriter::submit_change(Change change, Done done) {
  Item item;
  item.change = std::move(change);
  item.done = std::move(done);
  item.bytes = kChangeBytes;
  enqueue(std::move(item));
}

void TelemetryWriter::submit_log(RequestLog log, Done done) {
  Item item;
  item.row = encode_request_log_row(log);
  item.done = std::move(done);
  item.bytes = item.row.bytes();
  enqueue(std::move(item));
}

void TelemetryWriter::enqueue(Item item) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) {
    lock.unlock();
    report(item.done, stopped_error());
    return;
  }
  auto fits = [&] { return queued_bytes_ == 0 || queued_bytes_ + item.bytes <= options_.max_queued_bytes; };
  if (!fits()) {
    ++waiting_for_room_;
    room_cv_.wait(lock, fits);
    --waiting_for_room_;
  }
  queued_bytes_ += item.bytes;
  if (!item.change) ++queued_logs_;
  queue_.push_back(std::move(item));
  ++accepted_;
  lock.unlock();
  work_cv_.notify_one();
}

void TelemetryWriter::flush() {
  std::unique_lock<std::mutex> lock(mu_);
  const std::uint64_t target = accepted_;
  ++flushing_;
  work_cv_.notify_all();  // ends a change linger
  done_cv_.wait(lock, [&] { return finished_ >= target; });
  --flushing_;
}

void TelemetryWriter::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  std::lock_guard<std::mutex> join(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void TelemetryWriter::run() {
  for (;;) {
    std::deque<Item> batch;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Submitters still waiting for room were accepted before the stop began.
      work_cv_.wait(lock, [&] { return !queue_.empty() || (stopping_ && waiting_for_room_ == 0); });
      if (queue_.empty()) return;
      if (queued_logs_ == 0 && options_.change_linger.count() > 0) {
        work_cv_.wait_for(lock, options_.change_linger,
                          [&] { return queued_logs_ > 0 || stopping_ || flushing_ > 0 || waiting_for_room_ > 0; });
      }
      batch.swap(queue_);
      queued_bytes_ = 0;
      queued_logs_ = 0;
    }
    room_cv_.notify_all();
    write_batch(batch);
    {
      std::lock_guard<std::mutex> lock(mu_);
      finished_ += batch.size();
    }
    done_cv_.notify_all();
  }
}

void TelemetryWriter::write_batch(std::deque<Item>& batch) {
  // Per item: its change's own error, if it failed; otherwise the batch's.
  std::vector<std::optional<Status>> own(batch.size());
  std::vector<const RequestLogRow*> rows;
  bool has_changes = false;
  for (const Item& item : batch) {
    if (item.change) {
      has_changes = true;
    } else {
      rows.push_back(&item.row);
    }
  }

  auto write = [&](const std::string* document) -> Status {
    if (!connection_) {
      ASSIGN_OR_RETURN(connection_, Connection::open(*store_));
    }
    Status written = connection_->write(document, rows);
    // Start the next batch on a fresh connection rather than one in an unknown state.
    if (!written.ok()) connection_.reset();
    return written;
  };

  Status written = [&]() -> Status {
    try {
      if (!has_changes) return write(nullptr);

      ConfigLock::Writer writer = store_->lock.begin_write();
      AppConfig copy = writer.current();
      std::vector<std::size_t> applied;
      // A failed change may have touched the copy: start again from the
      // installed configuration with the changes that succeeded so far.
      auto rebuild = [&] {
        for (bool clean = false; !clean;) {
          copy = writer.current();
          clean = true;
          for (auto it = applied.begin(); it != applied.end(); ++it) {
            Status again = run_change(batch[*it].change, copy);
            if (!again.ok()) {
              own[*it] = std::move(again);
              applied.erase(it);
              clean = false;
              break;
            }
          }
        }
      };
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!batch[i].change) continue;
        Status changed = run_change(batch[i].change, copy);
        if (changed.ok()) {
          applied.push_back(i);
        } else {
          own[i] = std::move(changed);
          rebuild();
        }
      }
      if (applied.empty()) return rows.empty() ? ok_status() : write(nullptr);

      ASSIGN_OR_RETURN(std::string document, app_config_to_json(copy));
      RETURN_IF_ERROR(write(&document));
      writer.install(std::move(copy));
      return ok_status();
    } catch (const std::exception& e) {
      connection_.reset();  // it may still be inside the batch's transaction
      return make_error(std::string("telemetry write failed: ") + e.what());
    } catch (...) {
      connection_.reset();
      return make_error("telemetry write failed: unknown exception");
    }
  }();

  for (std::size_t i = 0; i < batch.size(); ++i) report(batch[i].done, own[i] ? std::move(*own[i]) : written);
}

}  // namespace velmora::config
