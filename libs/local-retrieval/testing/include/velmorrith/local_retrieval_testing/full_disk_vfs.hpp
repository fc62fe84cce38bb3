#pragma once
// FullDiskVfs: the SQLite side of a fault-injecting file system, for tests. While one lives it
// is SQLite's default VFS, forwarding every call to the VFS that was the default before; once
// `fill()` is called it acts as a disk without a free block: a write that would make a file
// longer fails with SQLITE_FULL (what SQLite answers on ENOSPC), while writes inside a file's
// present length still land, as they do on a real full disk. `drain()` frees the disk again.
//
// Only connections opened while it lives go through it. One at a time per process; the fault
// flag is atomic, so connections on other threads see it at once.

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace velmorrith::local_retrieval_testing {

class FullDiskVfs {
 public:
  FullDiskVfs() {
    if (live_.exchange(true)) throw std::logic_error("one FullDiskVfs at a time");
    std::call_once(made_, [] {
      base_ = sqlite3_vfs_find(nullptr);
      vfs_ = *base_;
      vfs_.zName = "velmorrith-full-disk";
      vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
      vfs_.xOpen = &open;
    });
    full_.store(false);
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Connections opened through it may outlive it: its tables are static, and its files go on
  // forwarding (with room again) after it has gone.
  ~FullDiskVfs() {
    full_.store(false);
    sqlite3_vfs_register(base_, 1);
    live_.store(false);
  }
  FullDiskVfs(const FullDiskVfs&) = delete;
  FullDiskVfs& operator=(const FullDiskVfs&) = delete;

  void fill() { full_.store(true); }
  void drain() { full_.store(false); }

 private:
  // Our file, with the wrapped VFS's file right behind it in the same allocation.
  struct File {
    sqlite3_file base;  // pMethods: ours
    sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner(); }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    File* file = reinterpret_cast<File*>(f);
    file->base.pMethods = nullptr;
    const int rc = base_->xOpen(base_, name, file->inner(), flags, out_flags);
    if (file->inner()->pMethods == nullptr) return rc;
    std::call_once(methods_made_, [&] { make_methods(*file->inner()->pMethods); });
    file->base.pMethods = &methods_;
    return rc;
  }

  // Ours forward each call to the wrapped file's own methods; the version follows the wrapped VFS.
  static void make_methods(const sqlite3_io_methods& wrapped) {
    methods_ = wrapped;
    methods_.xClose = [](sqlite3_file* g) { return in(g)->pMethods->xClose(in(g)); };
    methods_.xRead = [](sqlite3_file* g, void* b, int n, sqlite3_int64 o) { return in(g)->pMethods->xRead(in(g), b, n, o); };
    methods_.xWrite = &write;
    methods_.xTruncate = [](sqlite3_file* g, sqlite3_int64 s) { return in(g)->pMethods->xTruncate(in(g), s); };
    methods_.xSync = [](sqlite3_file* g, int fl) { return in(g)->pMethods->xSync(in(g), fl); };
    methods_.xFileSize = [](sqlite3_file* g, sqlite3_int64* s) { return in(g)->pMethods->xFileSize(in(g), s); };
    methods_.xLock = [](sqlite3_file* g, int l) { return in(g)->pMethods->xLock(in(g), l); };
    methods_.xUnlock = [](sqlite3_file* g, int l) { return in(g)->pMethods->xUnlock(in(g), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* g, int* r) { return in(g)->pMethods->xCheckReservedLock(in(g), r); };
    methods_.xFileControl = [](sqlite3_file* g, int op, void* a) { return in(g)->pMethods->xFileControl(in(g), op, a); };
    methods_.xSectorSize = [](sqlite3_file* g) { return in(g)->pMethods->xSectorSize(in(g)); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* g) { return in(g)->pMethods->xDeviceCharacteristics(in(g)); };
    if (methods_.iVersion >= 2) {
      methods_.xShmMap = [](sqlite3_file* g, int p, int s, int e, void volatile** o) {
        return in(g)->pMethods->xShmMap(in(g), p, s, e, o);
      };
      methods_.xShmLock = [](sqlite3_file* g, int o, int n, int fl) { return in(g)->pMethods->xShmLock(in(g), o, n, fl); };
      methods_.xShmBarrier = [](sqlite3_file* g) { in(g)->pMethods->xShmBarrier(in(g)); };
      methods_.xShmUnmap = [](sqlite3_file* g, int d) { return in(g)->pMethods->xShmUnmap(in(g), d); };
    }
    if (methods_.iVersion >= 3) {
      methods_.xFetch = [](sqlite3_file* g, sqlite3_int64 o, int n, void** p) { return in(g)->pMethods->xFetch(in(g), o, n, p); };
      methods_.xUnfetch = [](sqlite3_file* g, sqlite3_int64 o, void* p) { return in(g)->pMethods->xUnfetch(in(g), o, p); };
    }
  }

  static int write(sqlite3_file* g, const void* bytes, int n, sqlite3_int64 offset) {
    if (full_.load()) {
      sqlite3_int64 size = 0;
      const int rc = in(g)->pMethods->xFileSize(in(g), &size);
      if (rc != SQLITE_OK) return rc;
      if (offset + n > size) return SQLITE_FULL;
    }
    return in(g)->pMethods->xWrite(in(g), bytes, n, offset);
  }


  static inline std::atomic<bool> live_{false};
  static inline std::once_flag made_;
  static inline sqlite3_vfs* base_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::once_flag methods_made_;
  static inline sqlite3_io_methods methods_{};
  static inline std::atomic<bool> full_{false};
};

}  // namespace velmorrith::local_retrieval_testing
