// The exFAT writer. Only the first sector of the FAT, the bitmap and the root directory carry
// data on a new volume; everything else up to the root directory's first cluster is cleared by
// one pass of zero writes before the structures go out.
#include "format/ExFat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "format/BootTemplates.h"
#include "format/FormatRandom.h"
#include "platform/win32.h"

namespace sdk {

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kBootRegionSectors = 12;
constexpr uint32_t kUpcaseSectors = 12;
constexpr uint32_t kClearSectors = 128;  // sectors per zero-fill command (64 KiB)
// Volumes of more than this many sectors (1 GiB) get a partition table; up to and including it,
// the volume starts right at the start sector.
constexpr uint64_t kMbrLayoutFrom = 0x200000;
constexpr uint64_t kMbrVolumeOffset = 7552;
constexpr uint64_t kGptVolumeOffset = 32768;
// The backup header in the last sector plus its entry array before it: 128 entries of 128 bytes
// are 16384 bytes, or 32 sectors.
constexpr uint64_t kGptBackupSectors = 33;
constexpr uint32_t kGptEntries = 128;
constexpr uint32_t kGptEntryBytes = 128;
constexpr uint32_t kFatEntriesUsable = 126;  // entries 0-125 of the first FAT sector
constexpr uint32_t kSystemClusters = 8;      // the bitmap's first byte
// Six bitmap clusters, one up-case cluster and one root cluster make the eight that the bitmap's
// first byte can mark. With 512 KiB clusters one bitmap cluster maps 4194304 clusters, or 2 TiB,
// so six reach about 12 TiB.
constexpr uint32_t kBitmapClustersMax = 6;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
  return p[0] | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) {
  return get32(p) | (uint64_t(get32(p + 4)) << 32);
}

// `unit` must not be zero, and `unit` need not be a power of two. An exact multiple comes back
// unchanged.
uint64_t roundUp(uint64_t v, uint64_t unit) {
  return (v + unit - 1) / unit * unit;
}

// Sectors of a FAT for `clusters` clusters, whole clusters of it. The FAT also holds entries 0
// and 1, and its last sector counts even when partly used: a FAT cut short of its clusters
// leaves the volume's last clusters unreachable.
uint32_t fatLengthFor(uint64_t clusters, uint32_t clusterSectors) {
  // For 1000 clusters of 16 sectors: 1002 x 4 + 511 = 4519 bytes, rounded up to one 8192-byte
  // cluster, gives 16 sectors.
  return static_cast<uint32_t>(roundUp((clusters + 2) * 4 + kSector - 1, uint64_t(kSector) * clusterSectors) / kSector);
}

// CHS bytes of 63 sectors per track and 128 heads for x.
void putChs63(uint8_t* p, uint64_t x) {
  // x counts sectors from 1, so callers pass the LBA plus one. LBA 7552 gives x = 7553: track 119,
  // remainder 56, cylinder 0, stored as head 119, sector 56, cylinder 0.
  const uint64_t track = x / 63;
  const uint64_t cylinder = track / 128;
  p[0] = static_cast<uint8_t>(track % 128);
  // Bits 8 and 9 of the cylinder share this byte with the six-bit sector number; the low eight
  // bits follow in the next byte.
  p[1] = static_cast<uint8_t>((x % 63 ? x % 63 : 63) | ((cylinder >> 8) & 0x03) << 6);
  p[2] = static_cast<uint8_t>(cylinder);
}

// Fields of the boot sector.
constexpr size_t kPartitionOffset = 64, kVolumeLength = 72, kFatOffset = 80, kFatLength = 84, kHeapOffset = 88,
                 kClusterCount = 92, kRootCluster = 96, kSerial = 100, kRevision = 104, kSectorShift = 108,
                 kClusterShiftField = 109, kFatCount = 110, kDriveSelect = 111;

