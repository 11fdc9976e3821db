// The FAT writer. Every structure is built in memory first; the FATs and the root directory go
// out before the boot sectors, and the partition table last, so that a format cut short leaves
// no boot sector pointing at half-written tables.
#include "format/FatFormat.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "api/LibraryState.h"
#include "format/BootTemplates.h"
#include "format/FormatRandom.h"

namespace sdk {

namespace {

// Lays a FAT12, FAT16 or FAT32 volume, with or without an MBR in front of it, onto a sector range
// reached through a `CFormatTarget`. The public entry points all end in `formatVolume`, which
// fixes the geometry and volume offset, lets one size routine per kind fill a `Layout`, and
// refuses areas that are too small before it writes anything. It then builds the track and boot
// buffers from that `Layout`. `WriteFatBootRegion` reads its sizes back out of the finished boot
// sector, so that buffer must be filled before the call. The first command that fails ends the
// format, and its result goes back to the caller.
constexpr uint32_t kSector = 512;           // bytes
constexpr uint32_t kRunSectors = 64;        // sectors per FAT and root write command
constexpr uint32_t kClearMax = 65535;       // the clear command's 16-bit count
constexpr uint32_t kFatTableOffset = 8064;  // volume offset of FAT16 and FAT32 behind a table
constexpr uint32_t kFat12TableOffset = 32;
constexpr uint32_t kFat12Clusters = 4085;   // most clusters a FAT12 volume has
constexpr uint32_t kFat16Clusters = 65525;  // most clusters of FAT16; fewest of FAT32
constexpr uint32_t kRootEntries = 512;      // FAT12 and FAT16
constexpr uint32_t kFat32BootRegion = 8;    // sectors; the backup follows at volume sector 8
constexpr uint32_t kDisketteSectors = 2880;
constexpr uint32_t kBootWaitMs = 2000;
// Must exceed 396, the highest page offset read here (in `GetDeviceClusterSize`).
constexpr size_t kPageBytes = 528;

enum class Kind { Fat12, Fat16, Fat32 };

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Stored byte by byte, lowest first, so `p` needs no alignment and the host's byte order does not
// matter.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get16(const uint8_t* p) {
  return p[0] | (uint32_t(p[1]) << 8);
}
uint32_t get32(const uint8_t* p) {
  // The casts come before the shifts: a plain int would be shifted into its sign bit by a top byte
  // of 0x80 or more.
  return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Rounds up in 64 bits, then narrows to 32; `b` must not be 0. For example 65526 over 65525 gives
// 2.
uint32_t ceilDiv(uint64_t a, uint64_t b) {
  return static_cast<uint32_t>((a + b - 1) / b);
}

// The smallest power of two not below `n`, at most 128.
uint32_t powerOfTwoCluster(uint32_t n) {
  // 0 and 1 give 1, 3 gives 4, and 200 stops at 128, the largest power of two the boot sector's
  // one-byte cluster field can hold.
  uint32_t c = 1;
  while (c < n && c < 128) c <<= 1;
  return c;
}

// `lun` reaches the device on the vendor path only, cut to 8 bits; `Write10` is not given it.
int writeRun(CFormatTarget& t, uint8_t vendor, uint32_t lun, uint32_t lba, uint32_t count, const uint8_t* data) {
  return vendor ? t.VendorWriteSectors(lba, count, data, static_cast<uint8_t>(lun), 1) : t.Write10(lba, count, data, 1);
}

// One CHS triple of a partition entry.
void putChs(uint8_t* p, uint32_t head, uint32_t sector, uint32_t cylinder) {
  p[0] = static_cast<uint8_t>(head);
  // The sector takes the low six bits and cylinder bits 8-9 the top two, so cylinders above 1023
  // lose their higher bits.
  p[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 8) & 0x03) << 6);
  p[2] = static_cast<uint8_t>(cylinder);
}

// The volume-label entry of the root directory: the label's first 11 characters as given,
// unless it is empty or a placeholder.
void putLabelEntry(uint8_t* root, const char* label) {
  // Returning here leaves the entry all zero. A first byte of 0 marks the end of a FAT directory,
  // so the root then reads as empty.
  if (!label || !label[0] || std::strncmp(label, "UNKNOW_X", 8) == 0) return;
  size_t n = 0;
  while (n < 11 && label[n]) ++n;
  // Short labels are padded with spaces to the 11 bytes of a directory name; the characters are
  // not converted to upper case.
  std::memset(root, ' ', 11);
  std::memcpy(root, label, n);
  root[11] = 0x28;  // volume label, archive
}

