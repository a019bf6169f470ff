#pragma once
// A counting VFS for the tests of SQLite's write-ahead log: what reached the
// log and the disk, and log writes refused on demand. Used by the telemetry
// writer's tests and the log-batching layer's.

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

namespace velmora::test_support {

// The default VFS for as long as it lives: the system's own, with the writes
// and syncs of write-ahead logs counted, so a test sees whether what was
// committed to a log has reached the disk, and log writes refused on demand.
// Connections opened while it lives must be closed before it goes.
class LogSyncRecorder {
 public:
  LogSyncRecorder() : real_(sqlite3_vfs_find(nullptr)), vfs_(*real_) {
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.zName = "log-sync-recorder";
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // The VFS it stood on is the default again: SQLite would otherwise make
  // the next one registered the default, maybe a layer over the default.
  ~LogSyncRecorder() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }
  LogSyncRecorder(const LogSyncRecorder&) = delete;
  LogSyncRecorder& operator=(const LogSyncRecorder&) = delete;

  sqlite3_vfs* vfs() { return &vfs_; }

  // Writes to logs so far; the writes a sync of a log found before it and saw through.
  std::uint64_t log_writes() const { return log_writes_.load(); }
  std::uint64_t log_writes_synced() const { return log_synced_.load(); }
  // The bytes of the writes to logs, and where the latest began and how long it was.
  std::uint64_t log_bytes() const { return log_bytes_.load(); }
  sqlite3_int64 last_log_offset() const { return last_log_offset_.load(); }
  int last_log_amount() const { return last_log_amount_.load(); }
  // While `code` is not SQLITE_OK, every log write fails with it, writing nothing.
  void fail_log_writes(int code) { fail_code_ = code; }
  // Every sync takes at least `pause` more: a disk busy with other writes.
  void slow_syncs(std::chrono::milliseconds pause) { sync_pause_ms_ = static_cast<int>(pause.count()); }
  // While `code` is not SQLITE_OK, every sync of a log fails with it, syncing nothing.
  void fail_log_syncs(int code) { fail_sync_code_ = code; }
  // While stalled, every log write waits (a disk that does not answer); the
  // writes waiting now.
  void stall_log_writes(bool stalled) {
    {
      std::lock_guard<std::mutex> lock(stall_mu_);
      stalled_ = stalled;
    }
    stall_cv_.notify_all();
  }
  int writes_stalled() {
    std::lock_guard<std::mutex> lock(stall_mu_);
    return writes_stalled_;
  }
  // Writes to database files (what a checkpoint copies) since this began;
  // those a sync of a database file found before it and saw through.
  std::uint64_t database_writes() const { return database_writes_.load(); }
  std::uint64_t database_writes_synced() const { return database_synced_.load(); }

  // Called where the writers are held back: the writes the latest sync of a
  // database file saw through were what the rows behind the hold waited on
  // (the commits that came meanwhile are what the held-back pass copies).
  // Counts the holds after a sync that saw more writes than `last_pass`.
  void mark_hold(std::uint64_t last_pass) {
    if (last_database_sync_saw_.load() > last_pass) holds_after_more_.fetch_add(1);
  }
  std::uint64_t holds_after_more_than_the_last_pass() const { return holds_after_more_.load(); }

 private:
  struct File {
    sqlite3_file base;
    LogSyncRecorder* owner;
    bool log;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* file(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
  static sqlite3_file* real(sqlite3_file* f) { return file(f)->real(); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    auto* owner = static_cast<LogSyncRecorder*>(vfs->pAppData);
    File* mine = file(f);
    mine->base.pMethods = nullptr;
    mine->owner = owner;
    mine->log = (flags & SQLITE_OPEN_WAL) != 0;
    std::memset(mine->real(), 0, static_cast<std::size_t>(owner->real_->szOsFile));
    const int rc = owner->real_->xOpen(owner->real_, name, mine->real(), flags, out_flags);
    if (mine->real()->pMethods != nullptr) mine->base.pMethods = &kMethods;
    return rc;
  }
  static int close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
  static int read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
  }
  static int write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    File* mine = file(f);
    if (mine->log) {
      {
        std::unique_lock<std::mutex> lock(mine->owner->stall_mu_);
        ++mine->owner->writes_stalled_;
        mine->owner->stall_cv_.wait(lock, [&] { return !mine->owner->stalled_; });
        --mine->owner->writes_stalled_;
      }
      if (const int code = mine->owner->fail_code_.load(); code != SQLITE_OK) return code;
      mine->owner->log_bytes_ += static_cast<std::uint64_t>(amount);
      mine->owner->last_log_offset_ = offset;
      mine->owner->last_log_amount_ = amount;
    }
    ++(mine->log ? mine->owner->log_writes_ : mine->owner->database_writes_);
    return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
  static int sync(sqlite3_file* f, int flags) {
    File* mine = file(f);
    std::atomic<std::uint64_t>& writes = mine->log ? mine->owner->log_writes_ : mine->owner->database_writes_;
    std::atomic<std::uint64_t>& synced = mine->log ? mine->owner->log_synced_ : mine->owner->database_synced_;
    const std::uint64_t before = writes.load();
    if (!mine->log) mine->owner->last_database_sync_saw_ = before - synced.load();
    if (const int pause = mine->owner->sync_pause_ms_.load(); pause > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    }
    if (const int code = mine->owner->fail_sync_code_.load(); mine->log && code != SQLITE_OK) return code;
    const int rc = real(f)->pMethods->xSync(real(f), flags);
    if (rc == SQLITE_OK) {
      std::uint64_t seen = synced.load();
      while (seen < before && !synced.compare_exchange_weak(seen, before)) {}
    }
    return rc;
  }
  static int file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
  static int lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
  static int unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
  static int reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
  static int sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
  static int characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
  static int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); }
  static int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real(f)->pMethods->xFetch(real(f), offset, amount, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real(f)->pMethods->xUnfetch(real(f), offset, page);
  }
  static constexpr sqlite3_io_methods kMethods = {
      3,          &close,    &read,    &write,       &truncate,        &sync,    &file_size, &lock,
      &unlock,    &reserved, &control, &sector_size, &characteristics, &shm_map, &shm_lock,  &shm_barrier,
      &shm_unmap, &fetch,    &unfetch};

  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
  std::atomic<std::uint64_t> log_writes_{0};
  std::atomic<std::uint64_t> log_synced_{0};
  std::atomic<std::uint64_t> database_writes_{0};
  std::atomic<std::uint64_t> database_synced_{0};
  std::atomic<std::uint64_t> last_database_sync_saw_{0};
  std::atomic<std::uint64_t> holds_after_more_{0};
  std::atomic<std::uint64_t> log_bytes_{0};
  std::atomic<sqlite3_int64> last_log_offset_{0};
  std::atomic<int> last_log_amount_{0};
  std::atomic<int> fail_code_{SQLITE_OK};
  std::atomic<int> sync_pause_ms_{0};
  std::atomic<int> fail_sync_code_{SQLITE_OK};
  std::mutex stall_mu_;
  std::condition_variable stall_cv_;
  bool stalled_ = false;    // guarded by stall_mu_
  int writes_stalled_ = 0;  // guarded by stall_mu_
};

}  // namespace velmora::test_support