const uint8_t kReservedType[] = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
const uint8_t kBasicDataType[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

void putName(uint8_t* p, const char* name) {
  for (size_t i = 0; name[i] && i < 36; ++i) put16(p + 2 * i, static_cast<uint8_t>(name[i]));
}

// The remainder keeps each of the eight middle values at 254 or less, so each prints as exactly
// two hex digits. GptGuidText depends on this for its fixed length of 36 characters.
GptGuidDraws drawGuid() {
  GptGuidDraws d;
  d.a = Draw15();
  for (auto& b : d.b) b = Draw15() % 255;
  d.c = Draw15();
  return d;
}

// The parse result can be ignored because text made from drawGuid's values has the length, dashes
// and digits that ParseGuidText demands.
void guidBytes(const GptGuidDraws& d, uint8_t out[16]) {
  ParseGuidText(GptGuidText(d), out);
}

// Zero is drawn again because Windows takes a zero disk signature as a disk that has not been
// initialised. The high half is drawn in its own statement, since C++ leaves the order of two
// calls within one expression open.
uint32_t drawSignature() {
  for (;;) {
    const uint32_t high = Draw15();
    const uint32_t s = (high << 16) | Draw15();
    if (s) return s;
  }
}

}  // namespace

// Rotates the sum right by one bit and adds the next byte: a sum of 1 followed by byte 2 gives
// 0x80000002. The skipped bytes may change while the volume is in use, so they must not make the
// stored checksum stale.
uint32_t ExFatBootChecksum(const uint8_t* region, size_t bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;  // VolumeFlags and PercentInUse
    sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + region[i];
  }
  return sum;
}

// The same rotate-and-add as the boot checksum but with no byte left out, as exFAT defines it for
// the up-case table.
uint32_t ExFatTableChecksum(const uint8_t* table, size_t bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i < bytes; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + table[i];
  return sum;
}

// Writes c first, then b from index 7 down to 0, then a as the last eight digits. The groups come
// out as 8-4-4-4-12, the shape that ParseGuidText reads back.
std::string GptGuidText(const GptGuidDraws& d) {
  char text[64];
  std::snprintf(text, sizeof text, "%08x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%08x", d.c, d.b[7], d.b[6], d.b[5], d.b[4],
                d.b[3], d.b[2], d.b[1], d.b[0], d.a);
  return text;
}

// Accepts exactly 36 characters with dashes between the groups and no braces. `out` is written
// after the whole text has passed, so a false return leaves it untouched.
bool ParseGuidText(const std::string& text, uint8_t out[16]) {
  static const int kGroups[] = {8, 4, 4, 4, 12};
  if (text.size() != 36) return false;
  uint8_t raw[16];
  size_t at = 0, n = 0;
  for (int g = 0; g < 5; ++g) {
    if (g && text[at++] != '-') return false;
    for (int i = 0; i < kGroups[g]; i += 2, at += 2) {
      unsigned v = 0;
      // Both characters are tested first because sscanf alone would accept a leading space, a sign
      // or a single digit as a number.
      if (!std::isxdigit(static_cast<unsigned char>(text[at])) ||
          !std::isxdigit(static_cast<unsigned char>(text[at + 1])) ||
          std::sscanf(text.substr(at, 2).c_str(), "%2x", &v) != 1)
        return false;
      raw[n++] = static_cast<uint8_t>(v);
    }
  }
  // Data1, Data2 and Data3 little-endian; Data4 as written.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // The mixed byte order is how GUIDs are stored on disk: a text beginning E3C9E316 is stored as
  // 16 E3 C9 E3.
  for (int i = 0; i < 16; ++i) out[i] = raw[order[i]];
  return true;
}

CExFat::CExFat() {
  uint8_t shift = 0;
  CExFat::Init(0, 0, 0, 0, 0, &shift, nullptr);
}

CExFat::~CExFat() {
  // backupGptEntries is left out on purpose: BuildGpt points it at the same region as gptEntries,
  // and deleting both would free that region twice. Slots that were not built are null, which
  // delete ignores.
  for (Region* r : {mbr, bootRegion, backupBootRegion, fat, bitmap, upcase, rootDirectory, protectiveMbr, gptHeader,
                    gptEntries, backupGptHeader})
    delete r;
}

// Allocates a slot's region on first use and reuses it afterwards, cleared to zero at the
// requested size. The builders rely on the zeros for the fields they don't set. The object owns
// the region, and pointers taken into its data earlier may no longer be valid after this call.
CExFat::Region* CExFat::region(Region*& slot, size_t bytes) {
  if (!slot) slot = new Region;
  slot->data.assign(bytes, 0);
  return slot;
}