// What the size rules decide.
struct Layout {
  FatGeometry geometry;  // after the options
  uint32_t offset = 0;   // volume offset from startLba
  // Sectors from the volume's start to the end of the area; the boot sector and the partition
  // entry both carry this count.
  uint32_t partition = 0;
  uint32_t clusterSectors = 1;
  // Sectors from the volume's start to the first FAT, boot sector included.
  uint32_t reserved = 0;
  // Size of one FAT; the volume has two.
  uint32_t fatSectors = 0;
  // On FAT12 and FAT16 a separate region behind the FATs; on FAT32 the root is cluster 2, so this
  // equals `clusterSectors`.
  uint32_t rootSectors = 0;
};

void fat12Sizes(Layout& l) {
  l.clusterSectors = powerOfTwoCluster(ceilDiv(l.partition, kFat12Clusters));
  uint32_t shift = 0;
  while ((1u << shift) < l.clusterSectors) ++shift;
  const uint32_t clusters = l.partition >> shift;
  // A FAT12 entry is 1.5 bytes, so a 512-byte sector holds 1024/3 entries. The 2 added are the
  // reserved entries 0 and 1, and 1023 rounds up. For 2880 clusters: (8646 + 1023) / 1024 = 9
  // sectors.
  l.fatSectors = ((clusters + 2) * 3 + 1023) / 1024;
  // Gives 2 to 9 sectors and puts the root directory on a multiple of 8 from the area's start, as
  // the offset is 0 or 32. With 9-sector FATs: 9 - 51 % 8 = 6, and 6 + 18 = 24.
  l.reserved = 9 - ((32 + 2 * l.fatSectors + 1) % 8);
  l.rootSectors = kRootEntries * 32 / kSector;
}

void fat16Sizes(Layout& l) {
  l.clusterSectors = powerOfTwoCluster(ceilDiv(l.partition, kFat16Clusters));
  // Signed, so that a partition of under 33 sectors gives a negative value, which the steps below
  // treat as 0, instead of wrapping to a huge count.
  const int64_t d = int64_t(l.partition) - 32 - 1;
  const int64_t spc = l.clusterSectors;
  // A sector holds 256 two-byte entries; 257 is the two reserved entries plus 255 to round up.
  // This first estimate ignores the space the FATs take, so it can only be too large.
  int64_t fat = ((d > 0 ? (d + spc - 1) / spc : 0) + 257) / 256;
  // Each pass takes the current FATs out of the data area and recomputes, stopping once the size
  // no longer shrinks. Stopping early is harmless, since it leaves a FAT larger than needed. For
  // 1,000,000 sectors with 16-sector clusters the estimate of 245 already holds; the rounding
  // below makes it 256.
  for (int i = 0; i < 10; ++i) {
    const int64_t next = (std::max<int64_t>(d - 2 * fat, 0) / spc + 257) / 256;
    if (fat <= next) break;
    fat = next;
  }
  fat = (fat + 3) / 4 * 4;
  // Small FATs are given room to spare, in three steps.
  if (fat < 256)
    fat = 256;
  else if (fat < 512)
    fat = 512;
  else if (fat < 1024)
    fat = 1024;
  l.fatSectors = static_cast<uint32_t>(fat);
  // Gives 2 to 33 sectors and makes reserved plus both FATs a multiple of 32, so the root
  // directory is 32-sector aligned whenever the volume offset is. FATs of 256 sectors give 33 -
  // 545 % 32 = 32.
  l.reserved = 33 - ((32 + 2 * l.fatSectors + 1) % 32);
  l.rootSectors = kRootEntries * 32 / kSector;
}

uint32_t fat32TableClusterSize(uint32_t partition) {
  static const struct {
    uint32_t below;
    uint32_t sectors;
  } table[] = {{0x20000, 1},    {0x40000, 2},    {0x80000, 4},    {0x1000000, 8},
               {0x2000000, 16}, {0x4000000, 32}, {0x8000000, 64}, {0x10000000, 128}};
  for (const auto& row : table)
    if (partition < row.below) return row.sectors;
  return 128;
}

