// NTFS volumes through libntfs-3g, mounted on a device of our own over the volume's extents
// (the library's device operations), so that no loop device or FUSE mount is needed.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>

#include "volume/FileSystems.h"

// The library's headers are C and define min and max as macros; they come last.
extern "C" {
#include <ntfs-3g/types.h>
#include <ntfs-3g/attrib.h>
#include <ntfs-3g/device.h>
#include <ntfs-3g/dir.h>
#include <ntfs-3g/inode.h>
#include <ntfs-3g/logging.h>
#include <ntfs-3g/unistr.h>
#include <ntfs-3g/volume.h>
}
#undef min
#undef max

namespace sim::volume {

namespace {

// The library keeps process-wide state (its log handler, caches); one volume at a time.
std::mutex& ntfsMutex() {
  // Made on first use; C++ runs the initialisation once even when two threads arrive together. A
  // Mount holds this mutex for its whole life, so work on two different volumes also runs one
  // after the other.
  static std::mutex m;
  return m;
}

// What the callbacks below find behind d_private. The device is borrowed, and position is the
// cursor that devSeek sets and devRead and devWrite move; devPread and devPwrite take their own
// offset and leave it alone.
struct DeviceState {
  ExtentDevice* dev;
  s64 position;
};

DeviceState* stateOf(ntfs_device* d) {
  return static_cast<DeviceState*>(d->d_private);
}

// Only the flags change here, since the ExtentDevice is open already. The read-only flag set here
// is what devPwrite and devSync test later.
int devOpen(ntfs_device* d, int flags) {
  NDevSetOpen(d);
  if ((flags & O_ACCMODE) == O_RDONLY) NDevSetReadOnly(d);
  return 0;
}
int devClose(ntfs_device* d) {
  NDevClearOpen(d);
  return 0;
}
s64 devSeek(ntfs_device* d, s64 offset, int whence) {
  DeviceState* s = stateOf(d);
  // Whatever is neither SEEK_SET nor SEEK_CUR counts from the end: with 1000 bytes, SEEK_END and
  // -100 give 900. A position past the end is accepted, and a read there returns 0.
  const s64 base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->position : static_cast<s64>(s->dev->size());
  if (base + offset < 0) {
    errno = EINVAL;
    return -1;
  }
  s->position = base + offset;
  return s->position;
}
s64 devPread(ntfs_device* d, void* buf, s64 count, s64 offset) {
  DeviceState* s = stateOf(d);
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  const uint64_t size = s->dev->size();
  if (static_cast<uint64_t>(offset) >= size) return 0;
  // Reads are clipped at the end like those of a file: with 1000 bytes, 512 wanted at 900 give
  // 100. The test above keeps the subtraction from wrapping.
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(count), size - static_cast<uint64_t>(offset));
  if (!s->dev->read(static_cast<uint64_t>(offset), buf, n)) {
    errno = EIO;
    return -1;
  }
  return static_cast<s64>(n);
}
s64 devPwrite(ntfs_device* d, const void* buf, s64 count, s64 offset) {
  DeviceState* s = stateOf(d);
  if (NDevReadOnly(d)) {
    errno = EROFS;
    return -1;
  }
  // Unlike a read, a write that would cross the end is refused whole, because the extents cannot
  // grow. The signs are tested first, so the casts to unsigned see no negative value.
  if (count < 0 || offset < 0 || static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) > s->dev->size()) {
    errno = ENOSPC;
    return -1;
  }
  if (!s->dev->write(static_cast<uint64_t>(offset), buf, static_cast<uint64_t>(count))) {
    errno = EIO;
    return -1;
  }
  NDevSetDirty(d);
  return count;
}
s64 devRead(ntfs_device* d, void* buf, s64 count) {
  // The cursor moves by what was really read, so an error (-1) or the end (0) leaves it in place.
  const s64 n = devPread(d, buf, count, stateOf(d)->position);
  if (n > 0) stateOf(d)->position += n;
  return n;
}
s64 devWrite(ntfs_device* d, const void* buf, s64 count) {
  const s64 n = devPwrite(d, buf, count, stateOf(d)->position);
  if (n > 0) stateOf(d)->position += n;
  return n;
}
int devSync(ntfs_device* d) {
  // A read-only device has nothing to flush. When the flush fails, the dirty flag stays set.
  if (!NDevReadOnly(d) && !stateOf(d)->dev->sync()) {
    errno = EIO;
    return -1;
  }
  NDevClearDirty(d);
  return 0;
}
// The volume poses as a regular file; apart from mode and size the fields stay zero.
int devStat(ntfs_device* d, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_mode = S_IFREG | 0644;
  st->st_size = static_cast<off_t>(stateOf(d)->dev->size());
  return 0;
}
// ENOTTY is the usual answer of something that is no block device, so questions about geometry get
// no value from here.
int devIoctl(ntfs_device*, unsigned long, void*) {
  errno = ENOTTY;
  return -1;
}