// Returns the power of two of sectors per cluster, from 4 (8 KiB) to 10 (512 KiB). A 32 GiB size,
// 0x4000000 sectors, falls below 0x10000000 and gets 8, which is 128 KiB. Larger clusters keep the
// bitmap within the few clusters that BuildBitmap accepts.
uint8_t CExFat::ChooseClusterShift(uint64_t sectors) {
  if (sectors < 0xFFFC0) return 4;
  if (sectors < 0x2000000) return 6;
  if (sectors < 0x10000000) return 8;
  if (sectors < 0x40000000) return 9;
  return 10;
}

// Stores the geometry that the builders read, so it must run before them. `sectors` becomes
// volumeEnd, counted from the start sector, so the volume's own length is volumeEnd minus
// partitionOffset. The cluster size is chosen from the former, not from the length.
int CExFat::Init(uint8_t letter, uint64_t shift, uint64_t start, uint64_t sectors, uint64_t offset,
                 uint8_t* clusterShiftOut, const char* text) {
  driveLetter = letter;
  layoutShift = shift;
  startSector = start;
  volumeEnd = sectors;
  partitionOffset = offset;
  clusterShift = ChooseClusterShift(sectors);
  if (clusterShiftOut) *clusterShiftOut = clusterShift;
  std::memset(label, 0, sizeof label);
  if (text && text[0]) {
    // The first call measures the text including its terminator, and the second converts it. The
    // terminator ends the copy below for short labels; longer ones are cut at 11 characters. If
    // the conversion fails, the label stays empty.
    const int n = MultiByteToWideChar(CP_OEMCP, MB_USEGLYPHCHARS, text, -1, nullptr, 0);
    if (n > 0) {
      std::vector<wchar_t> wide(static_cast<size_t>(n));
      if (MultiByteToWideChar(CP_OEMCP, MB_USEGLYPHCHARS, text, -1, wide.data(), n) > 0)
        for (size_t i = 0; i < 11 && wide[i]; ++i) label[i] = static_cast<uint16_t>(wide[i]);
    }
  }
  return 0;
}

// The base class drops the data and reports success; CMyExFat supplies the version that reaches a
// target.
int CExFat::WriteSectors(uint8_t, uint64_t, uint32_t, const uint8_t*) {
  return 0;
}

int CExFat::WriteSectorsMulti(uint8_t, uint32_t, uint32_t, const uint8_t*) {
  return 0;
}

// Puts one active partition of type 0x07 in the first table entry. The start and length fields
// have 32 bits, which is why FormatExFat takes the GPT layout once the last sector number no
// longer fits in them.
void CExFat::BuildMbr() {
  Region* r = region(mbr, kSector);
  uint8_t* m = r->data.data();
  std::memcpy(m, kMbrLoader, sizeof kMbrLoader);
  put32(&m[440], drawSignature());
  uint8_t* e = &m[446];
  e[0] = 0x80;
  putChs63(&e[1], partitionOffset + 1);
  e[4] = 0x07;
  putChs63(&e[5], volumeEnd - partitionOffset + 1);
  put32(&e[8], static_cast<uint32_t>(partitionOffset));
  put32(&e[12], static_cast<uint32_t>(volumeEnd - partitionOffset));
  m[510] = 0x55;
  m[511] = 0xAA;
  r->first = startSector;
  r->count = 1;
}

// The order matters: the header stores a CRC of the finished entries, and the backup header starts
// as a copy of the finished primary. lastSector must be set beforehand. Both entry arrays share
// one region, so their contents and CRC are the same.
void CExFat::BuildGpt() {
  BuildProtectiveMbr();
  BuildGptEntries();
  BuildGptHeader();
  backupGptEntries = gptEntries;
  BuildBackupGptHeader();
}