// The reserved sectors that put cluster 3 on a multiple of the alignment unit, counted from the
// area's start; 0 when no count fits the boot sector's 16-bit field.
uint32_t fat32Reserved(const Layout& l, uint64_t unit, uint32_t spc, uint32_t fatSectors) {
  const uint64_t used = uint64_t(l.offset) + 2 * uint64_t(fatSectors);
  const uint64_t r = (unit - used % unit) % unit;
  // `r` is the distance to the next unit boundary. Stopping one cluster short of it puts cluster 2
  // just before the boundary and cluster 3 on it. With offset 8064, FATs of 3000, unit 8192 and
  // 64-sector clusters, `r` is 2320 and reserved 2256: cluster 2 starts at 16320, cluster 3 at
  // 16384. When `r` is below `spc` the subtraction wraps and the mask keeps 16 bits, so 0 - 64
  // becomes 65472, still 64 short of a multiple of 8192.
  uint64_t reserved = (r - spc) & 0xFFFF;
  if (reserved == 0) reserved = unit & 0xFFFF;
  // The boot region and its backup take volume sectors 0-15 and are written after the FATs: the
  // first FAT must start behind them.
  while (reserved < 2 * kFat32BootRegion) reserved += unit;
  return reserved > 0xFFFF ? 0 : static_cast<uint32_t>(reserved);
}

// Sizes of FAT32; false when the "RD" page gives no usable alignment unit.
bool fat32Sizes(CFormatTarget& t, Layout& l) {
  uint8_t page[kPageBytes] = {};
  // A failed read counts as a page of zeros, for which `GetDeviceClusterSize` returns 4; the
  // minimums below then decide the cluster size.
  if (t.ReadInfoPage("", page) != 0) std::memset(page, 0, sizeof page);
  const uint32_t device = GetDeviceClusterSize(page);
  uint32_t spc =
      l.partition >= 0x4000000 ? std::max(device, fat32TableClusterSize(l.partition)) : std::max(device, 32u);

  std::memset(page, 0, sizeof page);
  if (t.ReadInfoPage("RD", page) != 0) std::memset(page, 0, sizeof page);
  uint64_t unit = 0;
  // The first byte selects the page form. In the 0xA5 form the unit's low 16 bits are at byte 4,
  // and its high 16 bits count only if byte 192 is 0xAA; the 0xB5 form has all 32 bits at byte
  // 283. Another first byte leaves the unit 0.
  if (page[0] == 0xA5) {
    unit = get16(&page[4]);
    if (page[192] == 0xAA) unit |= uint64_t(get16(&page[193])) << 16;
  } else if (page[0] == 0xB5) {
    unit = get32(&page[283]);
  }
  if (unit == 0) return false;  // the reserved rule divides by the unit

  int64_t fat = 0;
  uint32_t reserved = 0;
  for (;;) {
    const int64_t d = int64_t(l.partition) - 2 * 8;
    // Same estimate as for FAT16, but with four-byte entries, 128 to a sector: 129 is the two
    // reserved entries plus 127 to round up.
    fat = ((d > 0 ? (d + spc - 1) / spc : 0) + 129) / 128;
    for (int i = 0; i < 10; ++i) {
      const int64_t next = (std::max<int64_t>(d - 2 * fat, 0) / spc + 129) / 128;
      if (fat <= next) break;
      fat = next;
    }
    // Whole groups of 8 sectors (4 KiB) per FAT.
    fat = (fat + 7) / 8 * 8;
    // Recomputed on every pass, because both the cluster size and the FAT size move cluster 3.
    reserved = fat32Reserved(l, unit, spc, static_cast<uint32_t>(fat));
    if (reserved == 0) return false;
    // Clusters as a reader counts them: whole clusters of what the reserved sectors and both
    // FATs leave. Fewer than FAT32's least would make the volume FAT16 to such a reader.
    const int64_t clusters = (int64_t(l.partition) - reserved - 2 * fat) / spc;
    if (clusters >= kFat16Clusters || spc == 1) break;
    // `spc` starts as a power of two of at least 32, so halving always reaches 1 and the loop
    // ends. A partition of 1,040,512 sectors starting at 32 has at most 32516 clusters, then 65032
    // at 16, and settles at 8. If even 1 is too few, the size check in `formatVolume` still
    // applies.
    spc /= 2;  // too few clusters for FAT32: smaller clusters
  }
  l.clusterSectors = spc;
  l.fatSectors = static_cast<uint32_t>(fat);
  l.rootSectors = spc;
  l.reserved = reserved;
  return true;
}

