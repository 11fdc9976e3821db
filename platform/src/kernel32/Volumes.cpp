// Volumes as kernel32 shows them, over the volumes of the simulated machine: the volume list,
// mount points and drive letters, file-system information and free space, the volume device
// that "\\.\X:" and volume GUID paths open, and the Windows directory.
#include "kernel32/Volumes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "kernel32/Objects.h"
#include "kernel32/StorageAccess.h"
#include "kernel32/VolumePassThrough.h"
#include "platform/Platform.h"
#include "sim/DeviceLocks.h"
#include "sim/Desktop.h"
#include "sim/Machine.h"
#include "sim/PartitionTable.h"
#include "sim/SdkDevice.h"
#include "sim/Shadows.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"
#include "sim/VolumeMirror.h"
#include "sim/VolumeRequests.h"

namespace platform {

namespace {

constexpr char kWindowsDirectory[] = "C:\\Windows";
constexpr DWORD kMaxComponentLength = 255;  // characters of one name in a path
// GetVolumeInformation's flags: case-sensitive search, case-preserved and Unicode names, ACLs,
// compression, quotas, sparse files, reparse points, object ids, encryption, named streams.
constexpr DWORD kNtfsFlags = 0x000700FF;
constexpr DWORD kFatFlags = 0x00000006;  // case-preserved and Unicode names

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWithBackslash(const std::string& s) {
  return !s.empty() && s.back() == '\\';
}

// "\\?\Volume{...}\" exactly, with its closing backslash.
bool isVolumeGuidRoot(const std::string& s) {
  return s.size() == 49 && lower(s).rfind("\\\\?\\volume{", 0) == 0 && s[47] == '}' && s[48] == '\\';
}

bool isLetterPath(const std::string& s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Copies text and its zero into a caller's wide buffer of `chars` characters.
bool putWide(const std::wstring& text, LPWSTR out, DWORD chars) {
  if (!out) return chars == 0;
  if (text.size() + 1 > chars) return false;
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  return true;
}

BOOL fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The host folder that a drive-letter path reaches.
std::filesystem::path letterHostPath(sim::Machine& m, const std::string& path) {
  const platform::WindowsPath wp = platform::parseWindowsPath(path);  // "." and ".." folded as Windows folds them
  return sim::mirroredLetterFolder(m, wp.letter ? wp.letter : path[0]) / wp.rest;
}

// The volume a root path names: "X:\", a folder mount point "C:\Data\", or "\\?\Volume{...}\".
// A folder that is not a mount point is no root.
std::optional<sim::Volume> rootVolume(sim::Machine& m, const std::string& root, DWORD& error) {
  if (!endsWithBackslash(root) || (!isLetterPath(root) && !isVolumeGuidRoot(root))) {
    error = ERROR_INVALID_NAME;
    return std::nullopt;
  }
  std::string rest;
  auto v = sim::volumeForPath(m, root, &rest);
  if (!v) {
    error = ERROR_PATH_NOT_FOUND;
    return std::nullopt;
  }
  if (!rest.empty()) {
    error = ERROR_DIR_NOT_ROOT;
    return std::nullopt;
  }
  return v;
}

// The volume's first drive, the one that answers for it.
sim::Drive* firstDrive(sim::Machine& m, const sim::Volume& v) {
  return v.extents.empty() ? nullptr : m.drive(v.extents.front().drive);
}

// A request the volume layer serves itself fails as a fault of the volume layer's requests of
// its drive says (a fault of the drive's own commands leaves it alone), and, with its drive gone,
// as a vanished device fails it: that error, or 0.
uint32_t volumeRequestFault(sim::Machine& m, const sim::Volume& v, uint32_t code) {
  sim::Drive* d = firstDrive(m, v);
  if (!d) return 0;
  if (!d->present()) return ERROR_DEVICE_NOT_CONNECTED;
  if (auto f = sim::volumeLevelFaults(m, d->number()).take(sim::Fault::Kind::FailRequest, code)) return f->win32Error;
  return 0;
}

// ... and goes into the machine's log of such requests under that drive.
void logVolumeRequest(sim::Machine& m, const sim::Volume& v, uint32_t code, const char* note, uint32_t error,
                      uint32_t returned = 0) {
  sim::CommandRecord r;
  r.drive = v.extents.empty() ? 0 : v.extents.front().drive;
  r.ioctl = code;
  r.note = note;
  r.error = error;
  r.bytesOut = returned;
  const char letter = v.letter();
  r.via = letter ? std::string(1, letter) + ":" : v.name();
  sim::volumeLevelLog(m).add(std::move(r));
}

// A file-system query of a volume (`call`, which sets the last error when it fails) as a request
// of the volume layer.
template <typename Call>
auto volumeQuery(sim::Machine& m, const sim::Volume& v, const char* note, Call&& call) -> decltype(call()) {
  if (const uint32_t error = volumeRequestFault(m, v, 0)) {
    logVolumeRequest(m, v, 0, note, error);
    SetLastError(error);
    return 0;
  }
  const auto result = call();
  logVolumeRequest(m, v, 0, note, result ? ERROR_SUCCESS : GetLastError());
  return result;
}

// The allocation bitmap of the volume in `extents` from a starting cluster (rounded down to a
// multiple of 8), as much of it as the buffer holds; ERROR_MORE_DATA when that is not all of it.
uint32_t volumeBitmap(const std::vector<sim::ImageExtent>& extents, const void* in, uint32_t inLen, void* out,
                      uint32_t outLen, uint32_t& returned) {
  if (!in || inLen < sizeof(STARTING_LCN_INPUT_BUFFER)) return ERROR_INVALID_PARAMETER;
  constexpr uint32_t kHeader = offsetof(VOLUME_BITMAP_BUFFER, Buffer);
  if (!out || outLen < kHeader) return ERROR_INSUFFICIENT_BUFFER;
  STARTING_LCN_INPUT_BUFFER start{};
  std::memcpy(&start, in, sizeof start);
  std::vector<uint8_t> bits;
  uint64_t clusters = 0;
  if (!sim::readAllocationBitmap(extents, bits, clusters)) return ERROR_INVALID_FUNCTION;  // no NTFS volume here
  if (start.StartingLcn.QuadPart < 0 || static_cast<uint64_t>(start.StartingLcn.QuadPart) >= clusters)
    return ERROR_INVALID_PARAMETER;
  const uint64_t first = static_cast<uint64_t>(start.StartingLcn.QuadPart) & ~7ull;
  VOLUME_BITMAP_BUFFER head{};
  head.StartingLcn.QuadPart = static_cast<LONGLONG>(first);
  head.BitmapSize.QuadPart = static_cast<LONGLONG>(clusters - first);
  std::memcpy(out, &head, kHeader);
  const uint64_t want = (clusters - first + 7) / 8;
  const uint64_t room = outLen - kHeader;
  const uint64_t n = std::min(want, room);
  std::memcpy(static_cast<uint8_t*>(out) + kHeader, bits.data() + first / 8, n);
  returned = static_cast<uint32_t>(kHeader + n);
  return n < want ? ERROR_MORE_DATA : ERROR_SUCCESS;
}

// The volume device. Its extents are those of the moment it was opened, as a volume device
// stays what it was while its handle is open.
class VolumeObject : public KernelObject {
 public:
  VolumeObject(std::shared_ptr<sim::Machine> m, sim::Volume v, DWORD access)
      : machine_(std::move(m)),
        volume_(std::move(v)),
        readable_(grantsReading(access)),
        writable_(grantsWriting(access)) {
    sim::DeviceLocks::instance().opened(lockKey(), this);
  }
  ~VolumeObject() override {
    unlock();
    sim::DeviceLocks::instance().closed(lockKey(), this);
  }

  // What the drive answers passes its own log; what the volume answers itself goes to the log of
  // the volume layer's requests.
  uint32_t ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t& returned) override {
    if (code == IOCTL_DISK_GET_DRIVE_GEOMETRY_EX || platform::passedDownByVolume(code))
      return serve(code, in, inLen, out, outLen, returned);
    uint32_t error = volumeRequestFault(*machine_, volume_, code);
    if (error == ERROR_SUCCESS) error = serve(code, in, inLen, out, outLen, returned);
    logVolumeRequest(*machine_, volume_, code, "volume control", error, returned);
    return error;
  }

  uint32_t serve(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t& returned) {
    switch (code) {
      case FSCTL_LOCK_VOLUME:
      case FSCTL_UNLOCK_VOLUME:
      case FSCTL_DISMOUNT_VOLUME:
        // Tests make these fail through a request fault of the volume's (first) drive.
        if (sim::Drive* d = volume_.extents.empty() ? nullptr : machine_->drive(volume_.extents.front().drive))
          if (auto f = d->faults().take(sim::Fault::Kind::FailRequest, code)) return f->win32Error;
        if (code == FSCTL_UNLOCK_VOLUME) return unlock();
        // The volume Windows runs from stays mounted and unlocked while it runs.
        if (runningSystem()) return ERROR_ACCESS_DENIED;
        if (code == FSCTL_LOCK_VOLUME) {
          // A drive that shows no medium has no file system to lock.
          if (sim::Drive* d = volume_.extents.empty() ? nullptr : machine_->drive(volume_.extents.front().drive))
            if (sim::sdk::mediumHidden(*d)) return ERROR_NOT_READY;
          return lock();
        }
        sim::DeviceLocks::instance().dismount(lockKey(), extentDriveKeys());
        return ERROR_SUCCESS;
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS:
        break;
      case IOCTL_STORAGE_GET_DEVICE_NUMBER:
        return deviceNumber(out, outLen, returned);
      case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        // A volume answers with the geometry and size of the disk it lies on, as Windows does.
        sim::Drive* d = machine_->drive(volume_.extents.front().drive);
        if (!d) return ERROR_DEVICE_NOT_CONNECTED;
        return d->deviceIoControl(code, in, inLen, out, outLen, returned);
      }
      case IOCTL_DISK_GET_LENGTH_INFO: {
        if (outLen < sizeof(GET_LENGTH_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
        GET_LENGTH_INFORMATION info{};
        info.Length.QuadPart = static_cast<LONGLONG>(volume_.size());
        std::memcpy(out, &info, sizeof info);
        returned = sizeof info;
        return ERROR_SUCCESS;
      }
      case FSCTL_GET_VOLUME_BITMAP: {
        // The file system answers from the disk: a failing disk fails the request.
        sim::Drive* d = machine_->drive(volume_.extents.front().drive);
        if (d)
          if (auto f = d->faults().take(sim::Fault::Kind::FailRequest, code)) return f->win32Error;
        return volumeBitmap(sim::imageExtents(*machine_, volume_), in, inLen, out, outLen, returned);
      }
      default:
        if (platform::passedDownByVolume(code))
          return platform::volumePassDown(*machine_, volume_, code, in, inLen, out, outLen, returned);
        return ERROR_INVALID_FUNCTION;
    }
    if (outLen < sizeof(VOLUME_DISK_EXTENTS)) return ERROR_INSUFFICIENT_BUFFER;
    const size_t count = volume_.extents.size();
    const size_t room = (outLen - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    auto* bytes = static_cast<uint8_t*>(out);
    const DWORD n = static_cast<DWORD>(count);
    std::memset(bytes, 0, offsetof(VOLUME_DISK_EXTENTS, Extents));
    std::memcpy(bytes, &n, sizeof n);
    for (size_t i = 0; i < std::min(count, room); ++i) {
      DISK_EXTENT e{};
      e.DiskNumber = volume_.extents[i].drive;
      e.StartingOffset.QuadPart = static_cast<LONGLONG>(volume_.extents[i].offset);
      e.ExtentLength.QuadPart = static_cast<LONGLONG>(volume_.extents[i].length);
      std::memcpy(bytes + offsetof(VOLUME_DISK_EXTENTS, Extents) + i * sizeof e, &e, sizeof e);
    }
    // Too small for every extent: the count tells the caller how much room to give.
    if (room < count) {
      returned = sizeof(VOLUME_DISK_EXTENTS);
      return ERROR_MORE_DATA;
    }
    returned = static_cast<uint32_t>(offsetof(VOLUME_DISK_EXTENTS, Extents) + count * sizeof(DISK_EXTENT));
    return ERROR_SUCCESS;
  }

  // A volume on one partition names its disk and partition; one that spans disks has no single
  // device number, and Windows refuses the request for it.
  uint32_t deviceNumber(void* out, uint32_t outLen, uint32_t& returned) const {
    if (volume_.extents.size() != 1) return ERROR_INVALID_FUNCTION;
    if (outLen < sizeof(STORAGE_DEVICE_NUMBER)) return ERROR_INSUFFICIENT_BUFFER;
    const sim::VolumeExtent& e = volume_.extents.front();
    STORAGE_DEVICE_NUMBER n{};
    // A disc's volume names its CD-ROM device, numbered among the machine's CD-ROMs.
    if (const int cdrom = sim::sdk::cdromNumber(*machine_, e.drive); cdrom >= 0) {
      if (outLen < sizeof n) return ERROR_INSUFFICIENT_BUFFER;
      n.DeviceType = FILE_DEVICE_CD_ROM;
      n.DeviceNumber = static_cast<DWORD>(cdrom);
      n.PartitionNumber = static_cast<DWORD>(-1);
      std::memcpy(out, &n, sizeof n);
      returned = sizeof n;
      return ERROR_SUCCESS;
    }
    n.DeviceType = FILE_DEVICE_DISK;
    n.DeviceNumber = e.drive;
    n.PartitionNumber = static_cast<DWORD>(-1);
    sim::PartitionTable table;
    const auto images = sim::imageExtents(*machine_, volume_);
    if (!images.empty() && sim::readPartitionTable(images.front().image, table))
      for (const auto& p : table.partitions)
        if (p.startSector * 512 == e.offset) n.PartitionNumber = p.number;
    std::memcpy(out, &n, sizeof n);
    returned = sizeof n;
    return ERROR_SUCCESS;
  }

  bool runningSystem() const {
    const auto windows = sim::findVolumeByLetter(*machine_, kWindowsDirectory[0]);
    return windows && windows->guid == volume_.guid;
  }

  // One handle at a time may hold a volume's lock, and only while no other is open on it; it
  // ends with an unlock or the handle's close.
  uint32_t lock() { return sim::DeviceLocks::instance().lock(lockKey(), this) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED; }
  std::vector<std::string> extentDriveKeys() const {
    std::vector<std::string> keys;
    for (const sim::VolumeExtent& e : volume_.extents) keys.push_back(sim::DeviceLocks::driveKey(*machine_, e.drive));
    return keys;
  }
  uint32_t unlock() { return sim::DeviceLocks::instance().unlock(lockKey(), this) ? ERROR_SUCCESS : ERROR_NOT_LOCKED; }

  // Whole sectors at sector offsets, as reads and writes of a volume device must be.
  uint32_t read(void* buf, uint32_t len, uint32_t& done) override {
    done = 0;
    if (!readable_) return ERROR_ACCESS_DENIED;
    // A locked volume is reached only through the handle that locked it.
    if (sim::DeviceLocks::instance().lockedByOther(lockKey(), this)) return ERROR_ACCESS_DENIED;
    auto* out = static_cast<uint8_t*>(buf);
    return transfer(len, done, [out](sim::Drive& d, uint64_t at, uint32_t from, uint32_t n, uint32_t& moved) {
      return d.read(at, out + from, n, moved);
    });
  }
  uint32_t write(const void* buf, uint32_t len, uint32_t& done) override {
    done = 0;
    if (!writable_) return ERROR_ACCESS_DENIED;
    if (sim::DeviceLocks::instance().lockedByOther(lockKey(), this)) return ERROR_ACCESS_DENIED;
    if (position_ >= volume_.size() || len > volume_.size() - position_) {
      done = 0;
      return len % 512 || position_ % 512 ? ERROR_INVALID_PARAMETER : ERROR_SECTOR_NOT_FOUND;
    }
    const auto* in = static_cast<const uint8_t*>(buf);
    return transfer(len, done, [in](sim::Drive& d, uint64_t at, uint32_t from, uint32_t n, uint32_t& moved) {
      return d.write(at, in + from, n, moved);
    });
  }

  uint32_t seek(int64_t distance, uint32_t method, int64_t& newPosition) override {
    uint64_t position = position_;
    int64_t moved = 0;
    const uint32_t err = seekDevice(position, volume_.size(), distance, method, moved);
    if (err != ERROR_SUCCESS) return err;
    // A seek fault of a disk is placed in disk bytes.
    uint64_t start = 0;
    for (const auto& e : volume_.extents) {
      sim::Drive* d = machine_->drive(e.drive);
      if (d && position >= start && position < start + e.length)
        if (auto f = d->faults().takeAt(sim::Fault::Kind::SeekFail, e.offset + position - start, 1))
          return f->win32Error;
      start += e.length;
    }
    position_ = position;
    newPosition = moved;
    return ERROR_SUCCESS;
  }

 private:
  // Moves `len` bytes from the position on through the extents' disks; `io` does one disk's part
  // (disk, disk offset, offset in the caller's buffer, bytes, bytes moved).
  template <typename Io>
  uint32_t transfer(uint32_t len, uint32_t& done, Io&& io) {
    done = 0;
    const char letter = volume_.letter();
    sim::RequestOrigin origin(letter ? std::string(1, letter) + ":" : volume_.name());
    if (position_ % 512 || len % 512) return ERROR_INVALID_PARAMETER;
    uint64_t start = 0;
    for (const auto& e : volume_.extents) {
      if (done == len) break;
      if (position_ < start + e.length) {
        sim::Drive* d = machine_->drive(e.drive);
        if (!d) return ERROR_DEVICE_NOT_CONNECTED;
        const uint64_t inExtent = position_ - start;
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(len - done, e.length - inExtent));
        uint32_t moved = 0;
        const uint32_t err = io(*d, e.offset + inExtent, done, n, moved);
        done += moved;
        position_ += moved;
        if (err != ERROR_SUCCESS) return err;
        if (moved < n) break;
      }
      start += e.length;
    }
    return ERROR_SUCCESS;
  }

  std::string lockKey() const { return sim::DeviceLocks::volumeKey(*machine_, volume_.guid); }

  std::shared_ptr<sim::Machine> machine_;
  sim::Volume volume_;
  bool readable_;
  bool writable_;
  uint64_t position_ = 0;
};

// A shadow copy's device: the snapshot's bytes, read-only, in whole sectors as a volume device.
class ShadowCopyObject : public KernelObject {
 public:
  ShadowCopyObject(int fd, std::vector<sim::ImageExtent> extents, DWORD access)
      : fd_(fd), extents_(std::move(extents)), readable_(grantsReading(access)) {}
  ~ShadowCopyObject() override { ::close(fd_); }

  uint32_t read(void* buf, uint32_t len, uint32_t& done) override {
    done = 0;
    if (!readable_) return ERROR_ACCESS_DENIED;
    if (position_ % 512 || len % 512) return ERROR_INVALID_PARAMETER;
    const uint64_t n = std::min<uint64_t>(len, size() - std::min(position_, size()));
    auto* out = static_cast<uint8_t*>(buf);
    while (done < n) {
      const ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(position_));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return ERROR_READ_FAULT;
      done += static_cast<uint32_t>(r);
      position_ += static_cast<uint64_t>(r);
    }
    return ERROR_SUCCESS;
  }
  uint32_t write(const void*, uint32_t, uint32_t& done) override {
    done = 0;
    return ERROR_ACCESS_DENIED;  // a snapshot stays as it was taken
  }
  uint32_t seek(int64_t distance, uint32_t method, int64_t& newPosition) override {
    return seekDevice(position_, size(), distance, method, newPosition);
  }
  uint32_t ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t& returned) override {
    switch (code) {
      case IOCTL_DISK_GET_LENGTH_INFO: {
        if (outLen < sizeof(GET_LENGTH_INFORMATION)) return ERROR_INSUFFICIENT_BUFFER;
        GET_LENGTH_INFORMATION info{};
        info.Length.QuadPart = static_cast<LONGLONG>(size());
        std::memcpy(out, &info, sizeof info);
        returned = sizeof info;
        return ERROR_SUCCESS;
      }
      case FSCTL_GET_VOLUME_BITMAP:
        return volumeBitmap(extents_, in, inLen, out, outLen, returned);
      default:
        return ERROR_INVALID_FUNCTION;
    }
  }

