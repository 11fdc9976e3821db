// The 1024-byte flash parameter block the controller's firmware reads: geometry, cell type, chip
// enables, address layout, NAND command bytes and drive strengths, built from the flash parameter
// record and the settings keys. Building it also fills the record's page maps.
#pragma once

#include <cstdint>

#include "FH_Paramater.h"

class MyFlashInfo;

constexpr int FH_PARAM_BLOCK_BYTES = 1024;

// True when it failed (no die in the record: only bytes 0 to 4 are written). The settings file
// gives the [Sorting], [Special] and [Flash] keys; null gives their defaults.
bool ParamToBuffer(MyFlashInfo* db, FH_Paramater* fh, uint8_t* block, const char* settingsFile);
bool ParamToBufferDefault(MyFlashInfo* db, FH_Paramater* fh, uint8_t* block);
// Bytes 0x90 to 0xB5: the NAND command bytes of the record's maker.
void SetFlashCmd_Buffer(MyFlashInfo* db, FH_Paramater* fh, uint8_t* block);