void fillMbr(uint8_t* mbr, Kind kind, const Layout& l, uint32_t totalSectors, uint8_t trackAligned,
             int32_t geometryKind, uint32_t signature) {
  // Copied first, so that the signature, the partition entry and the end mark are laid over the
  // loader.
  std::memcpy(mbr, kMbrLoader, sizeof kMbrLoader);
  put32(&mbr[440], signature);
  uint8_t* e = &mbr[446];
  e[0] = kind == Kind::Fat32 ? 0x00 : 0x80;
  const FatGeometry base = ComputeFatGeometry(totalSectors);
  if (kind == Kind::Fat32) {
    e[4] = 0x0C;
    if (trackAligned) {
      putChs(&e[1], 1, 1, 0);
    } else {
      const uint32_t track = l.offset / 32;
      putChs(&e[1], track % 16, l.offset % 32 ? l.offset % 32 : 32, track / 16);
    }
    const uint32_t x = l.partition + 1;
    const uint32_t cylinder = x / 32 / 128;
    e[5] = static_cast<uint8_t>((x / 32) % 128);
    e[6] = static_cast<uint8_t>((x % 32 ? x % 32 : 63) | ((cylinder >> 8) & 0x03) << 6);
    e[7] = static_cast<uint8_t>(cylinder);
  } else {
    if (kind == Kind::Fat12) {
      e[4] = 0x01;
    } else if (trackAligned) {
      // Type 0x04 is FAT16 up to 65536 sectors (32 MiB), 0x06 larger FAT16, and 0x0E FAT16
      // addressed by LBA. The limits are tested against the whole area, not the partition.
      e[4] = totalSectors <= 65536 ? 0x04 : 0x06;
      if (geometryKind == 2 && totalSectors > 0x100000) e[4] = 0x0E;
    } else {
      e[4] = 0x06;
    }
    const uint32_t spt = l.geometry.sectorsPerTrack;
    const uint32_t heads = l.geometry.heads;
    // Sectors count from 1, heads and cylinders from 0. Offset 8064 with 32 sectors and 16 heads
    // is head 12, sector 1, cylinder 15: 15 * 512 + 12 * 32 = 8064.
    putChs(&e[1], (l.offset / spt) % heads, l.offset % spt + 1, l.offset / (spt * heads));
    // Areas of under one cylinder have `cylinders` 0; the test keeps the subtraction from
    // wrapping.
    const uint32_t lastCylinder = base.cylinders ? base.cylinders - 1 : 0;
    putChs(&e[5], heads - 1, 32, lastCylinder);
  }
  put32(&e[8], l.offset);
  put32(&e[12], l.partition);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
}

// The volume serial: four draws scaled to bytes.
void drawSerial(uint8_t b[4]) {
  // Scales 0-32767 onto 0-255: a draw of 16384 gives 127, and only 32767 gives 255.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(Draw15() * 255 / 32767);
}

// A disk signature of two draws, never 0 (a zero signature makes Windows write its own).
uint32_t drawSignature() {
  for (;;) {
    // Held in its own variable to fix the order of the draws; within one expression the compiler
    // could call either first.
    const uint32_t high = Draw15();
    const uint32_t s = (high << 16) | Draw15();
    if (s) return s;
  }
}