// Filled by position, so the order must be that of the library's struct. devClose and devSync have
// the same signature: swapping them would still compile.
ntfs_device_operations kDeviceOps = {devOpen,  devClose,  devSeek, devRead, devWrite,
                                     devPread, devPwrite, devSync, devStat, devIoctl};

// A mounted volume for the life of the object.
class Mount {
 public:
  // Callers must test volume() for null, as a failed mount raises no exception. The mutex is not
  // recursive, so a thread that holds a Mount must not make a second one. The library keeps the
  // address of state_, which is why the object can be neither copied nor moved.
  Mount(ExtentDevice& dev, bool writable) : lock_(ntfsMutex()), state_{&dev, 0} {
    ntfs_log_set_handler(ntfs_log_handler_null);
    static char name[] = "qsten2-volume";
    ntfs_device* d = ntfs_device_alloc(name, 0, &kDeviceOps, &state_);
    if (!d) return;
    vol_ = ntfs_device_mount(d, writable ? NTFS_MNT_NONE : NTFS_MNT_RDONLY);
    if (!vol_) ntfs_device_free(d);  // a mounted volume takes the device with it at unmount
  }
  ~Mount() { unmount(); }
  // Writes back what is cached; false when that failed.
  bool unmount() {
    // The pointer is cleared first, so the destructor does nothing after an explicit call, and a
    // second call returns false. Writers call this themselves because the destructor cannot report
    // a failed write-back.
    ntfs_volume* v = vol_;
    vol_ = nullptr;
    return v && ntfs_umount(v, FALSE) == 0;
  }
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;
  ntfs_volume* volume() const { return vol_; }

 private:
  // Declared first and so destroyed last: the unmount in the destructor still runs under the lock.
  std::lock_guard<std::mutex> lock_;
  DeviceState state_;
  ntfs_volume* vol_ = nullptr;
};

// Closes an inode when its owner goes. An inode belongs to the mounted volume, so an Inode has to
// be gone before its Mount unmounts; the callers declare it after the Mount or in an inner scope.
struct InodeCloser {
  void operator()(ntfs_inode* ni) const {
    if (ni) ntfs_inode_close(ni);
  }
};
using Inode = std::unique_ptr<ntfs_inode, InodeCloser>;

// The entry `name` of a folder, created with `mode` when missing.
Inode openOrCreate(ntfs_inode* dir, const std::string& name, mode_t mode, std::string* error) {
  // Converted here rather than by the library's lookup by multibyte name, which keeps the
  // converted name of a name it does not find.
  ntfschar* converted = nullptr;
  const int len = ntfs_mbstoucs(name.c_str(), &converted);
  std::unique_ptr<ntfschar, decltype(&std::free)> uname(converted, &std::free);
  // A failed conversion gives a negative length and an empty name gives 0. The upper limit also
  // makes the cast to u8 at ntfs_create lossless.
  if (len <= 0 || len > 255) {  // NTFS names hold at most 255 UTF-16 units
    if (error) *error = "bad name " + name;
    return nullptr;
  }
  const u64 ref = ntfs_inode_lookup_by_name(dir, uname.get(), len);
  // All bits set means not found. Otherwise the reference also carries a sequence number, which
  // MREF strips to leave the record number.
  if (ref != static_cast<u64>(-1)) {
    Inode ni(ntfs_inode_open(dir->vol, MREF(ref)));
    if (!ni) {
      if (error) *error = "cannot open " + name + ": " + std::strerror(errno);
      return nullptr;
    }
    const bool isDir = ni->mrec->flags & MFT_RECORD_IS_DIRECTORY;
    // An entry of the other kind is an error and is not replaced: copying to a/b where a is a file
    // stops with "a is a file".
    if (isDir != S_ISDIR(mode)) {
      if (error) *error = name + (isDir ? " is a folder" : " is a file");
      return nullptr;
    }
    return ni;
  }
  Inode ni(ntfs_create(dir, const_cpu_to_le32(0), uname.get(), static_cast<u8>(len), mode));
  if (!ni && error) *error = "cannot create " + name + ": " + std::strerror(errno);
  return ni;
}

