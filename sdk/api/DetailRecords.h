// The advanced-information record of the detail exports: 204 bytes, packed, a size word and
// zero-terminated texts of 33 bytes each.
#pragma once

#include <cstdint>

constexpr uint32_t kAdvancedInfoSize = 204;
constexpr uint32_t kAdvancedTextBytes = 33;
constexpr uint32_t kAdvancedController = 4;  // "9362-%02X" of the controller byte
constexpr uint32_t kAdvancedFirmware = 37;
constexpr uint32_t kAdvancedDate = 70;  // "20yy-mm-dd"
constexpr uint32_t kAdvancedMaker = 103;
constexpr uint32_t kAdvancedCell = 136;     // SLC, MLC, TLC or empty
constexpr uint32_t kAdvancedFlashId = 169;  // the identification bytes as text
constexpr uint32_t kAdvancedFlashFigure = 202;
constexpr uint32_t kAdvancedLun = 203;
