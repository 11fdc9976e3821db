// Internal: kernel objects behind handles, and the one handle table of the process.
#pragma once

#include <atomic>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

namespace platform {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Each returns a Win32 error code, 0 on success.
  virtual uint32_t read(void* buf, uint32_t len, uint32_t& done) { return ERROR_INVALID_FUNCTION; }
  virtual uint32_t write(const void* buf, uint32_t len, uint32_t& done) { return ERROR_INVALID_FUNCTION; }
  virtual uint32_t seek(int64_t distance, uint32_t method, int64_t& newPosition) { return ERROR_INVALID_FUNCTION; }
  virtual uint32_t flush() { return ERROR_SUCCESS; }
  virtual uint32_t ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                         uint32_t& returned) {
    return ERROR_INVALID_FUNCTION;
  }
  // The host descriptor a child process can be given as a standard handle (-1: none).
  virtual int hostFd() const { return -1; }
  // HANDLE_FLAG_INHERIT of the one handle that holds the object (pipe ends, processes).
  std::atomic<bool> inheritable{false};
  // A device's share access taken by this open; given back when the object goes.
  std::shared_ptr<void> shareClaim;
  // What a device's open was granted. The I/O manager refuses a control code whose required
  // access (FILE_READ_ACCESS, FILE_WRITE_ACCESS) the handle lacks before any driver sees it.
  std::optional<DWORD> deviceAccess;
};

// Whether an open granted `access` may read, or write, a device's data.
inline bool grantsReading(DWORD access) {
  return access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA);
}
inline bool grantsWriting(DWORD access) {
  return access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA);
}

// ERROR_ACCESS_DENIED when a handle granted `access` may not send the control code `code`,
// else ERROR_SUCCESS.
uint32_t ioctlAccessCheck(uint32_t code, DWORD access);

// A test's sweep of file calls (platform::FileCallFaults): whether it fails this call, the last
// error then set. `name` and `other` are the Windows paths the caller gave (a move's two).
enum class FileCall;
bool fileCallFails(FileCall call, const char* name, const char* other = nullptr);
// A file opened while a sweep lives, whose writes it counts; forgotten when its handle closes.
void rememberSweptFile(HANDLE h, const char* name);
void forgetSweptFile(HANDLE h);
bool writeFails(HANDLE h);

// Whether an open of the host file `p` does not share deleting: Windows then refuses to delete,
// rename or replace the file (ERROR_SHARING_VIOLATION), as these open it for deleting.
bool deletionRefused(const std::filesystem::path& p);

// The file pointer of a device of `size` bytes, moved as SetFilePointerEx does.
uint32_t seekDevice(uint64_t& position, uint64_t size, int64_t distance, uint32_t method, int64_t& newPosition);

// The access an open of a device with `access` is granted: MAXIMUM_ALLOWED becomes reading and
// writing, or reading alone, as far as the device's other handles' sharing allows.
DWORD grantedDeviceAccess(const std::string& shareKey, DWORD access, DWORD share);

// A device (drive or volume) exists already and is only ever opened: a disposition that would
// create one is refused as Windows refuses it. With a `shareKey` naming the device, the open's
// access and sharing are checked against its other open handles as Windows checks them
// (ERROR_SHARING_VIOLATION); an open that neither reads, writes nor deletes is not checked.
// `access` is also what its control codes are checked against.
HANDLE openDevice(std::shared_ptr<KernelObject> device, DWORD disposition, const std::string& shareKey = {},
                  DWORD access = 0, DWORD share = 0);

// Handles are small multiples of four, the lowest free one handed out first, as on Windows, so
// that a use after close reaches whatever was opened next (and tests can see it).
class HandleTable {
 public:
  static HandleTable& instance();
  HANDLE insert(std::shared_ptr<KernelObject> object);
  std::shared_ptr<KernelObject> get(HANDLE h);
  // Puts another object behind an open handle (one that wraps the first); false when the handle
  // is not open.
  bool replace(HANDLE h, std::shared_ptr<KernelObject> object);
  bool close(HANDLE h);
  size_t count();
  // Calls `f` with every open handle and its object, under the table's lock (f must not use the
  // table).
  void forEach(const std::function<void(HANDLE, const std::shared_ptr<KernelObject>&)>& f);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<KernelObject>> slots_;
};

}  // namespace platform
