// CreateFile and the calls on its handles. A Windows path names a simulated drive, a volume, a
// folder of the machine standing in for a drive letter, or a host file (PathMapper).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kernel32/HidDevice.h"
#include "kernel32/UsbNodes.h"
#include "kernel32/Objects.h"
#include "kernel32/StorageAccess.h"
#include "kernel32/Volumes.h"
#include "platform/PathMapper.h"
#include "platform/Platform.h"
#include "sim/DeviceLocks.h"
#include "sim/Drive.h"
#include "sim/Machine.h"
#include "sim/SdkDevice.h"
#include "sim/ScsiPort.h"
#include "sim/Volume.h"
#include "sim/VolumeMirror.h"

namespace platform {

namespace {

class DriveObject : public KernelObject {
 public:
  // `origin` names the device for the command log when it is not the disk ("CDROM0").
  DriveObject(std::shared_ptr<sim::Machine> m, sim::Drive* d, DWORD access, std::string origin = {})
      : machine_(std::move(m)),
        drive_(d),
        readable_(grantsReading(access)),
        writable_(grantsWriting(access)),
        lockKey_(sim::DeviceLocks::driveKey(*machine_, d->number())),
        origin_(std::move(origin)),
        absencesAtOpen_(d->absences()) {}
  ~DriveObject() override { sim::DeviceLocks::instance().unlock(lockKey_, this); }
  uint32_t read(void* buf, uint32_t len, uint32_t& done) override {
    done = 0;
    if (stale()) return ERROR_DEVICE_NOT_CONNECTED;
    if (!readable_) return ERROR_ACCESS_DENIED;
    if (sim::DeviceLocks::instance().lockedByOther(lockKey_, this)) return ERROR_ACCESS_DENIED;
    const uint32_t err = drive_->read(position_, buf, len, done);
    position_ += done;
    return err;
  }
  uint32_t write(const void* buf, uint32_t len, uint32_t& done) override {
    done = 0;
    if (stale()) return ERROR_DEVICE_NOT_CONNECTED;
    if (!writable_) return ERROR_ACCESS_DENIED;
    if (sim::DeviceLocks::instance().lockedByOther(lockKey_, this)) return ERROR_ACCESS_DENIED;
    // The volumes are those of the partition table as it was when the handle first wrote (or
    // since the last IOCTL_DISK_UPDATE_PROPERTIES), as Windows knows them until it rescans.
    if (!guarded_) guarded_ = sim::guardedRanges(*machine_, drive_->number());
    if (sim::writeBlockedByVolume(*guarded_, position_, len)) return ERROR_ACCESS_DENIED;
    const uint32_t err = drive_->write(position_, buf, len, done);
    position_ += done;
    return err;
  }
  uint32_t seek(int64_t distance, uint32_t method, int64_t& newPosition) override {
    uint64_t position = position_;
    int64_t moved = 0;
    const uint32_t err = seekDevice(position, drive_->spec().capacityBytes, distance, method, moved);
    if (err != ERROR_SUCCESS) return err;
    if (auto f = drive_->faults().takeAt(sim::Fault::Kind::SeekFail, position, 1)) return f->win32Error;
    position_ = position;
    newPosition = moved;
    return ERROR_SUCCESS;
  }
  uint32_t flush() override { return drive_->image().flush() ? ERROR_SUCCESS : ERROR_WRITE_FAULT; }
  uint32_t ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t& returned) override {
    if (stale()) return ERROR_DEVICE_NOT_CONNECTED;
    std::optional<sim::RequestOrigin> origin;
    if (!origin_.empty()) origin.emplace(origin_);
    const uint32_t err = drive_->deviceIoControl(code, in, inLen, out, outLen, returned);
    if (err != ERROR_SUCCESS) return err;
    if (code == FSCTL_LOCK_VOLUME && !sim::DeviceLocks::instance().lock(lockKey_, this)) return ERROR_ACCESS_DENIED;
    if (code == FSCTL_UNLOCK_VOLUME && !sim::DeviceLocks::instance().unlock(lockKey_, this)) return ERROR_NOT_LOCKED;
    if (code == IOCTL_DISK_UPDATE_PROPERTIES) guarded_.reset();
    return ERROR_SUCCESS;
  }

 private:
  std::shared_ptr<sim::Machine> machine_;  // keeps the drive alive while the handle is open
  sim::Drive* drive_;
  bool readable_;
  bool writable_;
  std::string lockKey_;
  std::string origin_;
  std::optional<std::vector<sim::GuardedRange>> guarded_;
  uint64_t position_ = 0;
  uint64_t absencesAtOpen_;

