#pragma once
// A VFS over another that hands each transaction's write-ahead-log frames to
// the log file in one write: SQLite writes every frame as two calls (its
// 24-byte header, then the page), all frames of a commit one after the other.
//
// The contiguous writes to a log are gathered in memory (up to a bound) and
// written out before anything could need them in the file: once a commit
// frame is complete (so a commit that cannot be written fails with the
// write's error), before the database file's shared-memory barrier, lock and
// unmap calls (where SQLite publishes a commit and releases its write lock),
// and before the log's own reads, syncs, truncation, size, file controls,
// close and any write elsewhere in it. A write that fails keeps its bytes
// gathered and fails the call that needed them.
//
// Only files opened through this VFS are gathered; a connection's database
// file and its log share one connection's lock, so no locking of its own.

#include <cstddef>
#include <memory>
#include <string>

struct sqlite3_vfs;

namespace velmora::sqlite {

class LogBatchingVfs {
 public:
  // The system VFS writes at most 128 KiB less a byte in one call (it cuts a
  // longer write short and reports a full disk): the bound stays below that.
  static constexpr std::size_t kLargestBound = 128 * 1024 - 1;
  static constexpr std::size_t kDefaultBound = 124 * 1024;

  // Registers `name` (never as the default VFS) over `base`, or over the
  // default VFS as found at each database file's open when `base` is null.
  // At most `bound` bytes (up to kLargestBound) are held per log.
  explicit LogBatchingVfs(std::string name, sqlite3_vfs* base = nullptr, std::size_t bound = kDefaultBound);
  ~LogBatchingVfs();  // unregisters; connections opened through it must be closed first
  LogBatchingVfs(const LogBatchingVfs&) = delete;
  LogBatchingVfs& operator=(const LogBatchingVfs&) = delete;

  const char* name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's layer over the default VFS, registered at first use, for
// sqlite3_open_v2's VFS name.
const char* log_batching_vfs();

}  // namespace velmora::sqlite