// The single 0xEE entry covers the disk from sector 1, so that tools which know nothing of GPT see
// it as occupied. The size is the largest 32-bit value because these disks exceed what the field
// can count.
void CExFat::BuildProtectiveMbr() {
  Region* r = region(protectiveMbr, kSector);
  uint8_t* e = &r->data[446];
  e[0] = 0x00;
  e[1] = 0x00, e[2] = 0x02, e[3] = 0x00;
  e[4] = 0xEE;
  e[5] = 0xFE, e[6] = 0x7F, e[7] = 0x80;
  put32(&e[8], 1);
  put32(&e[12], 0xFFFFFFFF);
  r->data[510] = 0x55;
  r->data[511] = 0xAA;
  r->first = 0;
  r->count = 1;
}

void CExFat::BuildGptEntries() {
  Region* r = region(gptEntries, size_t(kGptEntries) * kGptEntryBytes);
  uint8_t* e = r->data.data();
  ParseGuidText(reinterpret_cast<const char*>(kReservedType), e);
  guidBytes(drawGuid(), e + 16);
  // The array takes sectors 2 to 33, so 34 is the first usable one. The reserved partition runs
  // from there to just before the data volume, 34 to 32767.
  put64(e + 32, 34);
  put64(e + 40, kGptVolumeOffset - 1);
  putName(e + 56, "Microsoft reserved partition");
  e += kGptEntryBytes;
  ParseGuidText(reinterpret_cast<const char*>(kBasicDataType), e);
  guidBytes(drawGuid(), e + 16);
  put64(e + 32, kGptVolumeOffset);
  // The backup header sits at lastSector and its array in the 32 sectors before it, which leaves
  // lastSector - 33 as the last usable sector.
  put64(e + 40, lastSector - kGptBackupSectors);
  putName(e + 56, "Basic data partition");
  r->first = 2;
  // Both entries take 256 bytes and fit in the first sector of the array. The region still holds
  // the full 16384 bytes because the header's CRC covers all 128 entries.
  r->count = 1;
}

void CExFat::BuildGptHeader() {
  Region* r = region(gptHeader, kSector);
  uint8_t* h = r->data.data();
  std::memcpy(h, "EFI PART", 8);
  put32(h + 8, 0x00010000);
  put32(h + 12, 92);
  put64(h + 24, 1);
  put64(h + 32, lastSector);
  put64(h + 40, 34);
  put64(h + 48, lastSector - kGptBackupSectors);
  guidBytes(drawGuid(), h + 56);
  put64(h + 72, 2);
  put32(h + 80, kGptEntries);
  put32(h + 84, kGptEntryBytes);
  put32(h + 88, GptCrc32(gptEntries->data.data(), gptEntries->data.size()));
  // The header's CRC is computed over its 92 bytes with its own field at zero, so it has to come
  // last. A field changed after this step would make the header invalid.
  put32(h + 16, GptCrc32(h, 92));
  r->first = 1;
  r->count = 1;
}

void CExFat::BuildBackupGptHeader() {
  Region* r = region(backupGptHeader, kSector);
  uint8_t* h = r->data.data();
  std::memcpy(h, gptHeader->data.data(), kSector);
  // The copied CRC has to be zeroed before the new one is computed. The header's own position and
  // that of its counterpart trade places, and the entry array is now the one at lastSector - 32.
  put32(h + 16, 0);
  put64(h + 24, lastSector);
  put64(h + 32, 1);
  put64(h + 72, lastSector - 32);
  put32(h + 16, GptCrc32(h, 92));
  r->first = lastSector;
  r->count = 1;
}

// Fills sector 11 with 128 copies of the checksum over sectors 0 to 10. It must run again after a
// checksummed field changes, which is why BuildRootDirectory and ShiftLayout call it too, and then
// copy the result to the backup.
void CExFat::finishBootRegion(Region& r) {
  uint8_t* b = r.data.data();
  const uint32_t sum = ExFatBootChecksum(b, 11 * kSector);
  for (uint32_t i = 0; i < kSector / 4; ++i) put32(b + 11 * kSector + 4 * i, sum);
}