void fillFat1216Boot(uint8_t* b, Kind kind, const Layout& l, uint32_t totalSectors, bool diskette, uint8_t trackAligned,
                     const uint8_t serial[4]) {
  std::memcpy(b, kFat16BootTemplate, kSector);
  std::memcpy(&b[3], "*5>+kIHC", 8);
  put16(&b[11], kSector);
  b[13] = static_cast<uint8_t>(l.clusterSectors);
  put16(&b[14], l.reserved);
  b[16] = 2;
  put16(&b[17], kRootEntries);
  const bool small = kind == Kind::Fat12 || totalSectors <= 65536;
  put16(&b[19], small ? l.partition : 0);
  b[21] = diskette ? 0xF0 : 0xF8;
  put16(&b[22], l.fatSectors);
  // The 1.44 MB diskette has 18 sectors per track and 2 heads, which makes 2880 sectors 80
  // cylinders.
  put16(&b[24], diskette ? 18 : l.geometry.sectorsPerTrack);
  put16(&b[26], diskette ? 2 : l.geometry.heads);
  put32(&b[28], diskette ? 0 : l.offset);
  put32(&b[32], small ? 0 : l.partition);
  b[36] = kind == Kind::Fat16 && trackAligned ? 0x80 : 0x00;
  b[37] = 0;
  // Marks the serial, label and type text that follow as present.
  b[38] = 0x29;
  std::memcpy(&b[39], serial, 4);
  // The label field gets a fixed text; the caller's label goes only into the root directory entry.
  std::memcpy(&b[43], kind == Kind::Fat12 ? "FAT12      " : "FAT16      ", 11);
  // Fifth character of the type text starting at byte 54, the digit that tells FAT16 from FAT12.
  if (kind == Kind::Fat16) b[58] = '6';
}

void fillFat32Boot(uint8_t* b, const Layout& l, uint8_t trackAligned, const uint8_t serial[4]) {
  std::memcpy(b, kFat32BootTemplate, sizeof kFat32BootTemplate);
  std::memcpy(&b[3], "MSWIN4.1", 8);
  put16(&b[11], kSector);
  b[13] = static_cast<uint8_t>(l.clusterSectors);
  put16(&b[14], l.reserved);
  b[16] = 2;
  // The root entry count and the 16-bit sector count are 0 on FAT32; the 32-bit count at byte 32
  // is used instead.
  std::memset(&b[17], 0, 4);
  b[21] = 0xF8;
  put16(&b[22], 0);
  put16(&b[24], l.geometry.sectorsPerTrack);
  put16(&b[26], l.geometry.heads);
  put32(&b[28], l.offset);
  put32(&b[32], l.partition);
  put32(&b[36], l.fatSectors);
  put32(&b[40], 0);
  // The root directory starts at cluster 2, whose chain end `WriteFatBootRegion` puts in the FAT's
  // third entry.
  put32(&b[44], 2);
  // Volume sector of the free-space information filled in below; the next field places the boot
  // region's backup.
  put16(&b[48], 1);
  put16(&b[50], kFat32BootRegion);
  std::memset(&b[52], 0, 12);
  b[64] = trackAligned ? 0x80 : 0x00;
  b[65] = 0;
  b[66] = 0x29;
  // Packed with the first byte highest and stored lowest byte first, so serial 1, 2, 3, 4 appears
  // on disk as 4, 3, 2, 1, the reverse of the FAT12 and FAT16 boot sector.
  const uint32_t value =
      (uint32_t(serial[0]) << 24) | (uint32_t(serial[1]) << 16) | (uint32_t(serial[2]) << 8) | serial[3];
  put32(&b[67], value);
  std::memcpy(&b[71], "FAT32      ", 11);
  std::memcpy(&b[82], "FAT32   ", 8);
  uint8_t* info = b + kSector;
  std::memset(info, 0, kSector);
  std::memcpy(&info[0], "RRaA", 4);
  std::memcpy(&info[484], "rrAa", 4);
  put32(&info[488], 0xFFFFFFFF);  // free count not known
  // Hint for where to start looking for a free cluster.
  put32(&info[492], 2);
  info[510] = 0x55;
  info[511] = 0xAA;
}

