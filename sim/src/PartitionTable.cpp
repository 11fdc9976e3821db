#include "sim/PartitionTable.h"

#include <fcntl.h>
#include <libfdisk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "sim/FileStamp.h"

namespace sim {

namespace {

struct ContextDeleter {
  void operator()(fdisk_context* c) const {
    fdisk_deassign_device(c, 0);
    fdisk_unref_context(c);
  }
};
using Context = std::unique_ptr<fdisk_context, ContextDeleter>;

Context openImage(const std::filesystem::path& image, bool readOnly, std::string* error) {
  fdisk_context* c = fdisk_new_context();
  if (!c) {
    if (error) *error = "out of memory";
    return nullptr;
  }
  // A reader only lists: the library's search of the whole image for other signatures (which it
  // does to warn before a table is written) reads far more than the table itself.
  if (readOnly) fdisk_enable_listonly(c, 1);
  if (fdisk_assign_device(c, image.c_str(), readOnly ? 1 : 0) != 0) {
    fdisk_unref_context(c);
    if (error) *error = "cannot open " + image.string();
    return nullptr;
  }
  return Context(c);
}

std::string upper(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

bool parseGuid(const std::string& text, std::array<uint8_t, 16>& out) {
  std::string hex;
  for (char ch : text) {
    if (ch == '{' || ch == '}' || ch == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
    hex += ch;
  }
  if (hex.size() != 32) return false;
  auto byteAt = [&hex](size_t i) { return static_cast<uint8_t>(std::stoul(hex.substr(i * 2, 2), nullptr, 16)); };
  // The first three groups are stored little-endian in memory (and on disk in GPT).
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[i] = byteAt(order[i]);
  return true;
}

std::string formatGuid(const std::array<uint8_t, 16>& b) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
                b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return buf;
}

namespace {

bool readThroughLibrary(const std::filesystem::path& image, PartitionTable& out, std::string* error) {
  out = PartitionTable{};
  Context c = openImage(image, true, error);
  if (!c) return false;
  if (!fdisk_has_label(c.get())) return true;  // a raw disk
  if (fdisk_is_labeltype(c.get(), FDISK_DISKLABEL_GPT)) {
    out.style = PartitionTable::Style::Gpt;
  } else if (fdisk_is_labeltype(c.get(), FDISK_DISKLABEL_DOS)) {
    out.style = PartitionTable::Style::Mbr;
  } else {
    return true;
  }
  char* id = nullptr;
  if (fdisk_get_disklabel_id(c.get(), &id) == 0 && id) {
    out.diskId = upper(id);
    std::free(id);
  }
  out.firstUsableSector = fdisk_get_first_lba(c.get());
  out.lastUsableSector = fdisk_get_last_lba(c.get());
  out.maxPartitions = static_cast<uint32_t>(fdisk_get_npartitions(c.get()));

  fdisk_table* tb = nullptr;
  if (fdisk_get_partitions(c.get(), &tb) != 0 || !tb) return true;
  for (size_t i = 0; i < fdisk_table_get_nents(tb); ++i) {
    fdisk_partition* pa = fdisk_table_get_partition(tb, i);
    if (!pa || !fdisk_partition_has_start(pa) || !fdisk_partition_has_size(pa)) continue;
    PartitionEntry e;
    e.number = static_cast<uint32_t>(fdisk_partition_get_partno(pa) + 1);
    e.startSector = fdisk_partition_get_start(pa);
    e.sectors = fdisk_partition_get_size(pa);
    if (const char* n = fdisk_partition_get_name(pa)) e.name = n;
    if (const char* u = fdisk_partition_get_uuid(pa)) e.uuid = upper(u);
    e.bootable = fdisk_partition_is_bootable(pa) == 1;
    if (out.style == PartitionTable::Style::Gpt) {
      uint64_t attrs = 0;
      if (fdisk_gpt_get_partition_attrs(c.get(), fdisk_partition_get_partno(pa), &attrs) == 0) e.gptAttributes = attrs;
    }
    if (fdisk_parttype* t = fdisk_partition_get_type(pa)) {
      if (out.style == PartitionTable::Style::Gpt) {
        if (const char* s = fdisk_parttype_get_string(t)) e.typeGuid = upper(s);
      } else {
        e.mbrType = static_cast<uint8_t>(fdisk_parttype_get_code(t));
      }
    }
    out.partitions.push_back(e);
  }
  fdisk_unref_table(tb);
  return true;
}

// The library's read of a table costs a context, a device probe and a check of every label kind:
// a hundred microseconds and more, and a volume path is looked up so at every open. What the
// library finds in a table that keeps to the usual places depends on nothing but the image's size
// and its first 34 and last 33 sectors (the MBR or protective MBR, the GPT header and entries at
// LBA 1-33, the backup entries and header at the end). Such a table is kept with a copy of those
// bytes and given again only while the image holds the very same bytes there, read afresh at each
// look-up unless the image's stamp shows it untouched since they were last compared
// (sim/FileStamp.h): a write by any process or tool, through the simulator or straight into the
// image file, is seen at the next read. One truth stays: the bytes of the image.
constexpr uint64_t kSector = 512;
constexpr uint64_t kHeadBytes = 34 * kSector;
constexpr uint64_t kTailBytes = 33 * kSector;
constexpr size_t kKeptTables = 64;

struct ImageEnds {
  uint64_t size = 0;
  std::vector<uint8_t> head, tail;
  bool operator==(const ImageEnds& o) const { return size == o.size && head == o.head && tail == o.tail; }
};

// The ends of the image open at `fd`, `size` bytes long.
bool readEnds(int fd, uint64_t size, ImageEnds& ends) {
  if (size < kHeadBytes + kTailBytes) return false;
  ends.size = size;
  ends.head.resize(kHeadBytes);
  ends.tail.resize(kTailBytes);
  return ::pread(fd, ends.head.data(), kHeadBytes, 0) == static_cast<ssize_t>(kHeadBytes) &&
         ::pread(fd, ends.tail.data(), kTailBytes, static_cast<off_t>(size - kTailBytes)) ==
             static_cast<ssize_t>(kTailBytes);
}

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// Whether the library read nothing but the ends for this table.
bool readFromEndsOnly(const PartitionTable& t, const ImageEnds& e) {
  if (e.size % kSector) return false;
  switch (t.style) {
    case PartitionTable::Style::Raw:
      return true;  // every label kind is looked for in the first sectors
    case PartitionTable::Style::Gpt: {
      // The primary header at LBA 1 with its entries from LBA 2, the backup header in the last
      // sector with its entries just before it, each header naming the other.
      const uint64_t last = e.size / kSector - 1;
      const uint8_t* primary = e.head.data() + kSector;
      const uint8_t* backup = e.tail.data() + kTailBytes - kSector;
      const auto entriesFit = [](const uint8_t* h) { return le(h + 80, 4) * le(h + 84, 4) <= 32 * kSector; };
      return le(primary + 24, 8) == 1 && le(primary + 32, 8) == last && le(primary + 72, 8) == 2 &&
             entriesFit(primary) && le(backup + 24, 8) == last && le(backup + 72, 8) == last - 32 &&
             entriesFit(backup);
    }
    case PartitionTable::Style::Mbr:
      // Extended partitions chain further records anywhere on the disk; BSD-style types nest a label.
      for (int i = 0; i < 4; ++i) {
        const uint8_t type = e.head[446 + 16 * i + 4];
        if (type == 0x05 || type == 0x0F || type == 0x85 || type == 0xA5 || type == 0xA6 || type == 0xA9) return false;
      }
      return true;
  }
  return false;
}

// A kept table holds its image open: while the image's path still names that very file (which
// cannot give its inode to another file while it is open), its ends are read without a path
// walk. A file put in its place under the same path is another inode and is read afresh.
struct KeptTable {
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  ImageEnds ends;
  PartitionTable table;
  FileStamp stamp;  // the image's, when its ends were last found the same
  int64_t stampAt = 0;
};

class KeptTables {
 public:
  // The kept table of the image at `path` when the image still holds the same ends, with the
  // image's first sector when `firstSector` is given.
  bool find(const std::string& path, PartitionTable& out, uint8_t* firstSector = nullptr) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = kept_.find(path);
    if (found == kept_.end()) return false;
    KeptTable& k = found->second;
    const int64_t at = fileClockNow();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == k.device && st.st_ino == k.inode) {
      // An image unchanged since its ends were last compared is not read again.
      const FileStamp now = FileStamp::of(st);
      bool same = settledSince(k.stamp, k.stampAt, now);
      if (!same && sameEnds(k, static_cast<uint64_t>(st.st_size))) {
        same = true;
        k.stamp = now;
        k.stampAt = at;
      }
      if (same) {
        out = k.table;
        if (firstSector) std::memcpy(firstSector, k.ends.head.data(), kSector);
        return true;
      }
    }
    drop(found);
    return false;
  }
  void forget(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = kept_.find(path); found != kept_.end()) drop(found);
  }
  void keep(const std::string& path, KeptTable k) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = kept_.find(path); found != kept_.end()) drop(found);
    if (kept_.size() >= kKeptTables) {
      for (auto& [p, t] : kept_) ::close(t.fd);
      kept_.clear();
    }
    kept_.emplace(path, std::move(k));
  }

 private:
  // Whether the image, now `size` bytes long, still holds the kept ends: read into one buffer
  // kept for the purpose, as a look-up comes at every open of a volume. The caller holds mutex_.
  bool sameEnds(const KeptTable& k, uint64_t size) {
    if (size != k.ends.size || size < kHeadBytes + kTailBytes) return false;
    scratch_.resize(kHeadBytes + kTailBytes);
    uint8_t* head = scratch_.data();
    uint8_t* tail = head + kHeadBytes;
    return ::pread(k.fd, head, kHeadBytes, 0) == static_cast<ssize_t>(kHeadBytes) &&
           ::pread(k.fd, tail, kTailBytes, static_cast<off_t>(size - kTailBytes)) == static_cast<ssize_t>(kTailBytes) &&
           std::memcmp(head, k.ends.head.data(), kHeadBytes) == 0 &&
           std::memcmp(tail, k.ends.tail.data(), kTailBytes) == 0;
  }
  void drop(std::map<std::string, KeptTable>::iterator it) {
    ::close(it->second.fd);
    kept_.erase(it);
  }
  std::mutex mutex_;
  std::map<std::string, KeptTable> kept_;
  std::vector<uint8_t> scratch_;
};