bool writeData(ntfs_inode* ni, const std::filesystem::path& host, std::string* error) {
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!na) {
    if (error) *error = std::string("no data stream: ") + std::strerror(errno);
    return false;
  }
  // Emptied first, so that a shorter file leaves no tail of the old content behind.
  bool good = ntfs_attr_truncate(na, 0) == 0;
  std::ifstream in(host, std::ios::binary);
  std::vector<char> buf(1 << 20);
  s64 pos = 0;
  // The last, short read ends the loop but still counts through gcount: 2.5 MiB arrive as 1, 1 and
  // 0.5 MiB. A file of exactly 1 MiB takes a second round with n = 0, which writes nothing.
  while (good && in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const s64 n = in.gcount();
    if (n > 0 && ntfs_attr_pwrite(na, pos, n, buf.data()) != n) good = false;
    pos += n;
  }
  if (in.bad()) good = false;
  ntfs_attr_close(na);
  if (!good && error) *error = "cannot write " + host.string() + ": " + std::strerror(errno);
  return good;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::string part;
  // The added slash flushes the last part. Empty parts vanish, so /a//b\c gives a, b, c, and the
  // root gives an empty list.
  for (char c : path + "/") {
    if (c == '/' || c == '\\') {
      if (!part.empty()) out.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool readNtfs(ExtentDevice& dev, FileSystemInfo& out) {
  uint8_t bs[512];
  // The OEM name in the boot sector is tested before mounting, so volumes of other kinds are
  // turned away without going through the library.
  if (!dev.read(0, bs, sizeof bs) || std::memcmp(bs + 3, "NTFS    ", 8) != 0) return false;
  Mount m(dev, false);
  ntfs_volume* vol = m.volume();
  // This call also fills in vol->free_clusters, which is read below.
  if (!vol || ntfs_volume_get_free_space(vol) != 0) return false;
  out.type = "NTFS";
  out.label = vol->vol_name ? vol->vol_name : "";
  uint32_t serial = 0;
  std::memcpy(&serial, bs + 0x48, sizeof serial);  // the low half of the 64-bit serial, as Windows shows it
  out.serial = serial;
  out.bytesPerSector = vol->sector_size;
  out.bytesPerCluster = vol->cluster_size;
  out.totalClusters = static_cast<uint64_t>(vol->nr_clusters);
  out.freeClusters = static_cast<uint64_t>(vol->free_clusters);
  return true;
}

bool ntfsCopy(ExtentDevice& dev, const std::vector<CopyItem>& items, std::string* error) {
  Mount m(dev, true);
  ntfs_volume* vol = m.volume();
  if (!vol) {
    if (error) *error = std::string("cannot mount the NTFS volume: ") + std::strerror(errno);
    return false;
  }
  ntfs_set_ignore_case(vol);  // names are found regardless of case, as Windows finds them
  for (const auto& item : items) {
    const auto parts = components(item.path);
    const bool isFolder = std::filesystem::is_directory(item.host);
    // Each item walks down from the root again, so the order of the items does not matter and
    // missing parents are made on the way.
    Inode dir(ntfs_inode_open(vol, FILE_root));
    for (size_t i = 0; dir && i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      // Only the last part of a file item becomes a file; a/b/c.txt asks for folders a and b, then
      // for the file c.txt. The early returns leave the unmount to the destructor, and items
      // copied before stay on the volume.
      Inode next = openOrCreate(dir.get(), parts[i], (last && !isFolder) ? S_IFREG : S_IFDIR, error);
      if (!next) return false;
      if (last && !isFolder && !writeData(next.get(), item.host, error)) return false;
      // The child is open by now; the assignment closes its parent.
      dir = std::move(next);
    }
    if (!dir) {
      if (error) *error = "cannot open the root folder";
      return false;
    }
  }
  // All inodes are closed here, as they lived inside the loop. Success is reported only once the
  // cached changes are written back.
  if (!m.unmount()) {
    if (error) *error = std::string("cannot write the NTFS volume back: ") + std::strerror(errno);
    return false;
  }
  return true;
}

namespace {

struct DirEntry {
  std::string name;
  u64 mref;
  bool folder;
};

// Called by ntfs_readdir once per name, with the vector from readEntries as out. Returning 0 keeps
// the listing going even for skipped names; another value would end it.
int collectEntry(void* out, const ntfschar* name, const int len, const int type, const s64, const MFT_REF mref,
                 const unsigned dtType) {
  // Short (8.3) names repeat an entry that is listed by its long name; the metadata files
  // ($MFT, $Bitmap, ...) are no files a program sees.
  if (type == FILE_NAME_DOS || MREF(mref) < FILE_first_user) return 0;
  char* mb = nullptr;
  // With a null mb the library allocates the converted name, and the caller has to free it.
  if (ntfs_ucstombs(name, len, &mb, 0) < 0 || !mb) return 0;
  std::string n(mb);
  std::free(mb);
  // The record number test above does not catch these two in deeper folders, where they point at
  // user records. Followed, they would send the recursion round in circles.
  if (n == "." || n == "..") return 0;
  static_cast<std::vector<DirEntry>*>(out)->push_back({n, MREF(mref), dtType == NTFS_DT_DIR});
  return 0;
}

bool readEntries(ntfs_inode* dir, std::vector<DirEntry>& out) {
  s64 pos = 0;
  // The whole folder is listed before anything is done with its entries, so removeEntry never
  // deletes while the index is being walked.
  return ntfs_readdir(dir, &pos, &out, collectEntry) == 0;
}

bool extractFile(ntfs_inode* ni, const std::filesystem::path& host, std::string* error) {
  std::ofstream outFile(host, std::ios::binary | std::ios::trunc);
  if (!outFile) {
    if (error) *error = "cannot create " + host.string();
    return false;
  }
  ntfs_attr* na = ntfs_attr_open(ni, AT_DATA, AT_UNNAMED, 0);
  if (!na) return true;  // a file without data stream reads as empty
  std::vector<char> buf(1 << 20);
  bool good = true;
  // A read may return less than wanted; the loop goes on from there. Nothing read before data_size
  // is reached counts as a failure.
  for (s64 pos = 0; good && pos < na->data_size;) {
    const s64 want = std::min<s64>(static_cast<s64>(buf.size()), na->data_size - pos);
    const s64 n = ntfs_attr_pread(na, pos, want, buf.data());
    if (n <= 0) {
      good = false;
      break;
    }
    outFile.write(buf.data(), n);
    pos += n;
  }
  ntfs_attr_close(na);
  if (!good || !outFile) {
    if (error) *error = "cannot read " + host.filename().string() + " from the volume";
    return false;
  }
  return true;
}

bool extractFolder(ntfs_volume* vol, ntfs_inode* dir, const std::filesystem::path& host, int depth,
                   std::string* error) {
  std::vector<DirEntry> entries;
  // The depth starts at 0 in ntfsExtract. The limit bounds the recursion, should damaged folders
  // point back at each other.
  if (depth > 64 || !readEntries(dir, entries)) {
    if (error) *error = "cannot read a folder of the volume";
    return false;
  }
  for (const auto& e : entries) {
    Inode ni(ntfs_inode_open(vol, e.mref));
    if (!ni) continue;  // a dangling entry: nothing to show
    const auto target = host / e.name;
    std::error_code ec;
    if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
      std::filesystem::create_directories(target, ec);
      if (ec || !extractFolder(vol, ni.get(), target, depth + 1, error)) return false;
    } else if (!extractFile(ni.get(), target, error)) {
      return false;
    }
  }
  return true;
}

// The inode of a '/'-separated path, or null.
Inode openPath(ntfs_volume* vol, const std::vector<std::string>& parts, size_t count) {
  // With a count of 0 the result is the root itself; removeEntry passes one less than all parts to
  // get the parent folder.
  Inode dir(ntfs_inode_open(vol, FILE_root));
  for (size_t i = 0; dir && i < count; ++i) {
    ntfschar* converted = nullptr;
    const int len = ntfs_mbstoucs(parts[i].c_str(), &converted);
    std::unique_ptr<ntfschar, decltype(&std::free)> uname(converted, &std::free);
    if (len <= 0) return nullptr;
    const u64 ref = ntfs_inode_lookup_by_name(dir.get(), uname.get(), len);
    if (ref == static_cast<u64>(-1)) return nullptr;
    dir.reset(ntfs_inode_open(vol, MREF(ref)));
  }
  return dir;
}

bool removeEntry(ntfs_volume* vol, const std::vector<std::string>& parts, int depth, std::string* error) {
  // An empty list would mean the root folder, which is not deleted.
  if (parts.empty() || depth > 64) return false;
  Inode ni = openPath(vol, parts, parts.size());
  if (!ni) return true;  // gone already
  if (ni->mrec->flags & MFT_RECORD_IS_DIRECTORY) {
    std::vector<DirEntry> entries;
    if (!readEntries(ni.get(), entries)) {
      if (error) *error = "cannot read the folder " + parts.back();
      return false;
    }
    // Closed before the children go: each child's removal opens this folder anew and changes its
    // index, so an inode kept open here would hold an outdated state. It is opened again once the
    // folder is empty.
    ni.reset();
    for (const auto& e : entries) {
      auto child = parts;
      child.push_back(e.name);
      if (!removeEntry(vol, child, depth + 1, error)) return false;
    }
    ni = openPath(vol, parts, parts.size());
    if (!ni) return true;
  }
  Inode dir = openPath(vol, parts, parts.size() - 1);
  ntfschar* converted = nullptr;
  const int len = ntfs_mbstoucs(parts.back().c_str(), &converted);
  std::unique_ptr<ntfschar, decltype(&std::free)> uname(converted, &std::free);
  if (!dir || len <= 0) {
    if (error) *error = "cannot find the folder of " + parts.back();
    return false;
  }
  std::string path;
  for (const auto& p : parts) path += "/" + p;
  // The library closes both inodes, whatever the outcome.
  const int rc = ntfs_delete(vol, path.c_str(), ni.release(), dir.release(), uname.get(), static_cast<u8>(len));
  if (rc != 0 && error) *error = "cannot delete " + path + ": " + std::strerror(errno);
  return rc == 0;
}

}  // namespace

bool ntfsExtract(ExtentDevice& dev, const std::filesystem::path& hostDir, std::string* error) {
  Mount m(dev, false);
  ntfs_volume* vol = m.volume();
  if (!vol) {
    if (error) *error = std::string("cannot mount the NTFS volume: ") + std::strerror(errno);
    return false;
  }
  // Declared after the Mount and so closed before it unmounts.
  Inode root(ntfs_inode_open(vol, FILE_root));
  std::error_code ec;
  std::filesystem::create_directories(hostDir, ec);
  return root && !ec && extractFolder(vol, root.get(), hostDir, 0, error);
}

bool ntfsRemove(ExtentDevice& dev, const std::vector<std::string>& paths, std::string* error) {
  Mount m(dev, true);
  ntfs_volume* vol = m.volume();
  if (!vol) {
    if (error) *error = std::string("cannot mount the NTFS volume: ") + std::strerror(errno);
    return false;
  }
  ntfs_set_ignore_case(vol);
  for (const auto& p : paths)
    if (!removeEntry(vol, components(p), 0, error)) return false;
  // A failed removal above returns before this point; paths removed earlier stay removed, as the
  // destructor still unmounts.
  if (!m.unmount()) {
    if (error) *error = std::string("cannot write the NTFS volume back: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool ntfsBitmap(ExtentDevice& dev, std::vector<uint8_t>& bits, uint64_t& clusters) {
  Mount m(dev, false);
  ntfs_volume* vol = m.volume();
  if (!vol || !vol->lcnbmp_na) return false;
  clusters = static_cast<uint64_t>(vol->nr_clusters);
  // Rounded up to whole bytes: 1001 clusters need 126.
  bits.assign((clusters + 7) / 8, 0);
  // $Bitmap's data is the allocation bitmap itself, one bit per cluster, the lowest first.
  const s64 n = ntfs_attr_pread(vol->lcnbmp_na, 0, static_cast<s64>(bits.size()), bits.data());
  if (n != static_cast<s64>(bits.size())) return false;
  // Clears the bits past the last cluster, so that they do not count as used. With 1001 clusters
  // the remainder is 1, and the mask 0x01 keeps one bit of the last byte.
  if (clusters % 8) bits.back() &= static_cast<uint8_t>((1u << (clusters % 8)) - 1);
  return true;
}

}  // namespace sim::volume