int formatVolume(Kind kind, CFormatTarget& t, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
                 const char* label, uint8_t vendor, uint8_t trackAligned, int32_t geometryKind) {
  if (kind == Kind::Fat32 && totalSectors == 0) return kFatNoSectors;
  const bool table = parts & kFatPartTable;
  Layout l;
  l.geometry = ComputeFatGeometry(totalSectors);
  // The options shape FAT16 and FAT32 behind a partition table only.
  const bool options = kind != Kind::Fat12 && table && trackAligned;
  // Must run before the offset is chosen: a track-aligned volume starts one track in, at sector 32
  // or 63.
  if (options && geometryKind == 2) {
    l.geometry.sectorsPerTrack = 32;
    if (kind == Kind::Fat16) l.geometry.heads = 64;
  } else if (options && geometryKind == 3) {
    l.geometry.sectorsPerTrack = 63;
  }
  if (table)
    l.offset = kind == Kind::Fat12 ? kFat12TableOffset : trackAligned ? l.geometry.sectorsPerTrack : kFatTableOffset;
  if (!(parts & kFatPartRequired)) return kFatPartsRefused;
  if (totalSectors < l.offset) return kFatAreaTooSmall;
  l.partition = totalSectors - l.offset;

  if (kind == Kind::Fat12) {
    fat12Sizes(l);
  } else if (kind == Kind::Fat16) {
    fat16Sizes(l);
  } else if (!fat32Sizes(t, l)) {
    return kFatNoUnit;
  }
  // The reserved sectors, both FATs, the root directory and one cluster must fit behind the table.
  const uint64_t needed =
      uint64_t(l.reserved) + 2 * uint64_t(l.fatSectors) + (kind == Kind::Fat32 ? 0 : l.rootSectors) + l.clusterSectors;
  if (needed > l.partition) return kFatAreaTooSmall;

  // The refusals all lie above this point, so a refused format has written nothing.
  uint8_t serial[4];
  drawSerial(serial);
  std::vector<uint8_t> track;
  if (table) {
    // The MBR goes out as a whole track, zeros behind its first sector. The volume offset is never
    // less than one track, so this write cannot reach the boot sector.
    track.assign(size_t(l.geometry.sectorsPerTrack) * kSector, 0);
    fillMbr(track.data(), kind, l, totalSectors, trackAligned, geometryKind, drawSignature());
  }
  std::vector<uint8_t> boot;
  const uint32_t volumeStart = startLba + l.offset;
  const uint64_t areaEnd = uint64_t(startLba) + totalSectors;
  if (kind == Kind::Fat32) {
    boot.assign(size_t(kFat32BootRegion) * kSector, 0);
    fillFat32Boot(boot.data(), l, trackAligned, serial);
  } else {
    // FAT12 writes its whole reserved area, zeros behind the boot sector. FAT16 writes two
    // sectors, which stay clear of the first FAT because at least two are reserved.
    boot.assign(size_t(kind == Kind::Fat12 ? l.reserved : 2) * kSector, 0);
    const bool diskette = kind == Kind::Fat12 && !table && totalSectors == kDisketteSectors;
    fillFat1216Boot(boot.data(), kind, l, totalSectors, diskette, trackAligned, serial);
  }

  // Either flag writes both FATs and the root directory; with neither, the boot sectors are still
  // written.
  if (parts & (kFatPartFats | kFatPartFatsToo)) {
    const uint32_t bits = kind == Kind::Fat12 ? 12 : kind == Kind::Fat16 ? 16 : 32;
    if (const int r = WriteFatBootRegion(t, volumeStart, bits, l.fatSectors, l.rootSectors, lun, label, 1, boot.data(),
                                         vendor, areaEnd))
      return r;
  }
  if (kind == Kind::Fat32) {
    Pause(kBootWaitMs);
    if (const int r = writeRun(t, vendor, lun, volumeStart, kFat32BootRegion, boot.data())) return r;
    Pause(kBootWaitMs);
    // The backup is the same 8 sectors, information sector included, and ends at volume sector 15.
    // `fat32Reserved` keeps the first FAT at sector 16 or later.
    if (const int r = writeRun(t, vendor, lun, volumeStart + kFat32BootRegion, kFat32BootRegion, boot.data())) return r;
    Pause(kBootWaitMs);
  } else {
    const uint32_t count = static_cast<uint32_t>(boot.size() / kSector);
    if (const int r = writeRun(t, vendor, lun, volumeStart, count, boot.data())) return r;
  }
  if (table) {
    if (const int r = writeRun(t, vendor, lun, startLba, l.geometry.sectorsPerTrack, track.data())) return r;
  }
  return 0;
}

