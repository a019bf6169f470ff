#include "sqlite/log_batching.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "sqlite/library.h"

namespace velmora::sqlite {

namespace {

// The log's layout: a 32-byte header (the page size at byte 8), then frames
// of a 24-byte header (a commit's frame holds the database size at byte 4,
// other frames zero there) and the page.
constexpr int kLogHeaderBytes = 32;
constexpr int kFrameHeaderBytes = 24;

std::uint32_t big_endian_32(const void* at) {
  const auto* b = static_cast<const unsigned char*>(at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// What is gathered for one log: bytes for [start, start + size) not yet in
// the file, and what tells when a commit's last frame is complete.
struct Gather {
  explicit Gather(std::size_t limit) : bound(limit) {}

  // Taken at open, so that gathering never allocates (nor throws through SQLite).
  bool reserve() noexcept {
    try {
      bytes.reserve(bound);
      return true;
    } catch (...) {
      return false;
    }
  }

  std::size_t bound;
  std::vector<unsigned char> bytes;
  sqlite3_int64 start = 0;
  // The end of the furthest write since the log last started over: a write
  // before it goes over a frame this transaction wrote already.
  sqlite3_int64 high = 0;
  int page_size = 0;                       // 0 until a log header or a frame's page shows it
  std::optional<sqlite3_int64> header_at;  // the latest write, when it was a frame header
  std::optional<sqlite3_int64> commit_at;  // a commit frame's header whose page is not all gathered

  sqlite3_int64 end() const { return start + static_cast<sqlite3_int64>(bytes.size()); }
};

// One open file: the base VFS's own after it in the same allocation is not
// possible (its size depends on the base chosen at open), so it is allocated.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  sqlite3_vfs* below;  // the VFS `real` belongs to
  Gather* gather;      // a log's; null for every other file
  File* partner;       // a log's database file, a database file's open log
};

File* file(sqlite3_file* f) {
  return reinterpret_cast<File*>(f);
}
sqlite3_file* real(sqlite3_file* f) {
  return file(f)->real;
}
const sqlite3_io_methods* real_methods(sqlite3_file* f) {
  return real(f)->pMethods;
}

// Writes what is gathered. A failed write keeps it (the call that needed it
// fails, and a later one tries again): what SQLite was told is written is
// never dropped while the log is open.
int flush(File* log) {
  Gather& g = *log->gather;
  if (g.bytes.empty()) return SQLITE_OK;
  const int rc = log->real->pMethods->xWrite(log->real, g.bytes.data(), static_cast<int>(g.bytes.size()), g.start);
  if (rc == SQLITE_OK) g.bytes.clear();
  return rc;
}

int flush_if_log(sqlite3_file* f) {
  return file(f)->gather != nullptr ? flush(file(f)) : SQLITE_OK;
}

int gather_write(File* log, const void* buffer, int amount, sqlite3_int64 offset) {
  Gather& g = *log->gather;
  const auto size = static_cast<std::size_t>(amount);
  if (offset == 0 && amount == kLogHeaderBytes) {
    // The log starts over: nothing after the header is this transaction's yet.
    g.page_size = static_cast<int>(big_endian_32(static_cast<const unsigned char*>(buffer) + 8));
    g.high = 0;
    g.commit_at.reset();
  }
  const bool frame_header = amount == kFrameHeaderBytes;
  const bool commit_header = frame_header && big_endian_32(static_cast<const unsigned char*>(buffer) + 4) != 0;
  const bool over_earlier = offset < g.high;
  if (!frame_header && g.header_at && offset == *g.header_at + kFrameHeaderBytes) g.page_size = amount;
  g.header_at = frame_header ? std::optional<sqlite3_int64>(offset) : std::nullopt;

  if (!g.bytes.empty() && (offset != g.end() || g.bytes.size() + size > g.bound)) {
    if (const int rc = flush(log); rc != SQLITE_OK) return rc;
  }
  g.high = std::max(g.high, offset + amount);
  if (size > g.bound) {
    g.commit_at.reset();  // whatever it completes goes to the file now
    return log->real->pMethods->xWrite(log->real, buffer, amount, offset);
  }
  if (g.bytes.empty()) g.start = offset;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  g.bytes.insert(g.bytes.end(), bytes, bytes + size);

  // A commit frame rewritten in place (its checksums recomputed) is complete
  // with its header; one appended, once its page is gathered too. Written
  // then, a commit that cannot reach the file fails with the write's error,
  // before SQLite makes it visible.
  if (commit_header && over_earlier) return flush(log);
  if (commit_header) g.commit_at = offset;
  if (g.commit_at && g.page_size > 0 && g.end() >= *g.commit_at + kFrameHeaderBytes + g.page_size) {
    g.commit_at.reset();
    return flush(log);
  }
  return SQLITE_OK;
}

int file_close(sqlite3_file* f) {
  File* mine = file(f);
  int rc = SQLITE_OK;
  if (mine->gather != nullptr) {
    rc = flush(mine);
    delete mine->gather;
    mine->gather = nullptr;
  }
  if (mine->partner != nullptr) mine->partner->partner = nullptr;
  mine->partner = nullptr;
  const int closed = mine->real->pMethods->xClose(mine->real);
  sqlite3_free(mine->real);
  mine->real = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int file_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  if (const int rc = flush_if_log(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xRead(real(f), buffer, amount, offset);
}

int file_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  File* mine = file(f);
  if (mine->gather == nullptr) return real_methods(f)->xWrite(real(f), buffer, amount, offset);
  return gather_write(mine, buffer, amount, offset);
}

int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (const int rc = flush_if_log(f); rc != SQLITE_OK) return rc;
  if (Gather* g = file(f)->gather; g != nullptr) {
    g->high = std::min(g->high, size);
    g->commit_at.reset();
  }
  return real_methods(f)->xTruncate(real(f), size);
}

int file_sync(sqlite3_file* f, int flags) {
  if (const int rc = flush_if_log(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xSync(real(f), flags);
}

int file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (const int rc = flush_if_log(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileSize(real(f), size);
}

int file_lock(sqlite3_file* f, int level) {
  return real_methods(f)->xLock(real(f), level);
}
int file_unlock(sqlite3_file* f, int level) {
  return real_methods(f)->xUnlock(real(f), level);
}
int file_reserved(sqlite3_file* f, int* out) {
  return real_methods(f)->xCheckReservedLock(real(f), out);
}

int file_control(sqlite3_file* f, int op, void* arg) {
  if (const int rc = flush_if_log(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileControl(real(f), op, arg);
}

int file_sector_size(sqlite3_file* f) {
  return real_methods(f)->xSectorSize(real(f));
}
int file_characteristics(sqlite3_file* f) {
  return real_methods(f)->xDeviceCharacteristics(real(f));
}

// The shared-memory calls are the database file's; what they publish or
// release may be the log's frames, so its gathered bytes go first.
int flush_partner_log(sqlite3_file* database) {
  File* log = file(database)->partner;
  return log != nullptr ? flush(log) : SQLITE_OK;
}

int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real_methods(f)->xShmMap(real(f), region, size, extend, out);
}

int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  const int flushed = flush_partner_log(f);
  // A lock must still be released (SQLite ignores what an unlock returns);
  // one not yet taken is refused.
  if (flushed != SQLITE_OK && (flags & SQLITE_SHM_UNLOCK) == 0) return flushed;
  const int rc = real_methods(f)->xShmLock(real(f), offset, n, flags);
  return flushed != SQLITE_OK ? flushed : rc;
}

void file_shm_barrier(sqlite3_file* f) {
  // A commit's frames are written once its last frame is complete, before
  // this barrier; a failure here has no caller to tell, and the bytes stay
  // gathered for the next call that can fail.
  (void)flush_partner_log(f);
  real_methods(f)->xShmBarrier(real(f));
}

int file_shm_unmap(sqlite3_file* f, int remove) {
  const int flushed = flush_partner_log(f);
  const int rc = real_methods(f)->xShmUnmap(real(f), remove);
  return flushed != SQLITE_OK ? flushed : rc;
}

int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  if (const int rc = flush_if_log(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFetch(real(f), offset, amount, out);
}

int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real_methods(f)->xUnfetch(real(f), offset, page);
}

// One table per method version: a base file without shared memory or
// mapping must not look as if it had them.
constexpr sqlite3_io_methods methods_of_version(int version) {
  return {version,
          &file_close,
          &file_read,
          &file_write,
          &file_truncate,
          &file_sync,
          &file_size,
          &file_lock,
          &file_unlock,
          &file_reserved,
          &file_control,
          &file_sector_size,
          &file_characteristics,
          version >= 2 ? &file_shm_map : nullptr,
          version >= 2 ? &file_shm_lock : nullptr,
          version >= 2 ? &file_shm_barrier : nullptr,
          version >= 2 ? &file_shm_unmap : nullptr,
          version >= 3 ? &file_fetch : nullptr,
          version >= 3 ? &file_unfetch : nullptr};
}
constexpr sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

bool is_ours(const sqlite3_file* f) {
  return f != nullptr && f->pMethods >= std::begin(kMethods) && f->pMethods < std::end(kMethods);
}

}  // namespace

struct LogBatchingVfs::Impl {
  sqlite3_vfs vfs{};
  std::string name;
  sqlite3_vfs* base;
  std::size_t bound;

  // The base, or the default VFS; never a layer like this one (which the
  // default can become when the one before it is unregistered), the
  // system's own then.
  sqlite3_vfs* resolve() const {
    if (base != nullptr) return base;
    sqlite3_vfs* found = sqlite3_vfs_find(nullptr);
    return found != nullptr && found->xOpen != &Impl::open ? found : sqlite3_vfs_find("unix");
  }
  static sqlite3_vfs* below(sqlite3_vfs* vfs) { return static_cast<Impl*>(vfs->pAppData)->resolve(); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    Impl* impl = static_cast<Impl*>(vfs->pAppData);
    File* mine = file(f);
    *mine = File{};
    // A log is opened by its database's pager, whose file is ours: the log is
    // gathered, and the database file's shared-memory calls reach it.
    File* database = nullptr;
    if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
      sqlite3_file* db = sqlite3_database_file_object(name);
      if (is_ours(db)) database = file(db);
    }
    sqlite3_vfs* base = database != nullptr ? database->below : impl->resolve();
    if (base == nullptr || base == vfs) return SQLITE_ERROR;
    auto* inner = static_cast<sqlite3_file*>(sqlite3_malloc(base->szOsFile));
    if (inner == nullptr) return SQLITE_NOMEM;
    std::memset(inner, 0, static_cast<std::size_t>(base->szOsFile));
    const int rc = base->xOpen(base, name, inner, flags, out_flags);
    if (inner->pMethods == nullptr) {
      sqlite3_free(inner);
      return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    }
    mine->real = inner;
    mine->below = base;
    if (database != nullptr) {
      mine->gather = new (std::nothrow) Gather(impl->bound);
      if (mine->gather == nullptr || !mine->gather->reserve()) {
        delete mine->gather;
        mine->gather = nullptr;
        inner->pMethods->xClose(inner);
        sqlite3_free(inner);
        mine->real = nullptr;
        return SQLITE_NOMEM;
      }
      mine->partner = database;
      database->partner = mine;
    }
    mine->base.pMethods = &kMethods[std::clamp(inner->pMethods->iVersion, 1, 3) - 1];
    return rc;
  }

  static int remove(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    sqlite3_vfs* b = below(vfs);
    return b->xDelete(b, name, sync_dir);
  }
  static int access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    sqlite3_vfs* b = below(vfs);
    return b->xAccess(b, name, flags, out);
  }
  static int full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    sqlite3_vfs* b = below(vfs);
    return b->xFullPathname(b, name, size, out);
  }
  static void* dl_open(sqlite3_vfs* vfs, const char* name) {
    sqlite3_vfs* b = below(vfs);
    return b->xDlOpen(b, name);
  }
  static void dl_error(sqlite3_vfs* vfs, int size, char* out) {
    sqlite3_vfs* b = below(vfs);
    b->xDlError(b, size, out);
  }
  static void (*dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))() {
    sqlite3_vfs* b = below(vfs);
    return b->xDlSym(b, handle, symbol);
  }
  static void dl_close(sqlite3_vfs* vfs, void* handle) {
    sqlite3_vfs* b = below(vfs);
    b->xDlClose(b, handle);
  }
  static int randomness(sqlite3_vfs* vfs, int size, char* out) {
    sqlite3_vfs* b = below(vfs);
    return b->xRandomness(b, size, out);
  }
  static int sleep(sqlite3_vfs* vfs, int microseconds) {
    sqlite3_vfs* b = below(vfs);
    return b->xSleep(b, microseconds);
  }
  static int current_time(sqlite3_vfs* vfs, double* out) {
    sqlite3_vfs* b = below(vfs);
    return b->xCurrentTime(b, out);
  }
  static int last_error(sqlite3_vfs* vfs, int size, char* out) {
    sqlite3_vfs* b = below(vfs);
    return b->xGetLastError != nullptr ? b->xGetLastError(b, size, out) : 0;
  }
  static int current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    sqlite3_vfs* b = below(vfs);
    if (b->iVersion >= 2 && b->xCurrentTimeInt64 != nullptr) return b->xCurrentTimeInt64(b, out);
    double days = 0;
    const int rc = b->xCurrentTime(b, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
  }
  static int set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    sqlite3_vfs* b = below(vfs);
    return b->iVersion >= 3 && b->xSetSystemCall != nullptr ? b->xSetSystemCall(b, name, call) : SQLITE_NOTFOUND;
  }
  static sqlite3_syscall_ptr get_system_call(sqlite3_vfs* vfs, const char* name) {
    sqlite3_vfs* b = below(vfs);
    return b->iVersion >= 3 && b->xGetSystemCall != nullptr ? b->xGetSystemCall(b, name) : nullptr;
  }
  static const char* next_system_call(sqlite3_vfs* vfs, const char* name) {
    sqlite3_vfs* b = below(vfs);
    return b->iVersion >= 3 && b->xNextSystemCall != nullptr ? b->xNextSystemCall(b, name) : nullptr;
  }
};