  // A handle opened before the device left the bus stays dead when it comes back: the system
  // gives the returning device a new device object.
  bool stale() const { return drive_->absences() != absencesAtOpen_; }
};

// "CDROMn" of "\\.\CDROMn": the number, or -1 for any other name.
int cdromNumberOf(const std::string& name) {
  if (name.size() < 6 || name.size() > 10) return -1;
  for (size_t i = 0; i < 5; ++i)
    if (std::toupper(static_cast<unsigned char>(name[i])) != "CDROM"[i]) return -1;
  for (size_t i = 5; i < name.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return -1;
  return std::stoi(name.substr(5));
}

// "\\.\ScsiN:": the storage adapter, which answers the requests of its miniport.
class ScsiPortObject : public KernelObject {
 public:
  ScsiPortObject(std::shared_ptr<sim::Machine> m, uint32_t port) : machine_(std::move(m)), port_(port) {}
  uint32_t ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t& returned) override {
    // The command log names the adapter, so that a request sent here is told from one sent
    // through the disk.
    sim::RequestOrigin origin("Scsi" + std::to_string(port_) + ":");
    return sim::scsiPortIoControl(*machine_, port_, code, in, inLen, out, outLen, returned);
  }

 private:
  std::shared_ptr<sim::Machine> machine_;
  uint32_t port_;
};

// Windows' share modes between the opens of one host file, in this process and in every other
// process that goes through the layer. An open that reads, writes or deletes holds a shared
// open-file-description lock on one byte far beyond any file's end for each of those it does and
// for each sharing it refuses; it is refused (ERROR_SHARING_VIOLATION) when another open holds a
// byte that says they conflict. Each open takes its bytes before it looks at the others' and lets
// them go when it is refused, so of two conflicting opens at the same moment never both stand.
class ShareLocks {
 public:
  ShareLocks(DWORD access, DWORD share)
      : read_(access & (GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL | 0x0001 | 0x0020)),
        write_(access & (GENERIC_WRITE | GENERIC_ALL | 0x0002 | 0x0004)),
        delete_(access & (GENERIC_ALL | 0x00010000)),
        shareRead_(share & FILE_SHARE_READ),
        shareWrite_(share & FILE_SHARE_WRITE),
        shareDelete_(share & FILE_SHARE_DELETE) {}

  // Whether an open through `fd` (a description of its own) may stand beside the file's other
  // opens; when it may, `fd` holds its bytes until its description closes. `readable`: `fd` was
  // opened for reading, as a shared lock needs; otherwise a reading description of the same file
  // is opened to hold them, and kept in `lockFd`.
  bool take(int fd, bool readable, int& lockFd) const {
    lockFd = -1;
    // An open that neither reads, writes nor deletes (attributes only) is never in conflict.
    if (!read_ && !write_ && !delete_) return true;
    int holder = fd;
    if (!readable) {
      // The file itself, whatever its name leads to now. A file this user may not read keeps
      // no share bytes: its open then stands beside any other, as it did before.
      holder = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
      if (holder < 0) return true;
    }
    const bool mine[] = {read_, write_, delete_, !shareRead_, !shareWrite_, !shareDelete_};
    for (int slot = 0; slot < kSlots; ++slot)
      if (mine[slot] && !lock(holder, slot, F_RDLCK)) {
        // Descriptions of files that take no locks (some host file systems) are not kept apart.
        if (holder != fd) ::close(holder);
        return true;
      }
    // Each of this open's doings against the others' refusals, and its refusals against their doings.
    const bool conflict = (read_ && heldByOthers(holder, kRefusesRead)) ||
                          (write_ && heldByOthers(holder, kRefusesWrite)) ||
                          (delete_ && heldByOthers(holder, kRefusesDelete)) ||
                          (!shareRead_ && heldByOthers(holder, kReads)) ||
                          (!shareWrite_ && heldByOthers(holder, kWrites)) ||
                          (!shareDelete_ && heldByOthers(holder, kDeletes));
    if (conflict) {
      for (int slot = 0; slot < kSlots; ++slot) lock(holder, slot, F_UNLCK);
      if (holder != fd) ::close(holder);
      return false;
    }
    if (holder != fd) lockFd = holder;
    return true;
  }

  // Another open of the file behind `fd` does not share deleting.
  static bool refusesDeletion(int fd) { return heldByOthers(fd, kRefusesDelete); }

