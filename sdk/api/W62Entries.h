// Entry points of the W62 maintenance bodies that the library holds but does not export: each
// runs the export frame (75 before initialisation, 20 for a drive argument that is not a letter
// outside index mode, the opening and filter, 100 for another family) and then its body. The
// drive-log dump's entry runs its body directly.
#pragma once

#include <cstdint>

#include "api/UdvRecords.h"
#include "api/UdvResult.h"
#include "features/W62Maintenance.h"

struct W62ParameterRecord {
  uint8_t bytes[224];
};

UDV_RESULT W62Entry_ReadPage19(uint8_t drive, W62Page19Record* record);
UDV_RESULT W62Entry_JumpISP(uint8_t drive, uint32_t mode);
UDV_RESULT W62Entry_ReadCounters(uint8_t drive, uint64_t offset, uint64_t* out);
UDV_RESULT W62Entry_ReadLogDirectory(uint8_t drive, W62LogDirectoryEntry* table);
UDV_RESULT W62Entry_ReadFlashIds(uint8_t drive, uint8_t* out);
UDV_RESULT W62Entry_SendCommand40(uint8_t drive, const uint8_t* record, uint32_t length, uint8_t* data);
// The record goes by value: the body changes its own copy only.
UDV_RESULT W62Entry_SendParameterBlock(uint8_t drive, W62ParameterRecord record, uint32_t length, uint8_t* buffer);
UDV_RESULT W62Entry_ReadLog10(uint8_t drive, W62Log10Entry* table, uint32_t* size);
UDV_RESULT W62Entry_ReadLog32(uint8_t drive, W62Log32Entry* table, uint32_t* size);
UDV_RESULT W62Entry_ReadLog26(uint8_t drive, uint8_t* area, W62Log26Record* records);
UDV_RESULT W62Entry_DumpMapping(uint8_t drive, uint8_t* mapping, W62VirtualBlock* virtualBlocks);
UDV_RESULT W62Entry_SecureFirmwareUpdate(uint8_t drive, uint32_t mode);
UDV_RESULT W62Entry_ReadSecurityState(uint8_t drive, uint32_t* out);
UDV_RESULT W62Entry_Inquiry(uint8_t drive, uint32_t* out);
UDV_RESULT W62Entry_SendC7(uint8_t drive);
UDV_RESULT W62Entry_DumpDriveLog(uint8_t drive, uint32_t dumpType, uint32_t subType);
UDV_RESULT W62Entry_ChunkedCopy(uint8_t drive, uint32_t total, const uint8_t* source);
UDV_RESULT W62Entry_ReadSystemTable(uint8_t drive, uint32_t* out);
UDV_RESULT W62Entry_Send03(uint8_t drive);
UDV_RESULT W62Entry_ReadIdentity(uint8_t drive, uint32_t* out);
UDV_RESULT W62Entry_WriteIdentity(uint8_t drive, uint8_t flag);
UDV_RESULT W62Entry_CommandA0(uint8_t drive, uint8_t* out, uint64_t offset);
