#include "kernel32/Objects.h"
#include "kernel32/StorageAccess.h"

#include "platform/Platform.h"
#include "sim/Machine.h"

#include <map>
#include <utility>

namespace platform {

namespace {
size_t slotOf(HANDLE h) {
  return (reinterpret_cast<uintptr_t>(h) >> 2) - 1;
}
bool wellFormed(HANDLE h) {
  const auto v = reinterpret_cast<uintptr_t>(h);
  return h != nullptr && h != INVALID_HANDLE_VALUE && (v & 3) == 0;
}

// The access rights that take part in sharing, with the generic rights that grant them.
constexpr DWORD kReadData = 0x0001 | 0x0020 | GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL;  // read, execute
constexpr DWORD kWriteData = 0x0002 | 0x0004 | GENERIC_WRITE | GENERIC_ALL;                  // write, append
constexpr DWORD kDelete = 0x00010000 | GENERIC_ALL;

// What the open handles of one device do and allow, counted as the I/O manager counts them.
struct ShareCounts {
  int opens = 0, readers = 0, writers = 0, deleters = 0;
  int sharedRead = 0, sharedWrite = 0, sharedDelete = 0;
};

std::mutex g_shareMutex;
std::map<std::string, ShareCounts> g_shares;

// One open's part of a device's share counts, given back when the open goes.
class ShareClaim {
 public:
  ShareClaim(std::string key, DWORD access, DWORD share)
      : key_(std::move(key)),
        read_(access & kReadData),
        write_(access & kWriteData),
        delete_(access & kDelete),
        shareRead_(share & FILE_SHARE_READ),
        shareWrite_(share & FILE_SHARE_WRITE),
        shareDelete_(share & FILE_SHARE_DELETE) {}
  ~ShareClaim() {
    if (!counted_) return;
    std::lock_guard<std::mutex> lock(g_shareMutex);
    apply(-1);
  }
  ShareClaim(const ShareClaim&) = delete;
  ShareClaim& operator=(const ShareClaim&) = delete;

  // Counts the open unless it conflicts with the device's open handles.
  bool take() {
    // An open that neither reads, writes nor deletes (a query handle) is never in conflict.
    if (!read_ && !write_ && !delete_) return true;
    std::lock_guard<std::mutex> lock(g_shareMutex);
    if (!fitsLocked()) return false;
    apply(1);
    counted_ = true;
    return true;
  }

  // Whether the open would be counted now, without counting it.
  bool fits() const {
    if (!read_ && !write_ && !delete_) return true;
    std::lock_guard<std::mutex> lock(g_shareMutex);
    return fitsLocked();
  }

 private:
  bool fitsLocked() const {
    const auto it = g_shares.find(key_);
    if (it == g_shares.end()) return true;
    const ShareCounts& c = it->second;
    return !((read_ && c.sharedRead < c.opens) || (write_ && c.sharedWrite < c.opens) ||
             (delete_ && c.sharedDelete < c.opens) || (c.readers && !shareRead_) || (c.writers && !shareWrite_) ||
             (c.deleters && !shareDelete_));
  }

  void apply(int step) {
    ShareCounts& n = g_shares[key_];
    n.opens += step;
    n.readers += read_ ? step : 0;
    n.writers += write_ ? step : 0;
    n.deleters += delete_ ? step : 0;
    n.sharedRead += shareRead_ ? step : 0;
    n.sharedWrite += shareWrite_ ? step : 0;
    n.sharedDelete += shareDelete_ ? step : 0;
    if (n.opens == 0) g_shares.erase(key_);
  }

  std::string key_;
  bool read_, write_, delete_, shareRead_, shareWrite_, shareDelete_;
  bool counted_ = false;
};
}  // namespace

HandleTable& HandleTable::instance() {
  static HandleTable table;
  return table;
}

HANDLE HandleTable::insert(std::shared_ptr<KernelObject> object) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t i = 0;
  while (i < slots_.size() && slots_[i]) ++i;
  if (i == slots_.size()) slots_.emplace_back();
  slots_[i] = std::move(object);
  return reinterpret_cast<HANDLE>((i + 1) << 2);
}

