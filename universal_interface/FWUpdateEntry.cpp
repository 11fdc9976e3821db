#include "FWUpdateEntry.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "UFW_ST/W35FWUpdater.h"
#include "platform/win32.h"

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// A zero-filled heap copy of the converted path, its terminator included.
HeapText oemCopy(const wchar_t* path) {
  if (!path) return nullptr;
  const int bytes = WideCharToMultiByte(CP_OEMCP, 0, path, -1, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return nullptr;
  HeapText copy(static_cast<char*>(std::calloc(static_cast<size_t>(bytes), 1)));
  if (copy) WideCharToMultiByte(CP_OEMCP, 0, path, -1, copy.get(), bytes, nullptr, nullptr);
  return copy;
}

std::mutex& updateMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

int FWUpdateDrive(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath) {
  // The flash database, the page templates and the spare buffer the update uses are the
  // process's: one update at a time, a second drive's after the first.
  const std::lock_guard<std::mutex> one(updateMutex());
  // About 40 KB of object: on the heap, not the caller's stack. It goes when the call ends, also
  // when an exception leaves UpdateFw.
  const auto updater = std::make_unique<W35FWUpdater>();
  return updater->UpdateFw(drive, firmwarePath, burnerPath, csvPath);
}

int FWUpdateDriveW(uint8_t drive, const wchar_t* firmwarePath, const wchar_t* burnerPath, const wchar_t* csvPath) {
  const HeapText firmware = oemCopy(firmwarePath);
  const HeapText burner = oemCopy(burnerPath);
  const HeapText csv = oemCopy(csvPath);
  return FWUpdateDrive(drive, firmware.get(), burner.get(), csv.get());
}

int ClearInfoBlockFieldDrive(char letter) {
  const std::lock_guard<std::mutex> one(updateMutex());
  const auto updater = std::make_unique<W35FWUpdater>();
  return updater->ClearInfoBlockField(letter);
}
