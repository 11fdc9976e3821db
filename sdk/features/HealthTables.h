// The bad-block and erase-count table records of the older family: the two dispatchers, the six
// bad-table builders and the erase-count builders.
//
// Codes: 0; 1 a page read of a dispatcher failed; 3 a builder's read failed; 99 the device is not
// supported, a geometry divisor it gives is 0, or its counts exceed the records' room (see
// api/UdvHealthRecords.h); any other value is the failing command's own code.
#pragma once

#include <cstdint>

#include "api/UdvHealthRecords.h"
#include "transport/ScsiCommander.h"

constexpr int kTableUnsupported = 99;

int GetSMARTBadTable(CSCSICommander& c, uint8_t drive, UDV_SMARTBadTable* records);
int GetEraseCountTable(CSCSICommander& c, uint8_t drive, UDV_EraseCountTable* records);

int BuildBadTableRawScan(CSCSICommander& c, uint8_t drive, UDV_SMARTBadTable* records);
int BuildBadTableSlotList(CSCSICommander& c, uint8_t drive, UDV_SMARTBadTable* records);
int BuildBadTableEntryList(CSCSICommander& c, uint8_t drive, UDV_SMARTBadTable* records);
int BuildBadTableCompact(CSCSICommander& c, uint8_t drive, UDV_SMARTBadTable* records);
int BuildBadTableLong(CSCSICommander& c, uint8_t drive, UDV_SMARTBadTable* records);
int BuildBadTableRecords(CSCSICommander& c, uint8_t drive, UDV_SMARTBadTable* records);
int BuildEraseCountPages(CSCSICommander& c, uint8_t drive, UDV_EraseCountTable* records);
int BuildEraseCountRanges(CSCSICommander& c, uint8_t drive, UDV_EraseCountTable* records);

// Frees every table address of the first `count` records and clears it.
void ReleaseEraseCountTables(UDV_EraseCountTable* records, uint32_t count);

// The position of a block number and plane in the bad-table and erase-count records.
struct TableGeometry {
  uint32_t u = 0, k = 0, q = 0, g = 0, c = 0, s0 = 0, r0 = 0, n = 0;
  uint8_t layout = 0;  // flash information byte 59
};
struct TablePosition {
  uint32_t r = 0, ce = 0, g = 0;
  int64_t s = 0;
};
// False when a divisor of the rule is 0. `alternativeUnit`, when given, is the unit the
// alternative numbering takes in place of b mod U.
bool TablePositionOf(const TableGeometry& geo, uint32_t b, uint32_t p, bool alternative, TablePosition& out,
                     const uint32_t* alternativeUnit = nullptr);