void CExFat::BuildBootRegion() {
  Region* r = region(bootRegion, size_t(kBootRegionSectors) * kSector);
  uint8_t* b = r->data.data();
  std::memcpy(b, kExFatBootTemplate, kSector);
  std::memcpy(b + 3, "EXFAT   ", 8);
  // exFAT requires bytes 11 to 63 to be zero: this is where a FAT boot sector keeps its
  // parameters, and the zeros stop FAT drivers from taking the volume for theirs.
  std::memset(b + 11, 0, 53);
  const uint32_t c = clusterSectors();
  const uint64_t length = volumeEnd > partitionOffset ? volumeEnd - partitionOffset : 0;
  // 24 sectors are the least the FAT must leave free: the main and backup boot regions of 12 each.
  // Clusters of 16 or 64 sectors give an offset of 128; 1024-sector clusters give 1024.
  const uint32_t fatOffset = static_cast<uint32_t>(roundUp(std::max<uint32_t>(24, c), 128) + layoutShift);
  // The estimate counts clusters over the whole length, including what the FAT itself takes, so it
  // can't come out too short. For 4194304 sectors with the volume at 7552, the length is 4186752:
  // 65418 clusters of 64 sectors, a FAT of 576, a heap at 128 + 576 = 704, and 65407 clusters
  // left.
  const uint32_t firstFat = fatLengthFor(length / c, c);
  const uint32_t heap = fatOffset + firstFat;
  const uint32_t clusters = length > heap ? static_cast<uint32_t>((length - heap) / c) : 0;
  put64(b + kPartitionOffset, partitionOffset);
  put64(b + kVolumeLength, length);
  put32(b + kFatOffset, fatOffset);
  put32(b + kFatLength, fatLengthFor(clusters, c));  // the heap stays where the first estimate put it
  put32(b + kHeapOffset, heap);
  put32(b + kClusterCount, clusters);
  // A provisional value, right when the bitmap and the up-case table take one cluster each (2 and
  // 3). BuildRootDirectory replaces it with the cluster it is really given.
  put32(b + kRootCluster, 4);
  uint32_t serial = 0;
  // Scales a 15-bit draw to 0-255, one draw for each byte of the serial number.
  for (int i = 0; i < 4; ++i) serial = (serial << 8) | (Draw15() * 255 / 32767);
  put32(b + kSerial, serial);
  put16(b + kRevision, 0x0100);
  b[kSectorShift] = 9;
  b[kClusterShiftField] = clusterShift;
  b[kFatCount] = 1;
  b[kDriveSelect] = 0x80;
  // Sectors 1 to 8 are the extended boot sectors, which must end in this signature even when they
  // hold no code. Sectors 9 and 10 stay zero.
  for (uint32_t s = 1; s <= 8; ++s) {
    b[s * kSector + 510] = 0x55;
    b[s * kSector + 511] = 0xAA;
  }
  finishBootRegion(*r);
  r->first = startSector + partitionOffset;
  r->count = kBootRegionSectors;
}

// Copies the main region as it is at this moment, so it must be called again after every change to
// that region.
void CExFat::BuildBackupBootRegion() {
  Region* r = region(backupBootRegion, bootRegion->data.size());
  r->data = bootRegion->data;
  r->first = bootRegion->first + kBootRegionSectors;
  r->count = kBootRegionSectors;
}

// Entries 0 and 1 are reserved by the format. As they are not zero, allocateCluster passes over
// them and hands out cluster 2 first. The boot region must exist already, since the FAT's position
// is read from it.
void CExFat::BuildFat() {
  Region* r = region(fat, kSector);
  put32(&r->data[0], 0xFFFFFFF8);
  put32(&r->data[4], 0xFFFFFFFF);
  r->first = startSector + partitionOffset + get32(&bootRegion->data[kFatOffset]);
  r->count = 1;
}

// Takes the lowest free entry, marks it as the end of a chain and links `previous` to it; a
// `previous` of 0 starts a new chain. A return of 0 means that no entry was free, and can't be
// mistaken for a cluster because entry 0 is reserved. The FAT and bitmap regions must both exist.
uint32_t CExFat::allocateCluster(uint32_t previous) {
  uint8_t* f = fat->data.data();
  for (uint32_t i = 0; i < kFatEntriesUsable; ++i) {
    if (get32(f + 4 * i) != 0) continue;
    put32(f + 4 * i, 0xFFFFFFFF);
    if (previous) put32(f + 4 * previous, i);
    // Clusters are handed out in order from 2, so shifting in a one marks the next cluster: three
    // calls give 0x07 for clusters 2 to 4. This works for eight clusters; BuildRootDirectory
    // checks the total.
    bitmap->data[0] = static_cast<uint8_t>((bitmap->data[0] << 1) | 1);
    return i;
  }
  return 0;
}

