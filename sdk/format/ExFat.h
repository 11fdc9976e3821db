// The library's own exFAT writer: `CExFat` builds a whole exFAT volume and the partition table in
// front of it (none, an MBR, or a GUID partition table with a reserved and a basic data
// partition) in memory; `CMyExFat` writes it through the export's command target.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/FormatTarget.h"

namespace sdk {

extern const uint8_t kExFatUpcaseTable[5836];
constexpr uint32_t kExFatUpcaseChecksum = 0xE619D30D;

// Results of FormatExFat besides 0 and a failing write's own result.
constexpr int kExFatNoTarget = 1;    // target kind unset, unknown or a HID path; or 0 sectors
constexpr int kExFatNoUnit = 2;      // alignment unit 0
constexpr int kExFatDoesNotFit = 3;  // the system structures outgrow the area, the first FAT sector or the bitmap byte

// The boot checksum of the exFAT specification over `bytes` bytes of the boot region (bytes 106,
// 107 and 112 of the first sector skipped), and the table checksum of the up-case table.
uint32_t ExFatBootChecksum(const uint8_t* region, size_t bytes);
uint32_t ExFatTableChecksum(const uint8_t* table, size_t bytes);

// One GUID as the writer draws it: a, b1..b8 (each mod 255), c.
struct GptGuidDraws {
  uint32_t a = 0;
  uint32_t b[8] = {};
  uint32_t c = 0;
};
// "%08x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%08x" of (c, b8, b7, b6, b5, b4, b3, b2, b1, a).
std::string GptGuidText(const GptGuidDraws& draws);
// A GUID in its usual text form to its 16 bytes in the GPT's order (the first three groups
// little-endian); false when the text is not one.
bool ParseGuidText(const std::string& text, uint8_t out[16]);
// UEFI CRC-32 (reflected 0xEDB88320, initial and final inversion).
uint32_t GptCrc32(const uint8_t* data, size_t bytes);

class CExFat {
 public:
  struct Region {
    std::vector<uint8_t> data;
    uint64_t first = 0;  // sector
    uint32_t count = 0;  // sectors written
  };

  CExFat();
  virtual ~CExFat();
  CExFat(const CExFat&) = delete;
  CExFat& operator=(const CExFat&) = delete;

  // Slot 0: the volume's parameters; the cluster shift chosen is returned through `clusterShift`.
  virtual int Init(uint8_t letter, uint64_t layoutShift, uint64_t startSector, uint64_t sectors,
                   uint64_t partitionOffset, uint8_t* clusterShift, const char* label);
  // Slot 1: writes every built structure in the writer's order.
  virtual int Write();
  // Slots 2 and 3: write nothing here.
  virtual int WriteSectors(uint8_t letter, uint64_t first, uint32_t count, const uint8_t* data);
  virtual int WriteSectorsMulti(uint8_t letter, uint32_t first, uint32_t count, const uint8_t* data);

  static uint8_t ChooseClusterShift(uint64_t sectors);

  void BuildMbr();
  void BuildGpt();
  void BuildProtectiveMbr();
  void BuildGptEntries();
  void BuildGptHeader();
  void BuildBackupGptHeader();
  void BuildBootRegion();
  void BuildBackupBootRegion();
  void BuildFat();
  // 0, or 1 when the structures need more clusters than the first FAT sector and the bitmap's
  // first byte describe.
  int BuildBitmap();
  int BuildUpcaseTable();
  int BuildRootDirectory();
  void ShiftLayout(uint64_t shift);

  // Fields.
  uint8_t clearFirst = 0;
  uint64_t lastSector = 0;
  Region* mbr = nullptr;
  Region* bootRegion = nullptr;
  Region* backupBootRegion = nullptr;
  Region* fat = nullptr;
  Region* bitmap = nullptr;
  Region* upcase = nullptr;
  uint8_t upcaseFirstCluster = 0;
  Region* rootDirectory = nullptr;
  uint64_t layoutShift = 0;
  Region* protectiveMbr = nullptr;
  Region* gptHeader = nullptr;
  Region* gptEntries = nullptr;
  Region* backupGptHeader = nullptr;
  Region* backupGptEntries = nullptr;  // not owned: the same array as gptEntries
  uint64_t volumeEnd = 0;
  uint64_t partitionOffset = 0;
  uint64_t startSector = 0;
  uint8_t clusterShift = 0;
  uint8_t driveLetter = 0;
  uint16_t label[11] = {};

 protected:
  uint32_t clusterSectors() const { return 1u << clusterShift; }
  uint64_t rootFirstSector() const { return rootDirectory ? rootDirectory->first : 0; }

 private:
  Region* region(Region*& slot, size_t bytes);
  void finishBootRegion(Region& r);
  // Allocates one cluster of a chain in the first FAT sector; 0 when none is left.
  uint32_t allocateCluster(uint32_t previous);
  uint32_t bitmapClusters() const;
};

class CMyExFat : public CExFat {
 public:
  CMyExFat() = default;
  ~CMyExFat() override = default;

  // Init, then aims the writes at the caller's target.
  int Setup(uint8_t letter, uint64_t layoutShift, uint64_t startSector, uint64_t sectors, uint64_t partitionOffset,
            uint8_t* clusterShift, const char* label, CFormatTarget* target);

  int WriteSectors(uint8_t letter, uint64_t first, uint32_t count, const uint8_t* data) override;
  int WriteSectorsMulti(uint8_t letter, uint32_t first, uint32_t count, const uint8_t* data) override;

  CFormatTarget* target = nullptr;
  uint8_t useVendorWrite = 0;
  uint32_t lun = 0xFFFFFFFF;
};

// exFAT on `totalSectors` sectors from `startLba`: no table up to 0x200000 sectors, an MBR with
// the volume at 7552 while the last sector fits 32 bits, a GPT with the volume at 32768 above.
int FormatExFat(CFormatTarget& target, uint32_t startLba, uint64_t totalSectors, uint32_t lun, const char* label,
                uint8_t useVendorWrite, uint32_t alignUnit);

}  // namespace sdk