KeptTables& keptTables() {
  // Never destroyed: a thread still running at exit may read a table.
  static KeptTables& tables = *new KeptTables;
  return tables;
}

}  // namespace

bool keptPartitionTable(const std::filesystem::path& image, PartitionTable& out, uint8_t* firstSector) {
  return keptTables().find(image.native(), out, firstSector);
}

void forgetPartitionTable(const std::filesystem::path& image) {
  keptTables().forget(image.native());
}

bool readPartitionTable(const std::filesystem::path& image, PartitionTable& out, std::string* error) {
  const std::string path = image.string();
  if (keptTables().find(path, out)) return true;
  KeptTable k;
  k.fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  bool keepable = k.fd >= 0 && ::fstat(k.fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  readEnds(k.fd, static_cast<uint64_t>(st.st_size), k.ends);
  if (!readThroughLibrary(image, out, error)) {
    if (k.fd >= 0) ::close(k.fd);
    return false;
  }
  // Kept only when the table lies in the ends, and nothing changed them or put another file at
  // the path while the library read.
  ImageEnds after;
  struct stat now {};
  const int64_t at = fileClockNow();
  keepable = keepable && readFromEndsOnly(out, k.ends) && ::stat(image.c_str(), &now) == 0 &&
             now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
             readEnds(k.fd, static_cast<uint64_t>(now.st_size), after) && after == k.ends;
  if (!keepable) {
    if (k.fd >= 0) ::close(k.fd);
    return true;
  }
  k.device = st.st_dev;
  k.inode = st.st_ino;
  k.table = out;
  k.stamp = FileStamp::of(now);
  k.stampAt = at;
  keptTables().keep(path, std::move(k));
  return true;
}

bool writePartitionTable(const std::filesystem::path& image, bool gpt, const std::vector<PartitionSpec>& parts,
                         std::string* error) {
  Context c = openImage(image, false, error);
  if (!c) return false;
  if (fdisk_create_disklabel(c.get(), gpt ? "gpt" : "dos") != 0) {
    if (error) *error = "cannot create the partition table";
    return false;
  }
  fdisk_label* lb = fdisk_get_label(c.get(), nullptr);
  size_t partno = 0;
  for (const PartitionSpec& p : parts) {
    fdisk_partition* pa = fdisk_new_partition();
    // An explicit number keeps libfdisk from asking (primary or extended) on MBR disks.
    fdisk_partition_set_partno(pa, partno++);
    if (p.startSector)
      fdisk_partition_set_start(pa, p.startSector);
    else
      fdisk_partition_start_follow_default(pa, 1);
    if (p.sectors)
      fdisk_partition_set_size(pa, p.sectors);
    else
      fdisk_partition_end_follow_default(pa, 1);
    fdisk_parttype* t = fdisk_label_parse_parttype(lb, p.type.c_str());
    if (t) fdisk_partition_set_type(pa, t);
    if (gpt && !p.name.empty()) fdisk_partition_set_name(pa, p.name.c_str());
    const int rc = fdisk_add_partition(c.get(), pa, nullptr);
    if (t) fdisk_unref_parttype(t);
    fdisk_unref_partition(pa);
    if (rc != 0) {
      if (error) *error = "cannot add partition " + p.name;
      return false;
    }
  }
  if (fdisk_write_disklabel(c.get()) != 0) {
    if (error) *error = "cannot write the partition table";
    return false;
  }
  return true;
}

namespace {

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

bool write(fdisk_context* c, std::string* error) {
  return fdisk_write_disklabel(c) == 0 || fail(error, "cannot write the partition table");
}

// An existing table of the image, for a change.
Context openTable(const std::filesystem::path& image, std::string* error) {
  Context c = openImage(image, false, error);
  if (c && !fdisk_has_label(c.get())) {
    fail(error, "the disk has no partition table");
    return nullptr;
  }
  return c;
}

}  // namespace

bool createEmptyTable(const std::filesystem::path& image, bool gpt, std::string* error) {
  Context c = openImage(image, false, error);
  if (!c) return false;
  // Windows' tables start their usable space right after the entries (sector 34 of a GPT), where
  // libfdisk would start it at its alignment.
  fdisk_set_first_lba(c.get(), gpt ? 34 : 1);
  if (fdisk_create_disklabel(c.get(), gpt ? "gpt" : "dos") != 0)
    return fail(error, "cannot create the partition table");
  return write(c.get(), error);
}

bool addPartition(const std::filesystem::path& image, uint64_t startSector, uint64_t sectors, const std::string& type,
                  uint32_t& number, std::string* error) {
  Context c = openTable(image, error);
  if (!c) return false;
  // Windows places partitions where it is told, inside the usable area; libfdisk's own alignment
  // would move a start below its first aligned sector.
  fdisk_set_first_lba(c.get(), fdisk_is_labeltype(c.get(), FDISK_DISKLABEL_GPT) ? 34 : 1);
  fdisk_disable_dialogs(c.get(), 1);
  fdisk_label* lb = fdisk_get_label(c.get(), nullptr);
  fdisk_partition* pa = fdisk_new_partition();
  if (fdisk_is_labeltype(c.get(), FDISK_DISKLABEL_GPT)) {
    fdisk_partition_partno_follow_default(pa, 1);  // the lowest free slot
  } else {
    // The four primary slots of an MBR; libfdisk would otherwise ask which kind to make.
    size_t slot = 0;
    while (slot < 4 && fdisk_is_partition_used(c.get(), slot)) ++slot;
    if (slot == 4) {
      fdisk_unref_partition(pa);
      return fail(error, "no free primary slot");
    }
    fdisk_partition_set_partno(pa, slot);
  }
  fdisk_partition_set_start(pa, startSector);
  fdisk_partition_set_size(pa, sectors);
  fdisk_parttype* t = fdisk_label_parse_parttype(lb, type.c_str());
  if (t) fdisk_partition_set_type(pa, t);
  size_t partno = 0;
  const int rc = fdisk_add_partition(c.get(), pa, &partno);
  if (t) fdisk_unref_parttype(t);
  fdisk_unref_partition(pa);
  if (rc != 0) return fail(error, "the partition does not fit");
  number = static_cast<uint32_t>(partno + 1);
  return write(c.get(), error);
}

bool removePartition(const std::filesystem::path& image, uint32_t number, std::string* error) {
  Context c = openTable(image, error);
  if (!c) return false;
  if (number == 0 || fdisk_delete_partition(c.get(), number - 1) != 0) return fail(error, "no such partition");
  return write(c.get(), error);
}

bool setPartitionType(const std::filesystem::path& image, uint32_t number, const std::string& type,
                      std::string* error) {
  Context c = openTable(image, error);
  if (!c) return false;
  fdisk_parttype* t = fdisk_label_parse_parttype(fdisk_get_label(c.get(), nullptr), type.c_str());
  if (!t) return fail(error, "unknown partition type " + type);
  const int rc = number ? fdisk_set_partition_type(c.get(), number - 1, t) : -1;
  fdisk_unref_parttype(t);
  if (rc != 0) return fail(error, "no such partition");
  return write(c.get(), error);
}

bool setPartitionAttributes(const std::filesystem::path& image, uint32_t number, uint64_t attributes,
                            std::string* error) {
  Context c = openTable(image, error);
  if (!c) return false;
  if (!fdisk_is_labeltype(c.get(), FDISK_DISKLABEL_GPT)) return fail(error, "not a GPT disk");
  if (number == 0 || fdisk_gpt_set_partition_attrs(c.get(), number - 1, attributes) != 0)
    return fail(error, "no such partition");
  return write(c.get(), error);
}

}  // namespace sim