// One bit per cluster, rounded up to bytes and then to clusters: 65407 clusters need 8176 bytes,
// which fit in one 32 KiB cluster.
uint32_t CExFat::bitmapClusters() const {
  const uint64_t clusters = get32(&bootRegion->data[kClusterCount]);
  const uint64_t bytes = (clusters + 7) / 8;
  return static_cast<uint32_t>((bytes + uint64_t(clusterSectors()) * kSector - 1) /
                               (uint64_t(clusterSectors()) * kSector));
}

// Must be the first to allocate, because the root directory's bitmap entry names cluster 2 as its
// start. A nonzero return means the volume needs more bitmap clusters than can be described here.
int CExFat::BuildBitmap() {
  Region* r = region(bitmap, kSector);
  const uint32_t n = bitmapClusters();
  // The system structures are described by the first FAT sector and the bitmap's first byte.
  if (n > kBitmapClustersMax) return 1;
  uint32_t previous = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (!(previous = allocateCluster(previous))) return 1;
  r->first = startSector + partitionOffset + get32(&bootRegion->data[kHeapOffset]);
  // Sectors of the bitmap behind the first hold zeros on a new volume, and Write's clearing pass
  // supplies them.
  r->count = 1;
  return 0;
}

int CExFat::BuildUpcaseTable() {
  Region* r = region(upcase, size_t(kUpcaseSectors) * kSector);
  std::memcpy(r->data.data(), kExFatUpcaseTable, sizeof kExFatUpcaseTable);
  // The smallest cluster chosen is 16 sectors, so the 12-sector table fits in one cluster.
  const uint32_t n = (kUpcaseSectors + clusterSectors() - 1) / clusterSectors();
  uint32_t previous = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!(previous = allocateCluster(previous))) return 1;
    if (i == 0) upcaseFirstCluster = static_cast<uint8_t>(previous);
  }
  // The position assumes that the table directly follows the bitmap, which holds because clusters
  // are allocated in sequence and BuildBitmap ran just before.
  r->first = bitmap->first + uint64_t(bitmapClusters()) * clusterSectors();
  r->count = kUpcaseSectors;
  return 0;
}

// Runs last of the three allocating builders, since it records where the other two put their data.
// It returns 1 if no cluster is free or the system structures use more than eight.
int CExFat::BuildRootDirectory() {
  Region* r = region(rootDirectory, kSector);
  uint8_t* d = r->data.data();
  size_t chars = 0;
  while (chars < 11 && label[chars]) ++chars;
  // 0x83 is a volume label entry; with the top bit clear, 0x03 marks the same entry as not in use,
  // for a volume without a label.
  d[0] = chars ? 0x83 : 0x03;
  d[1] = static_cast<uint8_t>(chars);
  for (size_t i = 0; i < chars; ++i) put16(d + 2 + 2 * i, label[i]);
  const uint64_t clusters = get32(&bootRegion->data[kClusterCount]);
  d[32] = 0x81;
  put32(d + 32 + 20, 2);
  put64(d + 32 + 24, (clusters + 7) / 8);
  d[64] = 0x82;
  put32(d + 64 + 4, kExFatUpcaseChecksum);
  put32(d + 64 + 20, upcaseFirstCluster);
  put64(d + 64 + 24, sizeof kExFatUpcaseTable);
  const uint32_t root = allocateCluster(0);
  if (!root) return 1;
  put32(&bootRegion->data[kRootCluster], root);
  r->first = upcase->first + roundUp(kUpcaseSectors, clusterSectors());
  r->count = 1;
  // The root cluster field has just changed, so the checksum sector and the backup copy must be
  // made again.
  finishBootRegion(*bootRegion);
  BuildBackupBootRegion();
  // Every cluster taken must fit the bitmap's first byte.
  uint32_t used = 0;
  for (uint32_t i = 2; i < kFatEntriesUsable; ++i) used += get32(&fat->data[4 * i]) != 0;
  return used > kSystemClusters ? 1 : 0;
}