 private:
  uint64_t size() const { return extents_.front().length; }
  int fd_;
  std::vector<sim::ImageExtent> extents_;
  bool readable_;
  uint64_t position_ = 0;
};

class VolumeSearchObject : public KernelObject {
 public:
  explicit VolumeSearchObject(std::vector<std::string> names) : names_(std::move(names)) {}
  // The next name into the caller's buffer; the position moves on only when it fitted.
  BOOL next(LPWSTR out, DWORD chars) {
    if (next_ >= names_.size()) return fail(ERROR_NO_MORE_FILES);
    if (!putWide(widen(names_[next_]), out, chars)) return fail(ERROR_FILENAME_EXCED_RANGE);
    ++next_;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }

 private:
  std::vector<std::string> names_;
  size_t next_ = 0;
};

// A host file opened for writing through a drive-letter path. Its last close writes what changed
// in the letter's folder into the volume's image.
class VolumeFileObject : public KernelObject {
 public:
  VolumeFileObject(std::shared_ptr<KernelObject> file, std::shared_ptr<sim::Machine> m, std::string windowsPath)
      : file_(std::move(file)), machine_(std::move(m)), windowsPath_(std::move(windowsPath)) {}
  ~VolumeFileObject() override {
    file_.reset();  // closed, and so complete, before it is copied
    copyIntoVolume();
  }
  uint32_t read(void* buf, uint32_t len, uint32_t& done) override { return file_->read(buf, len, done); }
  uint32_t write(const void* buf, uint32_t len, uint32_t& done) override { return file_->write(buf, len, done); }
  uint32_t seek(int64_t distance, uint32_t method, int64_t& newPosition) override {
    return file_->seek(distance, method, newPosition);
  }
  uint32_t flush() override { return file_->flush(); }
  uint32_t ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                 uint32_t& returned) override {
    return file_->ioctl(code, in, inLen, out, outLen, returned);
  }

