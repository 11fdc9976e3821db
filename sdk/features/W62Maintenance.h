// The W62 family's maintenance and diagnostic bodies: ISP jump, counters, the drive's logs and
// mapping tables, raw parameter commands, small status readers, single commands, a chunked copy,
// the identity flag byte and the target partition's sector reads. Each takes the drive argument
// first and returns a UDV_RESULT code; no export reaches most of them (sdk/api/W62Entries.cpp).
#pragma once

#include <cstdint>

#include "platform/win32.h"

class CSCSIFunction;
struct DeviceRecord;

// Entries that the log readers prepare (all ones) and at most decode.
constexpr uint32_t kW62LogEntries = 32640;
// Log 0x26: boundary values at area byte 512 + 4k (k < 128), record words at 1024 + 8i and
// 20-byte records; its 30720 bytes hold at most this many words, and the caller's areas are
// sized for them: 1024 + 8 x 7551 bytes and 7551 x 20 bytes.
constexpr uint32_t kW62Log26Words = 7551;
constexpr uint32_t kW62Log26AreaBytes = 1024 + 8 * kW62Log26Words;
// Mapping dump: 4096 virtual-block entries of 24 bytes, at most 65536 mapping entries of 48.
constexpr uint32_t kW62VirtualBlocks = 4096;
constexpr uint32_t kW62MappingEntries = 65536;
constexpr uint32_t kW62MappingEntryBytes = 48;

struct W62LogDirectoryEntry {
  uint32_t word[5];
};
struct W62Log10Entry {
  uint32_t word[4];
};
struct W62Log32Entry {
  uint32_t word[5];
};
struct W62Log26Record {
  uint32_t word[4];
  uint8_t last;
  uint8_t unused[3];
};
struct W62VirtualBlock {
  uint64_t index;
  uint64_t value;
  uint64_t scaled;
};

int W62_JumpISP(uint8_t drive, uint32_t mode);
int W62_ReadCounters(uint8_t drive, uint64_t offset, uint64_t* out);
int W62_ReadLogDirectory(uint8_t drive, W62LogDirectoryEntry* table);
int W62_SendCommand40(uint8_t drive, const uint8_t* record, uint32_t length, uint8_t* data);
// `record` is the body's own copy (224 bytes): its fields are set for the page command.
int W62_SendParameterBlock(uint8_t drive, uint8_t* record, uint32_t length, uint8_t* buffer);
int W62_ReadLog10(uint8_t drive, W62Log10Entry* table, uint32_t* size);
int W62_ReadLog32(uint8_t drive, W62Log32Entry* table, uint32_t* size);
int W62_ReadLog26(uint8_t drive, uint8_t* area, W62Log26Record* records);
int W62_DumpL2PBVBMapping(uint8_t drive, uint8_t* mapping, W62VirtualBlock* virtualBlocks);
int W62_ReadSecurityState(uint8_t drive, uint32_t* out);
int W62_Inquiry(uint8_t drive, uint32_t* out);
int W62_SendC7(uint8_t drive);
int W62_Send03(uint8_t drive);
int W62_ReadSystemTable(uint8_t drive, uint32_t* out);
int W62_ReadIdentity(uint8_t drive, uint32_t* out);
int W62_WriteIdentity(uint8_t drive, uint8_t flag);
int W62_CommandA0(uint8_t drive, uint8_t* out, uint64_t offset);
int W62_ChunkedCopy(uint8_t drive, uint32_t total, const uint8_t* source);
int W62_ReadSectorTargetPartition(uint8_t drive, uint32_t lba, uint32_t count, uint8_t* buffer);
// Copies the drive's log pages of the flash into dated folders and files of the current folder.
int W62_DumpDriveLog(uint8_t drive, uint32_t dumpType, uint32_t subType);

namespace w62detail {
// The volume of LUN 0 locked and dismounted for a body, released when it ends. `take` gives 50
// for a volume that cannot be opened; a lock that fails is printed and leaves the handle invalid.
struct VolumeLock {
  HANDLE handle = INVALID_HANDLE_VALUE;
  int take(CSCSIFunction& f, const DeviceRecord& record);
  ~VolumeLock();
};
}  // namespace w62detail