// Moves the FAT and the cluster heap back by `shift` sectors, while the boot regions stay at the
// start of the volume. Cluster numbers in the FAT and directory stay valid because the heap's
// start moves along with its contents. The volume keeps its length, so the heap loses clusters and
// the count is computed again.
void CExFat::ShiftLayout(uint64_t shift) {
  layoutShift = shift;
  uint8_t* b = bootRegion->data.data();
  const uint32_t c = clusterSectors();
  put32(b + kFatOffset, static_cast<uint32_t>(get32(b + kFatOffset) + shift));
  put32(b + kHeapOffset, static_cast<uint32_t>(get32(b + kHeapOffset) + shift));
  const uint64_t length = get64(b + kVolumeLength);
  const uint64_t heap = get32(b + kHeapOffset);
  const uint32_t clusters = length > heap ? static_cast<uint32_t>((length - heap) / c) : 0;
  put32(b + kClusterCount, clusters);
  put32(b + kFatLength, fatLengthFor(clusters, c));
  fat->first = startSector + partitionOffset + get32(b + kFatOffset);
  bitmap->first += shift;
  upcase->first += shift;
  rootDirectory->first += shift;
  finishBootRegion(*bootRegion);
  BuildBackupBootRegion();
}

// Sends the regions in a fixed order and returns the first nonzero result, leaving the remaining
// ones unwritten. The builders must have finished, as the regions are used without null checks
// except for the optional MBR and GPT.
int CExFat::Write() {
  const uint32_t c = 1u << bootRegion->data[kClusterShiftField];
  if (clearFirst) {
    const std::vector<uint8_t> zeros(size_t(kClearSectors) * kSector, 0);
    // The clearing runs from the start sector through the root directory's first cluster, so it
    // must come before the structures, which it would otherwise erase. It also provides the zeros
    // behind the single sectors written for the FAT, the bitmap and the root directory.
    const uint64_t end = rootDirectory->first + c;
    for (uint64_t at = startSector; at < end;) {
      // The last piece is cut to what is left, so nothing past the root directory's cluster is
      // touched.
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kClearSectors, end - at));
      // A sector left uncleared keeps old bytes where the bitmap and the tables expect zeros:
      // the format has failed, whatever the writes after it do.
      if (const int r = WriteSectors(driveLetter, at, n, zeros.data())) return r;
      at += n;
    }
  }
  auto put = [this](const Region* r, uint32_t count) {
    return WriteSectors(driveLetter, r->first, count, r->data.data());
  };
  std::printf("boot sectors %x\n", static_cast<uint32_t>(bootRegion->first));
  if (const int r = put(bootRegion, kBootRegionSectors)) return r;
  std::printf("backup boot sectors %x\n", static_cast<uint32_t>(backupBootRegion->first));
  if (const int r = put(backupBootRegion, kBootRegionSectors)) return r;
  std::printf("cluster heap %x\n", static_cast<uint32_t>(bitmap->first));
  if (const int r = put(bitmap, 1)) return r;
  std::printf("fat %x\n", static_cast<uint32_t>(fat->first));
  if (const int r = put(fat, 1)) return r;
  std::printf("UpTable %x\n", static_cast<uint32_t>(upcase->first));
  if (const int r = put(upcase, kUpcaseSectors)) return r;
  std::printf("Root Directory %x\n", static_cast<uint32_t>(rootDirectory->first));
  if (const int r = put(rootDirectory, 1)) return r;
  if (mbr)
    if (const int r = put(mbr, 1)) return r;
  if (const int r = put(bootRegion, kBootRegionSectors)) return r;
  if (const int r = put(rootDirectory, 1)) return r;
  if (gptHeader) {
    if (const int r = put(protectiveMbr, 1)) return r;
    if (const int r = WriteSectors(driveLetter, 2, 1, gptEntries->data.data())) return r;
    // The whole backup array: sectors behind its first may hold another disk's old entries.
    if (const int r = WriteSectors(driveLetter, lastSector - 32, 32, backupGptEntries->data.data())) return r;
    if (const int r = put(gptHeader, 1)) return r;
    if (const int r = put(backupGptHeader, 1)) return r;
  }
  std::fflush(stdout);
  return 0;
}

