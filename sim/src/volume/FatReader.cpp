// FAT and exFAT as far as a volume listing needs them: type, label, serial, cluster geometry and
// the number of free clusters, counted from the allocation itself (as fsck.fat and dump.exfat
// count them) rather than taken from the free-count hints, which may be stale.
#include <algorithm>
#include <cstring>

#include "volume/FileSystems.h"

namespace sim::volume {

namespace {

constexpr uint64_t kMaxChainClusters = 1u << 20;  // bounds a root-folder walk on a damaged volume

template <typename T>
T le(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return v;
}

bool isPowerOfTwo(uint64_t v) {
  return v && !(v & (v - 1));
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Latin-1 bytes of an 8.3 label to UTF-8.
std::string latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Calls fn(entry) for the FAT entries of clusters 2 .. clusters + 1, reading the FAT in pieces
// of at most 1 MiB (the FAT of a large FAT32 volume runs to hundreds of MiB).
template <typename Fn>
bool forEachFatEntry(const ExtentDevice& dev, uint64_t fatOffset, int bits, uint64_t clusters, Fn&& fn) {
  const uint64_t last = clusters + 2;
  if (bits == 12) {
    std::vector<uint8_t> fat((last * 3 + 1) / 2 + 1, 0);
    if (!dev.read(fatOffset, fat.data(), fat.size() - 1)) return false;
    for (uint64_t c = 2; c < last; ++c) {
      const uint16_t v = le<uint16_t>(&fat[c * 3 / 2]);
      fn((c & 1) ? (v >> 4) : (v & 0x0FFF));
    }
    return true;
  }
  const uint64_t entryBytes = bits / 8;
  constexpr uint64_t kChunkEntries = (1 << 20) / 4;
  std::vector<uint8_t> buf(kChunkEntries * entryBytes);
  for (uint64_t c = 2; c < last; c += kChunkEntries) {
    const uint64_t n = std::min(kChunkEntries, last - c);
    if (!dev.read(fatOffset + c * entryBytes, buf.data(), n * entryBytes)) return false;
    for (uint64_t i = 0; i < n; ++i)
      fn(bits == 16 ? le<uint16_t>(&buf[i * 2]) : (le<uint32_t>(&buf[i * 4]) & 0x0FFFFFFF));
  }
  return true;
}

}  // namespace

bool readFat(const ExtentDevice& dev, FileSystemInfo& out) {
  uint8_t bs[512];
  if (!dev.read(0, bs, sizeof bs) || bs[510] != 0x55 || bs[511] != 0xAA) return false;
  const uint32_t bytesPerSector = le<uint16_t>(bs + 11);
  const uint32_t sectorsPerCluster = bs[13];
  const uint32_t reserved = le<uint16_t>(bs + 14);
  const uint32_t fats = bs[16];
  const uint32_t rootEntries = le<uint16_t>(bs + 17);
  const uint64_t totalSectors = le<uint16_t>(bs + 19) ? le<uint16_t>(bs + 19) : le<uint32_t>(bs + 32);
  const uint64_t fatSectors = le<uint16_t>(bs + 22) ? le<uint16_t>(bs + 22) : le<uint32_t>(bs + 36);
  if (bytesPerSector < 512 || bytesPerSector > 4096 || !isPowerOfTwo(bytesPerSector) ||
      !isPowerOfTwo(sectorsPerCluster) || reserved == 0 || fats == 0 || fatSectors == 0)
    return false;
  const uint64_t rootSectors = (uint64_t(rootEntries) * 32 + bytesPerSector - 1) / bytesPerSector;
  const uint64_t dataStart = reserved + fats * fatSectors + rootSectors;
  if (totalSectors <= dataStart || totalSectors * bytesPerSector > dev.size()) return false;
  const uint64_t clusters = (totalSectors - dataStart) / sectorsPerCluster;
  // The type follows from the number of clusters alone, as the FAT specification rules.
  const int bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
  if ((bits == 32) != (rootEntries == 0)) return false;
  if (fatSectors * bytesPerSector * 8 < (clusters + 2) * uint64_t(bits)) return false;

  const uint64_t fatOffset = uint64_t(reserved) * bytesPerSector;
  const uint64_t clusterBytes = uint64_t(sectorsPerCluster) * bytesPerSector;
  uint64_t freeClusters = 0;
  if (!forEachFatEntry(dev, fatOffset, bits, clusters, [&freeClusters](uint32_t e) { freeClusters += e == 0; }))
    return false;

  // The label is the root folder's volume-label entry, as Windows reads it; the copy in the boot
  // sector is only a hint ("NO NAME" when none was given).
  std::vector<uint8_t> root;
  if (bits == 32) {
    uint64_t cluster = le<uint32_t>(bs + 44) & 0x0FFFFFFF;
    std::vector<uint64_t> chain;
    while (cluster >= 2 && cluster < clusters + 2 && chain.size() < kMaxChainClusters) {
      chain.push_back(cluster);
      uint32_t next = 0;
      const uint64_t at = fatOffset + cluster * 4;
      uint8_t e[4];
      if (!dev.read(at, e, 4)) return false;
      next = le<uint32_t>(e) & 0x0FFFFFFF;
      if (next < 2 || next >= 0x0FFFFFF8) break;
      cluster = next;
    }
    for (uint64_t c : chain) {
      const size_t at = root.size();
      root.resize(at + clusterBytes);
      if (!dev.read((dataStart + (c - 2) * sectorsPerCluster) * bytesPerSector, root.data() + at, clusterBytes))
        return false;
    }
  } else {
    root.resize(rootSectors * bytesPerSector);
    if (!dev.read((reserved + fats * fatSectors) * bytesPerSector, root.data(), root.size())) return false;
  }
  std::string label;
  for (size_t at = 0; at + 32 <= root.size(); at += 32) {
    const uint8_t* e = &root[at];
    if (e[0] == 0x00) break;
    if (e[0] == 0xE5 || (e[11] & 0x3F) == 0x0F) continue;  // deleted, or a long-name piece
    if (e[11] & 0x08) {
      label = latin1ToUtf8(trimRight(std::string(reinterpret_cast<const char*>(e), 11)));
      break;
    }
  }

  out.type = bits == 32 ? "FAT32" : "FAT";
  out.label = label;
  out.serial = le<uint32_t>(bs + (bits == 32 ? 67 : 39));
  out.bytesPerSector = bytesPerSector;
  out.bytesPerCluster = static_cast<uint32_t>(clusterBytes);
  out.totalClusters = clusters;
  out.freeClusters = freeClusters;
  return true;
}

bool readExFat(const ExtentDevice& dev, FileSystemInfo& out) {
  uint8_t bs[512];
  if (!dev.read(0, bs, sizeof bs) || std::memcmp(bs + 3, "EXFAT   ", 8) != 0) return false;
  const uint32_t sectorShift = bs[108];
  const uint32_t clusterShift = bs[109];
  if (sectorShift < 9 || sectorShift > 12 || sectorShift + clusterShift > 25) return false;
  const uint64_t sectorBytes = 1ull << sectorShift;
  const uint64_t clusterBytes = sectorBytes << clusterShift;
  const uint64_t fatOffset = uint64_t(le<uint32_t>(bs + 80)) * sectorBytes;
  const uint64_t heapOffset = uint64_t(le<uint32_t>(bs + 88)) * sectorBytes;
  const uint64_t clusters = le<uint32_t>(bs + 92);
  if (heapOffset + clusters * clusterBytes > dev.size()) return false;

  auto clusterAt = [&](uint64_t c) { return heapOffset + (c - 2) * clusterBytes; };
  // Follows the FAT chain; a zero entry marks a contiguous allocation without a chain.
  auto chainOf = [&](uint64_t first, uint64_t count) {
    std::vector<uint64_t> chain;
    uint64_t c = first;
    while (c >= 2 && c < clusters + 2 && chain.size() < std::min(count, kMaxChainClusters)) {
      chain.push_back(c);
      uint8_t e[4];
      if (!dev.read(fatOffset + c * 4, e, 4)) break;
      const uint32_t next = le<uint32_t>(e);
      if (next == 0) {
        ++c;
      } else if (next >= 0xFFFFFFF7u) {
        break;
      } else {
        c = next;
      }
    }
    return chain;
  };

  std::string label;
  uint64_t bitmapCluster = 0, bitmapBytes = 0;
  for (uint64_t c : chainOf(le<uint32_t>(bs + 96), kMaxChainClusters)) {
    std::vector<uint8_t> buf(clusterBytes);
    if (!dev.read(clusterAt(c), buf.data(), buf.size())) return false;
    bool end = false;
    for (size_t at = 0; at + 32 <= buf.size(); at += 32) {
      const uint8_t* e = &buf[at];
      if (e[0] == 0x00) {
        end = true;
        break;
      }
      if (e[0] == 0x83) {  // volume label: a count and up to 11 UTF-16 characters
        std::u16string text;
        for (int i = 0; i < std::min<int>(e[1], 11); ++i) text.push_back(le<uint16_t>(e + 2 + 2 * i));
        label = sim::utf16ToUtf8(text);
      } else if (e[0] == 0x81 && !(e[1] & 1) && bitmapBytes == 0) {  // the first allocation bitmap
        bitmapCluster = le<uint32_t>(e + 20);
        bitmapBytes = le<uint64_t>(e + 24);
      }
    }
    if (end) break;
  }
  if (bitmapBytes < (clusters + 7) / 8) return false;

  uint64_t used = 0, bit = 0;
  for (uint64_t c : chainOf(bitmapCluster, (bitmapBytes + clusterBytes - 1) / clusterBytes)) {
    std::vector<uint8_t> buf(clusterBytes);
    if (!dev.read(clusterAt(c), buf.data(), buf.size())) return false;
    for (uint8_t b : buf) {
      for (int i = 0; i < 8 && bit < clusters; ++i, ++bit) used += (b >> i) & 1;
      if (bit >= clusters) break;
    }
    if (bit >= clusters) break;
  }
  if (bit < clusters) return false;

  out.type = "exFAT";
  out.label = label;
  out.serial = le<uint32_t>(bs + 100);
  out.bytesPerSector = static_cast<uint32_t>(sectorBytes);
  out.bytesPerCluster = static_cast<uint32_t>(clusterBytes);
  out.totalClusters = clusters;
  out.freeClusters = clusters - used;
  return true;
}

}  // namespace sim::volume