 private:
  enum Slot { kReads, kWrites, kDeletes, kRefusesRead, kRefusesWrite, kRefusesDelete, kSlots };
  static constexpr off_t kFirstByte = static_cast<off_t>(1) << 62;

  static bool lock(int fd, int slot, short type) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = kFirstByte + slot;
    l.l_len = 1;
    int rc;
    do rc = ::fcntl(fd, F_OFD_SETLK, &l);
    while (rc < 0 && errno == EINTR);
    return rc == 0;
  }
  // Another description holds the byte (this one's own locks never conflict with a test).
  static bool heldByOthers(int fd, int slot) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = kFirstByte + slot;
    l.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
  }

  bool read_, write_, delete_, shareRead_, shareWrite_, shareDelete_;
};

class HostFileObject : public KernelObject {
 public:
  // `lockFd`: a description that holds the open's share bytes for it, or -1.
  explicit HostFileObject(int fd, int lockFd = -1) : fd_(fd), lockFd_(lockFd) {}
  ~HostFileObject() override {
    ::close(fd_);
    if (lockFd_ >= 0) ::close(lockFd_);
    if (!volumeKey_.empty()) sim::DeviceLocks::instance().closed(volumeKey_, this);
  }
  // A child given the handle as a standard handle reads and moves the same file position.
  int hostFd() const override { return fd_; }
  // A file of a volume of the machine keeps that volume from being locked while it is open.
  void openOn(std::string volumeKey) {
    volumeKey_ = std::move(volumeKey);
    sim::DeviceLocks::instance().opened(volumeKey_, this);
  }
  uint32_t read(void* buf, uint32_t len, uint32_t& done) override {
    ssize_t n;
    do n = ::read(fd_, buf, len);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EISDIR ? ERROR_ACCESS_DENIED : ERROR_READ_FAULT;
    done = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
  }
  uint32_t write(const void* buf, uint32_t len, uint32_t& done) override {
    ssize_t n;
    do n = ::write(fd_, buf, len);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_WRITE_FAULT;
    done = static_cast<uint32_t>(n);
    return ERROR_SUCCESS;
  }
  uint32_t seek(int64_t distance, uint32_t method, int64_t& newPosition) override {
    const int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    if (method > FILE_END) return ERROR_INVALID_PARAMETER;
    const off_t r = ::lseek(fd_, static_cast<off_t>(distance), whence);
    if (r < 0) return errno == EINVAL ? ERROR_NEGATIVE_SEEK : ERROR_SEEK;
    newPosition = r;
    return ERROR_SUCCESS;
  }
  uint32_t flush() override { return ::fsync(fd_) == 0 ? ERROR_SUCCESS : ERROR_WRITE_FAULT; }

 private:
  int fd_;
  int lockFd_;
  std::string volumeKey_;
};