// Clears `count` sectors from `first` with the commander's clear command, in pieces its 16-bit
// count can carry.
int clearRun(CFormatTarget& t, uint32_t lun, uint64_t first, uint64_t count) {
  while (count) {
    // A count of 131072 goes out as 65535, 65535 and 2; a count of 0 sends no command.
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count, kClearMax));
    if (const int r = t.VendorCommand(static_cast<uint32_t>(first), piece, static_cast<uint8_t>(lun), 0)) return r;
    first += piece;
    count -= piece;
  }
  return 0;
}

// Writes `sectors` sectors from `first`: the head buffer's 64 sectors first, then zeros, in
// commands of 64 sectors and one for the remainder.
int writeZeroedRegion(CFormatTarget& t, uint8_t vendor, uint32_t lun, uint32_t first, uint32_t sectors,
                      const uint8_t* head, const uint8_t* zeros) {
  uint32_t done = 0;
  while (done < sectors) {
    // 100 sectors become commands of 64 and 36. A region shorter than 64 sectors takes only the
    // start of the head buffer.
    const uint32_t n = std::min(kRunSectors, sectors - done);
    if (const int r = writeRun(t, vendor, lun, first + done, n, done == 0 ? head : zeros)) return r;
    done += n;
  }
  return 0;
}

}  // namespace

FatGeometry ComputeFatGeometry(uint32_t totalSectors) {
  FatGeometry g;
  g.sectorsPerTrack = 32;
  // The switch to 16 heads keeps cylinders low: 65536 sectors give 1024 cylinders with 2 heads,
  // 65537 give 128 with 16.
  g.heads = totalSectors <= 65536 ? 2 : 16;
  g.cylinders = totalSectors / 32 / g.heads;
  return g;
}

uint32_t GetDeviceClusterSize(const uint8_t* defaultPage) {
  // The low half of the byte picks a base of 16 to 128 sectors, the high half a divisor of 4, 2 or
  // 1. 0x58 gives 128 / 2 = 64, and 0x14 gives 64 / 4 = 16. Results are powers of two from 4 to
  // 128, which the halving in `fat32Sizes` relies on.
  const uint8_t v = defaultPage[396];
  uint32_t base = 16;
  switch (v & 0x0F) {
    case 1:
    case 3:
    case 6:
    case 9:
    case 10:
      base = 32;
      break;
    case 4:
    case 7:
    case 11:
    case 12:
      base = 64;
      break;
    case 8:
    case 13:
      base = 128;
      break;
    default:
      break;
  }
  const uint32_t high = v >> 4;
  const uint32_t divisor = high <= 3 ? 4 : (high == 5 || high == 6) ? 2 : 1;
  return base / divisor;
}