LogBatchingVfs::LogBatchingVfs(std::string name, sqlite3_vfs* base, std::size_t bound)
    : impl_(std::make_unique<Impl>()) {
  configure_library();
  impl_->name = std::move(name);
  impl_->base = base;
  impl_->bound = std::clamp<std::size_t>(bound, 1, kLargestBound);
  sqlite3_vfs& vfs = impl_->vfs;
  vfs.iVersion = 3;
  vfs.szOsFile = static_cast<int>(sizeof(File));
  sqlite3_vfs* below = impl_->resolve();
  vfs.mxPathname = below != nullptr ? below->mxPathname : 512;
  vfs.zName = impl_->name.c_str();
  vfs.pAppData = impl_.get();
  vfs.xOpen = &Impl::open;
  vfs.xDelete = &Impl::remove;
  vfs.xAccess = &Impl::access;
  vfs.xFullPathname = &Impl::full_pathname;
  vfs.xDlOpen = &Impl::dl_open;
  vfs.xDlError = &Impl::dl_error;
  vfs.xDlSym = &Impl::dl_sym;
  vfs.xDlClose = &Impl::dl_close;
  vfs.xRandomness = &Impl::randomness;
  vfs.xSleep = &Impl::sleep;
  vfs.xCurrentTime = &Impl::current_time;
  vfs.xGetLastError = &Impl::last_error;
  vfs.xCurrentTimeInt64 = &Impl::current_time_int64;
  vfs.xSetSystemCall = &Impl::set_system_call;
  vfs.xGetSystemCall = &Impl::get_system_call;
  vfs.xNextSystemCall = &Impl::next_system_call;
  sqlite3_vfs_register(&vfs, 0);
}

LogBatchingVfs::~LogBatchingVfs() {
  sqlite3_vfs_unregister(&impl_->vfs);
}

const char* LogBatchingVfs::name() const {
  return impl_->name.c_str();
}

const char* log_batching_vfs() {
  // Never destroyed: a connection still open at exit (its pager keeps the
  // VFS to delete its log on close) must not outlive the registration.
  static const LogBatchingVfs* const vfs = new LogBatchingVfs("velmora-log-batching");
  return vfs->name();
}

}  // namespace velmora::sqlite