// Stores the target pointer, so the target must stay alive until Write has returned. The write
// route and the LUN are separate fields that the caller sets.
int CMyExFat::Setup(uint8_t letter, uint64_t shift, uint64_t start, uint64_t sectors, uint64_t offset,
                    uint8_t* clusterShiftOut, const char* text, CFormatTarget* writeTarget) {
  Init(letter, shift, start, sectors, offset, clusterShiftOut, text);
  target = writeTarget;
  return 0;
}

// A missing target counts as a failure, which ends Write at its first command. The drive letter is
// ignored because the target already names the device.
int CMyExFat::WriteSectors(uint8_t, uint64_t first, uint32_t count, const uint8_t* data) {
  if (!target) return 1;
  if (useVendorWrite)
    return target->VendorWriteSectors(static_cast<uint32_t>(first), count, data, static_cast<uint8_t>(lun), 1);
  return target->Write16(first, count, data, 1);
}

int CMyExFat::WriteSectorsMulti(uint8_t, uint32_t first, uint32_t count, const uint8_t* data) {
  if (!target) return 1;
  if (useVendorWrite) return target->VendorWriteSectors(first, count, data, static_cast<uint8_t>(lun), 1);
  return target->Write10(first, count, data, 1);
}

int FormatExFat(CFormatTarget& target, uint32_t startLba, uint64_t totalSectors, uint32_t lun, const char* label,
                uint8_t useVendorWrite, uint32_t alignUnit) {
  CMyExFat x;
  x.useVendorWrite = useVendorWrite;
  x.lun = lun;
  // For zero sectors this wraps around, but the check below returns before the value is used.
  const uint64_t last = totalSectors - 1;
  // True when the last sector number needs more than 32 bits. A disk of exactly 0x100000000
  // sectors ends at 0xFFFFFFFF and still gets an MBR.
  const bool gpt = (last >> 32) & 0x0FFFFFFF;  // bits 32 to 59
  const uint8_t kind = target.GetTargetKind();
  // A HID target carries no sector writes.
  if (kind < 1 || kind > 5 || kind == 3) return kExFatNoTarget;
  if (totalSectors == 0) return kExFatNoTarget;
  if (alignUnit == 0) return kExFatNoUnit;  // the alignment divides by it
  x.clearFirst = 1;
  // The GPT builders place the backup structures by this field, so it keeps the real end of the
  // disk even though totalSectors is reduced below.
  x.lastSector = last;
  uint64_t offset = 0;
  if (totalSectors > kMbrLayoutFrom) offset = kMbrVolumeOffset;
  if (gpt) {
    offset = kGptVolumeOffset;
    // Keeps the volume clear of the backup GPT at the end of the disk.
    totalSectors -= kGptBackupSectors;
  }
  uint8_t shift = 0;
  x.Setup(0, 0, startLba, totalSectors, offset, &shift, label, &target);
  if (gpt)
    x.BuildGpt();
  else if (offset)
    x.BuildMbr();
  x.BuildBootRegion();
  x.BuildBackupBootRegion();
  x.BuildFat();
  // Each step allocates behind the one before and reads its position, so the order is fixed, and
  // the first failure stops the chain. No sector has been written yet, so a volume that doesn't
  // fit leaves the medium as it was.
  if (x.BuildBitmap() || x.BuildUpcaseTable() || x.BuildRootDirectory()) return kExFatDoesNotFit;
  const uint64_t cluster = uint64_t(1) << shift;
  // The shift puts the point six clusters past the root directory's start on a multiple of
  // alignUnit. With the root at sector 8384, 64-sector clusters and a unit of 8192, the mark is
  // 8768, the next multiple 16384 and the shift 7616; the root moves to 16000, and 16000 + 384 =
  // 16384.
  const uint64_t mark = x.rootDirectory->first + 6 * cluster;
  x.ShiftLayout(roundUp(mark, alignUnit) - mark);
  // The volume must hold its cluster heap's system clusters after the shift.
  if (x.rootDirectory->first + cluster > startLba + totalSectors) return kExFatDoesNotFit;
  return x.Write();
}

}  // namespace sdk