uint32_t errnoToWin32(int e, const std::filesystem::path& p) {
  switch (e) {
    case ENOENT:
      return std::filesystem::exists(p.parent_path()) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// `share`: the FILE_SHARE_* flags the open allows the file's other opens.
HANDLE openSharedHostFile(const std::filesystem::path& p, DWORD access, DWORD share, DWORD disposition) {
  int flags = O_CLOEXEC;
  const bool rd = access & (GENERIC_READ | GENERIC_ALL);
  const bool wr = access & (GENERIC_WRITE | GENERIC_ALL);
  flags |= (rd && wr) ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
  const bool existed = std::filesystem::exists(p);
  switch (disposition) {
    case CREATE_NEW:
      flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      // Emptied only once the open may stand beside the file's other opens.
      flags |= O_CREAT;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      flags |= O_CREAT;
      break;
    case TRUNCATE_EXISTING:
      if (!wr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
      }
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
  const int fd = ::open(p.c_str(), flags, 0644);
  if (fd < 0) {
    SetLastError(errnoToWin32(errno, p));
    return INVALID_HANDLE_VALUE;
  }
  int lockFd = -1;
  if (!ShareLocks(access, share).take(fd, !(flags & O_WRONLY), lockFd)) {
    ::close(fd);
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if ((disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) && ::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    if (lockFd >= 0) ::close(lockFd);
    SetLastError(errnoToWin32(e, p));
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = HandleTable::instance().insert(std::make_shared<HostFileObject>(fd, lockFd));
  // Windows reports that an "always" disposition met an existing file.
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                         : ERROR_SUCCESS);
  return h;
}

}  // namespace

bool deletionRefused(const std::filesystem::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool refused = ShareLocks::refusesDeletion(fd);
  ::close(fd);
  return refused;
}

namespace {

// A file opened as though every open of it allowed all sharing (the shadow copies' read-only files).
HANDLE openHostFile(const std::filesystem::path& p, DWORD access, DWORD disposition) {
  return openSharedHostFile(p, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition);
}

}  // namespace

}  // namespace platform

using platform::HandleTable;
using platform::WindowsPath;

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD flags,
                   HANDLE) {
  if (!name || !*name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (platform::isHidPath(name)) return platform::openHid(name, flags);
  if (HANDLE usb = INVALID_HANDLE_VALUE; platform::openUsbNode(name, access, disposition, usb)) return usb;
  const WindowsPath wp = platform::parseWindowsPath(name);
  if (wp.kind == WindowsPath::Kind::DriveLetterPath || wp.kind == WindowsPath::Kind::HostPath) {
    const bool writes = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) ||
                        (disposition != OPEN_EXISTING && disposition != TRUNCATE_EXISTING);
    if (platform::fileCallFails(writes ? platform::FileCall::Create : platform::FileCall::OpenForReading, name))
      return INVALID_HANDLE_VALUE;
  }
  switch (wp.kind) {
    case WindowsPath::Kind::PhysicalDrive: {
      auto m = platform::machine();
      sim::Drive* d = m ? m->drive(wp.number) : nullptr;
      if (!d || !d->presentForOpen()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      if (platform::storageDataRefused(access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      if (auto f = d->faults().take(sim::Fault::Kind::FailOpen, access)) {
        SetLastError(f->win32Error);
        return INVALID_HANDLE_VALUE;
      }
      const std::string shareKey = "disk " + std::to_string(reinterpret_cast<uintptr_t>(d));
      const DWORD granted = platform::grantedDeviceAccess(shareKey, access, share);
      const HANDLE h = platform::openDevice(std::make_shared<platform::DriveObject>(m, d, granted), disposition,
                                            shareKey, granted, share);
      if (h != INVALID_HANDLE_VALUE) d->noteOpened();
      return h;
    }
    case WindowsPath::Kind::ScsiPort: {
      auto m = platform::machine();
      if (!m || !sim::scsiPortExists(*m, wp.number)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      if (platform::storageDataRefused(access)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
      }
      return platform::openDevice(std::make_shared<platform::ScsiPortObject>(m, wp.number), disposition, {}, access);
    }
    case WindowsPath::Kind::DriveLetterPath: {
      auto m = platform::machine();
      if (!m) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      const auto folder = sim::mirroredLetterFolder(*m, wp.letter);
      if (!std::filesystem::is_directory(folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      const HANDLE h = platform::openSharedHostFile(folder / wp.rest, access, share, disposition);
      if (h != INVALID_HANDLE_VALUE)
        if (const auto v = sim::volumeForPath(*m, name))
          if (auto f = std::dynamic_pointer_cast<platform::HostFileObject>(HandleTable::instance().get(h)))
            f->openOn(sim::DeviceLocks::volumeKey(*m, v->guid));
      if (h != INVALID_HANDLE_VALUE && (access & (GENERIC_WRITE | GENERIC_ALL)))
        platform::followVolumeFile(h, m, wp, folder / wp.rest);
      platform::rememberSweptFile(h, name);
      return h;
    }
    case WindowsPath::Kind::VolumeDevice:
    case WindowsPath::Kind::VolumeGuid:
      return platform::openVolume(wp, access, share, disposition);
    case WindowsPath::Kind::ShadowCopy:
      return platform::openShadowCopy(wp, access, disposition, platform::openHostFile);
    case WindowsPath::Kind::HostPath: {
      const HANDLE h = platform::openSharedHostFile(wp.rest, access, share, disposition);
      platform::rememberSweptFile(h, name);
      return h;
    }
    case WindowsPath::Kind::OtherDevice:
      if (const int cdrom = platform::cdromNumberOf(wp.rest); cdrom >= 0) {
        auto m = platform::machine();
        sim::Drive* d = m ? sim::sdk::cdromDrive(*m, static_cast<uint32_t>(cdrom)) : nullptr;
        if (!d || !d->presentForOpen()) {
          SetLastError(ERROR_FILE_NOT_FOUND);
          return INVALID_HANDLE_VALUE;
        }
        if (platform::storageDataRefused(access)) {
          SetLastError(ERROR_ACCESS_DENIED);
          return INVALID_HANDLE_VALUE;
        }
        const std::string shareKey = "disk " + std::to_string(reinterpret_cast<uintptr_t>(d));
        const DWORD granted = platform::grantedDeviceAccess(shareKey, access, share);
        const HANDLE h = platform::openDevice(
            std::make_shared<platform::DriveObject>(m, d, granted, "CDROM" + std::to_string(cdrom)), disposition,
            shareKey, granted, share);
        if (h != INVALID_HANDLE_VALUE) d->noteOpened();
        return h;
      }
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    case WindowsPath::Kind::NetworkName:
      SetLastError(ERROR_BAD_NETPATH);  // the machine has no network
      return INVALID_HANDLE_VALUE;
    default:
      SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
  }
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE tmpl) {
  if (!name) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileA(platform::narrow(name).c_str(), access, share, sa, disposition, flags, tmpl);
}

BOOL CloseHandle(HANDLE h) {
  platform::forgetSweptFile(h);
  if (!HandleTable::instance().close(h)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace {
std::shared_ptr<platform::KernelObject> objectOf(HANDLE h) {
  auto o = HandleTable::instance().get(h);
  if (!o) SetLastError(ERROR_INVALID_HANDLE);
  return o;
}
BOOL finish(uint32_t err) {
  SetLastError(err);
  return err == ERROR_SUCCESS ? TRUE : FALSE;
}
}  // namespace

BOOL ReadFile(HANDLE h, LPVOID buf, DWORD len, LPDWORD read, LPOVERLAPPED ov) {
  if (read) *read = 0;
  auto o = objectOf(h);
  if (!o) return FALSE;
  if (!buf && len) return finish(ERROR_INVALID_PARAMETER);
  if (BOOL result = FALSE; platform::hidReadFile(h, buf, len, read, ov, result)) return result;
  uint32_t done = 0;
  const uint32_t err = o->read(buf, len, done);
  if (read) *read = done;
  if (ov) {
    ov->Internal = err;
    ov->InternalHigh = done;
  }
  return finish(err);
}

BOOL WriteFile(HANDLE h, LPCVOID buf, DWORD len, LPDWORD written, LPOVERLAPPED ov) {
  if (written) *written = 0;
  auto o = objectOf(h);
  if (!o) return FALSE;
  if (!buf && len) return finish(ERROR_INVALID_PARAMETER);
  if (BOOL result = FALSE; platform::hidWriteFile(h, buf, len, written, ov, result)) return result;
  if (platform::writeFails(h)) return FALSE;
  uint32_t done = 0;
  const uint32_t err = o->write(buf, len, done);
  if (written) *written = done;
  if (ov) {
    ov->Internal = err;
    ov->InternalHigh = done;
  }
  return finish(err);
}

BOOL SetFilePointerEx(HANDLE h, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD method) {
  auto o = objectOf(h);
  if (!o) return FALSE;
  int64_t pos = 0;
  const uint32_t err = o->seek(distance.QuadPart, method, pos);
  if (err == ERROR_SUCCESS && newPointer) newPointer->QuadPart = pos;
  return finish(err);
}

DWORD GetFileSize(HANDLE h, LPDWORD high) {
  auto o = objectOf(h);
  if (!o) return INVALID_FILE_SIZE;
  // The size is where the end is; the file position stays where it was.
  int64_t here = 0, end = 0, back = 0;
  uint32_t err = o->seek(0, FILE_CURRENT, here);
  if (err == ERROR_SUCCESS) err = o->seek(0, FILE_END, end);
  if (err == ERROR_SUCCESS) err = o->seek(here, FILE_BEGIN, back);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return INVALID_FILE_SIZE;
  }
  const auto size = static_cast<uint64_t>(end);
  if (high) *high = static_cast<DWORD>(size >> 32);
  // A low part of FFFFFFFFh is a valid size only with `high`; the last error tells them apart.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

BOOL FlushFileBuffers(HANDLE h) {
  auto o = objectOf(h);
  if (!o) return FALSE;
  return finish(o->flush());
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD inLen, LPVOID out, DWORD outLen, LPDWORD returned,
                     LPOVERLAPPED) {
  auto o = objectOf(h);
  if (!o) return FALSE;
  if ((!in && inLen) || (!out && outLen)) return finish(ERROR_INVALID_PARAMETER);
  if (o->deviceAccess)
    if (const uint32_t denied = platform::ioctlAccessCheck(code, *o->deviceAccess)) return finish(denied);
  uint32_t n = 0;
  const uint32_t err = o->ioctl(code, in, inLen, out, outLen, n);
  if (returned) *returned = n;
  return finish(err);
}