int WriteFatBootRegion(CFormatTarget& t, uint32_t volumeStart, uint32_t fatBits, uint32_t /*fatSectors*/,
                       uint32_t /*rootSectors*/, uint32_t lun, const char* label, uint8_t /*blockFactor*/,
                       const uint8_t* bootSector, uint8_t vendor, uint64_t areaEnd) {
  const uint32_t reserved = get16(&bootSector[14]);
  const uint32_t fat = fatBits == 32 ? get32(&bootSector[36]) : get16(&bootSector[22]);
  // FAT32 starts with a root of one cluster; otherwise sixteen 32-byte entries fill a sector, so
  // 512 entries take 32.
  const uint32_t root = fatBits == 32 ? bootSector[13] : get16(&bootSector[17]) / 16;
  const uint32_t firstFat = volumeStart + reserved;
  const uint32_t rootStart = firstFat + 2 * fat;

  std::vector<uint8_t> zeros(size_t(kRunSectors) * kSector, 0);
  std::vector<uint8_t> fatHead(zeros);
  // Entries 0 and 1 of each FAT: the media byte 0xF8 with the remaining bits set, then an
  // end-of-chain value. FAT32 adds a third entry that ends the root directory's one-cluster chain.
  static const uint8_t kFat12Start[] = {0xF8, 0xFF, 0xFF, 0x00};
  static const uint8_t kFat16Start[] = {0xF8, 0xFF, 0xFF, 0xFF};
  static const uint8_t kFat32Start[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  if (fatBits == 12)
    std::memcpy(fatHead.data(), kFat12Start, sizeof kFat12Start);
  else if (fatBits == 16)
    std::memcpy(fatHead.data(), kFat16Start, sizeof kFat16Start);
  else
    std::memcpy(fatHead.data(), kFat32Start, sizeof kFat32Start);
  std::vector<uint8_t> rootHead(zeros);
  putLabelEntry(rootHead.data(), label);

  // Without the variant, every sector of the FATs and root is written out. With it, the clear
  // command does the zeroing and only the first sectors are written.
  if (!t.GetLayoutVariant()) {
    for (uint32_t copy = 0; copy < 2; ++copy)
      if (const int r = writeZeroedRegion(t, vendor, lun, firstFat + copy * fat, fat, fatHead.data(), zeros.data()))
        return r;
    return writeZeroedRegion(t, vendor, lun, rootStart, root, rootHead.data(), zeros.data());
  }

  // Whole 64-sector groups are cleared and their first group written, but never past the area.
  auto clamp = [areaEnd](uint64_t first, uint64_t count) {
    return first >= areaEnd ? 0 : std::min<uint64_t>(count, areaEnd - first);
  };
  // Rounding up can carry a clear into the structure behind it: a 9-sector FAT clears 64 sectors.
  // All clears therefore come before the first write.
  const uint64_t fatGroups = uint64_t(ceilDiv(fat, kRunSectors)) * kRunSectors;
  const uint64_t rootGroups = uint64_t(ceilDiv(root, kRunSectors)) * kRunSectors;
  for (uint32_t copy = 0; copy < 2; ++copy) {
    const uint64_t first = uint64_t(firstFat) + uint64_t(copy) * fat;
    if (const int r = clearRun(t, lun, first, clamp(first, fatGroups))) return r;
  }
  if (const int r = clearRun(t, lun, rootStart, clamp(rootStart, rootGroups))) return r;
  // The ascending order matters for small FATs. With 9-sector FATs, the 64 sectors written for the
  // first copy also cover the second FAT and the root with zeros, and the later writes put their
  // contents back.
  for (uint32_t copy = 0; copy < 3; ++copy) {
    const uint32_t first = copy < 2 ? firstFat + copy * fat : rootStart;
    const uint32_t n = static_cast<uint32_t>(clamp(first, kRunSectors));
    if (!n) continue;
    if (const int r = writeRun(t, vendor, lun, first, n, copy < 2 ? fatHead.data() : rootHead.data())) return r;
  }
  return 0;
}

int FormatFat12(CFormatTarget& target, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
                const char* label, uint8_t useVendorWrite, uint8_t trackAligned, int32_t geometryKind) {
  return formatVolume(Kind::Fat12, target, startLba, totalSectors, lun, parts, label, useVendorWrite, trackAligned,
                      geometryKind);
}

int FormatFat16(CFormatTarget& target, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
                const char* label, uint8_t useVendorWrite, uint8_t trackAligned, int32_t geometryKind) {
  return formatVolume(Kind::Fat16, target, startLba, totalSectors, lun, parts, label, useVendorWrite, trackAligned,
                      geometryKind);
}

int FormatFat32(CFormatTarget& target, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
                const char* label, uint8_t useVendorWrite, uint8_t trackAligned, int32_t geometryKind) {
  return formatVolume(Kind::Fat32, target, startLba, totalSectors, lun, parts, label, useVendorWrite, trackAligned,
                      geometryKind);
}

int FormatFat(CFormatTarget& target, uint32_t startLba, uint32_t totalSectors, uint32_t lun, uint32_t parts,
              const char* label, uint8_t useVendorWrite, uint8_t trackAligned, int32_t geometryKind) {
  // The kind follows from the whole area, including the sectors in front of the volume; a size
  // equal to a limit goes to the larger kind.
  if (totalSectors < kFat16From)
    return FormatFat12(target, startLba, totalSectors, lun, parts, label, useVendorWrite, trackAligned, geometryKind);
  if (totalSectors < kFat32From)
    return FormatFat16(target, startLba, totalSectors, lun, parts, label, useVendorWrite, trackAligned, geometryKind);
  return FormatFat32(target, startLba, totalSectors, lun, parts, label, useVendorWrite, trackAligned, geometryKind);
}

}  // namespace sdk
