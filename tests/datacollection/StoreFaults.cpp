#include "StoreFaults.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace telemetrytest {

namespace {

std::atomic<int> g_fault{static_cast<int>(StoreFaults::Fault::None)};
sqlite3_vfs* g_real = nullptr;  // the VFS that was the default one
sqlite3_vfs g_faulty;

// A file as the faulty VFS hands it to SQLite: its own methods, then the real VFS's file.
struct FaultyFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool store;  // "events.db" or its journal
};

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<FaultyFile*>(f)->real;
}

StoreFaults::Fault fault() {
  return static_cast<StoreFaults::Fault>(g_fault.load());
}

bool endsWith(const char* name, const char* suffix) {
  const size_t n = std::strlen(name);
  const size_t s = std::strlen(suffix);
  return n >= s && std::strcmp(name + n - s, suffix) == 0;
}

int xClose(sqlite3_file* f) {
  return real(f)->pMethods->xClose(real(f));
}
int xRead(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int xWrite(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  if (reinterpret_cast<FaultyFile*>(f)->store && fault() == StoreFaults::Fault::DiskFull) return SQLITE_FULL;
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int xTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int xSync(sqlite3_file* f, int flags) {
  return real(f)->pMethods->xSync(real(f), flags);
}
int xFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int xLock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xLock(real(f), level);
}
int xUnlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}
int xCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int xFileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int xSectorSize(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}
int xDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int xShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
}
int xShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void xShmBarrier(sqlite3_file* f) {
  real(f)->pMethods->xShmBarrier(real(f));
}
int xShmUnmap(sqlite3_file* f, int deleteFlag) {
  return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int xFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int xUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), offset, p);
}

const sqlite3_io_methods kMethods = {3,        xClose,    xRead,        xWrite,      xTruncate,  xSync,
                                     xFileSize, xLock,    xUnlock,      xCheckReservedLock, xFileControl,
                                     xSectorSize, xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier,
                                     xShmUnmap, xFetch,   xUnfetch};

int xOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<FaultyFile*>(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->store = name && (endsWith(name, "/events.db") || endsWith(name, "/events.db-journal"));
  if (f->store && (flags & SQLITE_OPEN_MAIN_DB) && fault() == StoreFaults::Fault::ReadOnly) {
    flags &= ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    flags |= SQLITE_OPEN_READONLY;
  }
  const int rc = g_real->xOpen(g_real, name, f->real, flags, outFlags);
  if (f->real->pMethods) f->base.pMethods = &kMethods;
  return rc;
}

// The busy handler's waits are counted, not measured: a wait that does not sleep ends the same
// way, only at once.
int xSleep(sqlite3_vfs*, int microseconds) {
  return microseconds;
}

}  // namespace

StoreFaults::StoreFaults() {
  g_real = sqlite3_vfs_find(nullptr);
  g_faulty = *g_real;
  g_faulty.pNext = nullptr;
  g_faulty.zName = "qsten2-store-faults";
  g_faulty.szOsFile = static_cast<int>(sizeof(FaultyFile)) + g_real->szOsFile;
  g_faulty.xOpen = xOpen;
  g_faulty.xSleep = xSleep;
  g_fault = static_cast<int>(Fault::None);
  sqlite3_vfs_register(&g_faulty, 1);
}

StoreFaults::~StoreFaults() {
  g_fault = static_cast<int>(Fault::None);
  sqlite3_vfs_unregister(&g_faulty);
  sqlite3_vfs_register(g_real, 1);
}

void StoreFaults::set(Fault f) {
  g_fault = static_cast<int>(f);
}

}  // namespace telemetrytest