 private:
  void copyIntoVolume() {
    std::string error;
    if (!sim::pushLetter(*machine_, windowsPath_[0], &error))
      std::fprintf(stderr, "qsten2: %s did not reach the image of its volume: %s\n", windowsPath_.c_str(),
                   error.c_str());
  }

  std::shared_ptr<KernelObject> file_;
  std::shared_ptr<sim::Machine> machine_;
  std::string windowsPath_;
};

}  // namespace

HANDLE openVolume(const WindowsPath& path, DWORD access, DWORD share, DWORD disposition) {
  auto m = machine();
  std::optional<sim::Volume> v;
  if (m)
    v = path.kind == WindowsPath::Kind::VolumeDevice ? sim::findVolumeByLetter(*m, path.letter)
                                                     : sim::findVolumeByGuid(*m, path.guid);
  if (!v) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (storageDataRefused(access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // A drive fault may refuse opens of its volumes as it refuses opens of the drive; a fault of
  // the volume layer's requests refuses the volumes' opens alone.
  if (sim::Drive* d = firstDrive(*m, *v)) {
    auto f = d->faults().take(sim::Fault::Kind::FailOpen, access);
    if (!f) f = sim::volumeLevelFaults(*m, d->number()).take(sim::Fault::Kind::FailOpen, access);
    if (f) {
      logVolumeRequest(*m, *v, 0, "volume open", f->win32Error);
      SetLastError(f->win32Error);
      return INVALID_HANDLE_VALUE;
    }
  }
  const std::string shareKey = "volume " + std::to_string(reinterpret_cast<uintptr_t>(m.get())) + " " + v->guid;
  const DWORD granted = grantedDeviceAccess(shareKey, access, share);
  const sim::Volume opened = *v;
  const HANDLE h =
      openDevice(std::make_shared<VolumeObject>(m, std::move(*v), granted), disposition, shareKey, granted, share);
  logVolumeRequest(*m, opened, 0, "volume open", h == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS);
  return h;
}

HANDLE openShadowCopy(const WindowsPath& path, DWORD access, DWORD disposition, HostFileOpener openFile) {
  auto m = machine();
  const auto shadow = m ? sim::findShadowCopyByNumber(m->stateDir(), path.number) : std::nullopt;
  const bool device = path.rest.empty();
  if (!shadow) {
    SetLastError(device ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A snapshot stays as it was taken: nothing in it is written or created.
  if ((access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) ||
      (!device && disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (!device) {
    const auto folder = sim::shadowFiles(m->stateDir(), *shadow);
    if (folder.empty()) {
      SetLastError(ERROR_UNRECOGNIZED_VOLUME);
      return INVALID_HANDLE_VALUE;
    }
    return openFile(folder / path.rest, access, OPEN_EXISTING);
  }
  auto extents = sim::shadowExtents(m->stateDir(), *shadow);
  const int fd = ::open(extents.front().image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);  // deleted while it was being opened
    return INVALID_HANDLE_VALUE;
  }
  return openDevice(std::make_shared<ShadowCopyObject>(fd, std::move(extents), access), disposition, {}, access);
}

void followVolumeFile(HANDLE h, const std::shared_ptr<sim::Machine>& m, const WindowsPath& path,
                      const std::filesystem::path& hostFile) {
  auto file = HandleTable::instance().get(h);
  if (!file || !m) return;
  const std::string windowsPath = std::string(1, path.letter) + ":\\" + path.rest;
  HandleTable::instance().replace(h, std::make_shared<VolumeFileObject>(file, m, windowsPath));
}

}  // namespace platform

using platform::fail;

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  constexpr UINT kLength = sizeof(platform::kWindowsDirectory) - 1;
  if (!buffer || size <= kLength) return kLength + 1;  // the room needed, with the zero
  std::memcpy(buffer, platform::kWindowsDirectory, kLength + 1);
  SetLastError(ERROR_SUCCESS);
  return kLength;
}

HANDLE FindFirstVolumeW(LPWSTR name, DWORD chars) {
  auto m = platform::machine();
  std::vector<std::string> names;
  if (m)
    for (const auto& v : sim::listVolumes(*m)) names.push_back(v.name());
  if (names.empty()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
  }
  auto search = std::make_shared<platform::VolumeSearchObject>(std::move(names));
  if (!search->next(name, chars)) return INVALID_HANDLE_VALUE;
  return platform::HandleTable::instance().insert(search);
}

BOOL FindNextVolumeW(HANDLE h, LPWSTR name, DWORD chars) {
  auto search = std::dynamic_pointer_cast<platform::VolumeSearchObject>(platform::HandleTable::instance().get(h));
  if (!search) return fail(ERROR_INVALID_HANDLE);
  return search->next(name, chars);
}

BOOL FindVolumeClose(HANDLE h) {
  auto search = std::dynamic_pointer_cast<platform::VolumeSearchObject>(platform::HandleTable::instance().get(h));
  if (!search || !platform::HandleTable::instance().close(h)) return fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWCH paths, DWORD chars, PDWORD returned) {
  if (!volumeName) return fail(ERROR_INVALID_PARAMETER);
  const std::string name = platform::narrow(volumeName);
  if (!platform::isVolumeGuidRoot(name)) return fail(ERROR_INVALID_NAME);
  auto m = platform::machine();
  const auto v = m ? sim::findVolumeByGuid(*m, name.substr(10, 38)) : std::nullopt;
  if (!v) return fail(ERROR_FILE_NOT_FOUND);
  return platform::volumeQuery(*m, *v, "volume path names", [&]() -> BOOL {
    std::wstring list;
    for (const auto& p : v->mountPoints) {
      list += platform::widen(p);
      list.push_back(L'\0');
    }
    list.push_back(L'\0');
    if (returned) *returned = static_cast<DWORD>(list.size());
    if (!paths || chars < list.size()) return fail(ERROR_MORE_DATA);
    std::wmemcpy(paths, list.data(), list.size());
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

DWORD QueryDosDeviceW(LPCWSTR deviceName, LPWSTR targetPath, DWORD chars) {
  // Only the names of volumes are known here: "Volume{...}" and drive letters ("C:").
  if (!deviceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::string name = platform::narrow(deviceName);
  auto m = platform::machine();
  std::optional<sim::Volume> v;
  if (m && name.size() == 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    v = sim::findVolumeByLetter(*m, name[0]);
  else if (m && name.size() == 44 && platform::lower(name.substr(0, 7)) == "volume{" && name.back() == '}')
    v = sim::findVolumeByGuid(*m, name.substr(6));
  const std::string device = v ? sim::volumeDeviceName(*m, v->guid) : std::string();
  if (device.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  return platform::volumeQuery(*m, *v, "volume dos device", [&]() -> DWORD {
    // One name, then the zero that ends the list.
    std::wstring list = platform::widen(device);
    list.push_back(L'\0');
    list.push_back(L'\0');
    if (!targetPath || chars < list.size()) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    std::wmemcpy(targetPath, list.data(), list.size());
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(list.size());
  });
}

BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR label, DWORD labelChars, LPDWORD serial, LPDWORD maxComponent,
                           LPDWORD flags, LPWSTR fileSystem, DWORD fileSystemChars) {
  // Without a path, the root of the current directory's drive.
  const std::string root = rootPath ? platform::narrow(rootPath) : std::string("C:\\");
  auto m = platform::machine();
  if (!m) return fail(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  const auto v = platform::rootVolume(*m, root, error);
  if (!v) return fail(error);
  return platform::volumeQuery(*m, *v, "volume information", [&]() -> BOOL {
    sim::FileSystemInfo fs;
    if (!sim::readFileSystem(*m, *v, fs)) return fail(ERROR_UNRECOGNIZED_VOLUME);
    if ((label && !platform::putWide(platform::widen(fs.label), label, labelChars)) ||
        (fileSystem && !platform::putWide(platform::widen(fs.type), fileSystem, fileSystemChars)))
      return fail(ERROR_BAD_LENGTH);
    if (serial) *serial = fs.serial;
    if (maxComponent) *maxComponent = platform::kMaxComponentLength;
    if (flags) *flags = fs.type == "NTFS" ? platform::kNtfsFlags : platform::kFatFlags;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL GetDiskFreeSpaceExA(LPCSTR directory, PULARGE_INTEGER available, PULARGE_INTEGER total,
                         PULARGE_INTEGER totalFree) {
  const std::string path = directory ? directory : "C:\\";
  auto m = platform::machine();
  // A desktop setting fixes what a letter reports free, or makes the query fail, also for a
  // letter that is a plain folder of a small test machine.
  if (m && platform::isLetterPath(path)) {
    const sim::Desktop d = sim::readDesktop(m->stateDir());
    const std::string letter(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0]))));
    if (d.freeSpaceFails.find(letter[0]) != std::string::npos) return fail(ERROR_NOT_READY);
    if (const auto it = d.freeBytes.find(letter); it != d.freeBytes.end()) {
      if (available) available->QuadPart = it->second;
      if (totalFree) totalFree->QuadPart = it->second;
      if (total) total->QuadPart = it->second;
      if (total)
        if (const auto v = sim::volumeForPath(*m, path)) total->QuadPart = std::max<uint64_t>(v->size(), it->second);
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    }
  }
  std::string rest;
  const auto v = m ? sim::volumeForPath(*m, path, &rest) : std::nullopt;
  if (!v) return fail(ERROR_PATH_NOT_FOUND);
  return platform::volumeQuery(*m, *v, "volume free space", [&]() -> BOOL {
    // A folder below a drive letter must exist, as it must on Windows.
    std::error_code ec;
    if (platform::isLetterPath(path) && !rest.empty() &&
        !std::filesystem::is_directory(platform::letterHostPath(*m, path), ec))
      return fail(ERROR_PATH_NOT_FOUND);
    sim::FileSystemInfo fs;
    if (!sim::readFileSystem(*m, *v, fs)) return fail(ERROR_UNRECOGNIZED_VOLUME);
    const uint64_t cluster = fs.bytesPerCluster;
    if (available) available->QuadPart = fs.freeClusters * cluster;
    if (total) total->QuadPart = fs.totalClusters * cluster;
    if (totalFree) totalFree->QuadPart = fs.freeClusters * cluster;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

DWORD GetLogicalDrives() {
  auto m = platform::machine();
  DWORD mask = 0;
  if (m)
    for (const auto& v : sim::listVolumes(*m))
      if (const char c = v.letter(); c >= 'A' && c <= 'Z') mask |= 1u << (c - 'A');
  SetLastError(ERROR_SUCCESS);
  return mask;
}

DWORD GetLogicalDriveStringsA(DWORD chars, LPSTR buffer) {
  auto m = platform::machine();
  std::string letters;
  if (m)
    for (const auto& v : sim::listVolumes(*m))
      if (v.letter() && letters.find(v.letter()) == std::string::npos) letters.push_back(v.letter());
  std::sort(letters.begin(), letters.end());
  std::string list;
  for (char c : letters) {
    list += std::string(1, c) + ":\\";
    list.push_back('\0');
  }
  const auto length = static_cast<DWORD>(list.size());
  if (!buffer || chars < length + 1) return length + 1;  // the room needed, with the last zero
  std::memcpy(buffer, list.data(), list.size());
  buffer[length] = '\0';
  SetLastError(ERROR_SUCCESS);
  return length;
}

BOOL GetVolumeNameForVolumeMountPointA(LPCSTR mountPoint, LPSTR volumeName, DWORD chars) {
  if (!mountPoint) return fail(ERROR_INVALID_PARAMETER);
  const std::string path = mountPoint;
  if (!platform::endsWithBackslash(path) || (!platform::isLetterPath(path) && !platform::isVolumeGuidRoot(path)))
    return fail(ERROR_INVALID_NAME);
  auto m = platform::machine();
  std::string rest;
  const auto v = m ? sim::volumeForPath(*m, path, &rest) : std::nullopt;
  if (!v) return fail(ERROR_FILE_NOT_FOUND);
  if (!rest.empty()) {
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(platform::letterHostPath(*m, path), ec);
    return fail(folder ? ERROR_NOT_A_REPARSE_POINT : ERROR_FILE_NOT_FOUND);
  }
  return platform::volumeQuery(*m, *v, "volume name", [&]() -> BOOL {
    const std::string name = v->name();
    if (!volumeName || chars < name.size() + 1) return fail(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(volumeName, name.c_str(), name.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL GetVolumeInformationA(LPCSTR rootPath, LPSTR label, DWORD labelChars, LPDWORD serial, LPDWORD maxComponent,
                           LPDWORD flags, LPSTR fileSystem, DWORD fileSystemChars) {
  const std::wstring root = rootPath ? platform::widen(rootPath) : std::wstring();
  std::vector<wchar_t> wLabel(std::max<DWORD>(labelChars, 1)), wFs(std::max<DWORD>(fileSystemChars, 1));
  if (!GetVolumeInformationW(rootPath ? root.c_str() : nullptr, label ? wLabel.data() : nullptr, labelChars, serial,
                             maxComponent, flags, fileSystem ? wFs.data() : nullptr, fileSystemChars))
    return FALSE;
  // Each fitted as wide text; its narrow form is no longer for the names these volumes hold.
  auto put = [](const wchar_t* text, LPSTR out, DWORD chars) {
    const std::string narrow = platform::narrow(text);
    if (narrow.size() + 1 > chars) return false;
    std::memcpy(out, narrow.c_str(), narrow.size() + 1);
    return true;
  };
  if ((label && !put(wLabel.data(), label, labelChars)) ||
      (fileSystem && !put(wFs.data(), fileSystem, fileSystemChars)))
    return fail(ERROR_BAD_LENGTH);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL SetVolumeLabelA(LPCSTR rootPath, LPCSTR volumeName) {
  const std::string root = rootPath ? rootPath : "C:\\";
  const std::string label = volumeName ? volumeName : "";
  auto m = platform::machine();
  if (!m) return fail(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  const auto v = platform::rootVolume(*m, root, error);
  // A letter no volume holds is no drive at all.
  if (!v) return fail(error == ERROR_PATH_NOT_FOUND && platform::isLetterPath(root) ? ERROR_INVALID_DRIVE : error);
  return platform::volumeQuery(*m, *v, "volume label", [&]() -> BOOL {
    sim::FileSystemInfo fs;
    if (!sim::readFileSystem(*m, *v, fs)) return fail(ERROR_UNRECOGNIZED_VOLUME);
    // NTFS names its volume in up to 32 characters; the FAT and exFAT label entries hold 11.
    const size_t limit = fs.type == "NTFS" ? 32 : 11;
    if (platform::widen(label).size() > limit) return fail(ERROR_LABEL_TOO_LONG);
    if (!sim::setVolumeLabel(sim::imageExtents(*m, *v), label)) return fail(ERROR_WRITE_FAULT);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}

BOOL GetDiskFreeSpaceA(LPCSTR rootPath, LPDWORD sectorsPerCluster, LPDWORD bytesPerSector, LPDWORD freeClusters,
                       LPDWORD totalClusters) {
  const std::string root = rootPath ? rootPath : "C:\\";
  auto m = platform::machine();
  if (!m) return fail(ERROR_PATH_NOT_FOUND);
  DWORD error = ERROR_SUCCESS;
  const auto v = platform::rootVolume(*m, root, error);
  if (!v) return fail(error);
  return platform::volumeQuery(*m, *v, "volume free space", [&]() -> BOOL {
    sim::FileSystemInfo fs;
    if (!sim::readFileSystem(*m, *v, fs) || fs.bytesPerSector == 0) return fail(ERROR_UNRECOGNIZED_VOLUME);
    // The counts are 32-bit: a larger volume reports at most 0xFFFFFFFF, as Windows does.
    auto clamp = [](uint64_t n) { return static_cast<DWORD>(std::min<uint64_t>(n, 0xFFFFFFFFull)); };
    if (sectorsPerCluster) *sectorsPerCluster = fs.bytesPerCluster / fs.bytesPerSector;
    if (bytesPerSector) *bytesPerSector = fs.bytesPerSector;
    if (freeClusters) *freeClusters = clamp(fs.freeClusters);
    if (totalClusters) *totalClusters = clamp(fs.totalClusters);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  });
}