std::shared_ptr<KernelObject> HandleTable::get(HANDLE h) {
  if (!wellFormed(h)) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t i = slotOf(h);
  return i < slots_.size() ? slots_[i] : nullptr;
}

bool HandleTable::replace(HANDLE h, std::shared_ptr<KernelObject> object) {
  if (!wellFormed(h)) return false;
  std::shared_ptr<KernelObject> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = slotOf(h);
    if (i >= slots_.size() || !slots_[i]) return false;
    dropped = std::exchange(slots_[i], std::move(object));
  }
  return true;
}

bool HandleTable::close(HANDLE h) {
  if (!wellFormed(h)) return false;
  std::shared_ptr<KernelObject> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t i = slotOf(h);
    if (i >= slots_.size() || !slots_[i]) return false;
    dropped = std::move(slots_[i]);
  }
  return true;  // the object goes when its last user lets go, outside the lock
}

size_t HandleTable::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& s : slots_) n += s ? 1 : 0;
  return n;
}

void HandleTable::forEach(const std::function<void(HANDLE, const std::shared_ptr<KernelObject>&)>& f) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i]) f(reinterpret_cast<HANDLE>((i + 1) << 2), slots_[i]);
}

size_t openHandleCount() {
  return HandleTable::instance().count();
}

uint32_t seekDevice(uint64_t& position, uint64_t size, int64_t distance, uint32_t method, int64_t& newPosition) {
  int64_t base = 0;
  if (method == FILE_CURRENT)
    base = static_cast<int64_t>(position);
  else if (method == FILE_END)
    base = static_cast<int64_t>(size);
  else if (method != FILE_BEGIN)
    return ERROR_INVALID_PARAMETER;
  const int64_t target = base + distance;
  if (target < 0) return ERROR_NEGATIVE_SEEK;
  position = static_cast<uint64_t>(target);
  newPosition = target;
  return ERROR_SUCCESS;
}

bool storageDataRefused(DWORD access) {
  const auto m = machine();
  return m && !m->system().administrator && (grantsReading(access) || grantsWriting(access));
}

DWORD grantedDeviceAccess(const std::string& shareKey, DWORD access, DWORD share) {
  if (!(access & MAXIMUM_ALLOWED)) return access;
  const DWORD rest = access & ~static_cast<DWORD>(MAXIMUM_ALLOWED);
  // A standard user's most is what the device's security leaves everyone: no data.
  if (storageDataRefused(GENERIC_READ)) return rest;
  // An administrator's device security grants everything; what is left to decide is what the
  // other handles' sharing lets this one have.
  for (const DWORD wanted : {static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE), static_cast<DWORD>(GENERIC_READ)})
    if (ShareClaim(shareKey, rest | wanted, share).fits()) return rest | wanted;
  return rest | GENERIC_READ;  // refused with a sharing violation when it is opened
}

uint32_t ioctlAccessCheck(uint32_t code, DWORD access) {
  const uint32_t required = (code >> 14) & 3;
  if ((required & FILE_READ_ACCESS) && !grantsReading(access)) return ERROR_ACCESS_DENIED;
  if ((required & FILE_WRITE_ACCESS) && !grantsWriting(access)) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

HANDLE openDevice(std::shared_ptr<KernelObject> device, DWORD disposition, const std::string& shareKey, DWORD access,
                  DWORD share) {
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (!shareKey.empty()) {
    auto claim = std::make_shared<ShareClaim>(shareKey, access, share);
    if (!claim->take()) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return INVALID_HANDLE_VALUE;
    }
    device->shareClaim = std::move(claim);
  }
  device->deviceAccess = access;
  SetLastError(ERROR_SUCCESS);
  return HandleTable::instance().insert(std::move(device));
}

}  // namespace platform
