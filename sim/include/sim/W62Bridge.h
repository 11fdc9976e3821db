// The maintenance side of the simulated W62 bridge (sim/src/sdk/W62Maintenance.cpp): the tunnel
// sub-commands of the ISP jump, the counters, the logs, the mapping tables, the flash pages, the
// parameter and chunked-write commands, and what the bridge recorded of them for tests to read.
//
// Keys of the drive's "sdk" section (each optional; the defaults are generated):
//   "ispDropOff"    true: after the ISP jump 0x02 completes, the drive leaves the bus until a
//                   test brings it back (Drive::setPresent)
//   "counters"      {"<tunnel offset>": hex of 16 bytes} for 0x82; default: bytes 0-3 the offset,
//                   4-7 the offset + 1, byte 8 the offset's low byte, the rest 0
//   "a0"            {"<offset>": hex} for 0xA0 (4096 bytes, zero-padded); default: byte i is
//                   (offset + i) & 0xFF
//   "logDirectory", "log10", "log32"   hex of the logs behind 0x88, 0x81/0x10 and 0x81/0x32
//                   (a read longer than the log gets 0xFF after the directory, zeros after the
//                   others); defaults: groups 01 00 10 20, 02 00 11 30, FF FF FF FF; bytes 0xE5,
//                   0x12, 0x0F; groups 0A 00 00 07, 05 00 00 09
//   "logUnits"      {"648" | "4225" | "12929": n}: the 0xE1 size query's answer for the log ids
//                   0x0288, 0x1081, 0x3281 (512-byte units; default: the log rounded up)
//   "log26"         hex of the 30720-byte log 0x81/0x26 (padded with 0xFF); default: boundaries
//                   1, 2, 3, 4 then 0 at bytes 258-267 and record words from byte 516
//   "log27"         hex of the 8192-byte table 0x81/0x27 (padded with 0xFF); default: value k
//                   at 2k
//   "log11"         hex of the 33792-byte table 0x81/0x11 (padded with 0xFF); default: offset
//                   table 0, 2, 4 then 0, four words from byte 1024
//   "blockTable"    [[ce, block], ...]: the drive-log block table of 0x81/0x20 (16384 bytes),
//                   8-byte entries followed by the end mark CE 0xFFFFFFFF ("blockTableEnd":
//                   false leaves it off; the rest of the reply is then zero)
//   "systemTable19" byte 19 of the system table 0x81/0x90 (0)
//   "flashPages"    [{"ce", "block", "page", "spare" (the word at 16384), "slc" (byte 8 = 1),
//                   "fill" (the data bytes; default (ce + block + page) & 0xFF)}]: the pages the
//                   page command 0xC0 returns (16896 bytes); any other page reads erased (0xFF,
//                   spare word 0xFFFFFFFF)
//   "inquiryHeader" INQUIRY bytes 0-3 as a little-endian word (0x02068000 is 00 80 06 02)
// Faults: "tunnelFail" (sim/src/sdk/SdkFamilies.cpp) also takes parameter << 8 | sub-command
// for the 0x81 reads (0x2081 fails only 0x81/0x20); a test sets an announcing field beyond the
// data (a size query, a boundary count, an offset table) through the keys above, and zero
// counts through "system" and the "SYSTEM" patches.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class Drive;

namespace w62 {

struct PageCommand {
  uint32_t ce = 0;
  uint32_t block = 0;
  uint32_t page = 0;
  uint32_t ldpc = 0;  // the LDPC mode the block carried (byte 49 high nibble, byte 60 above it)
};

struct ChunkWrite {
  uint32_t address = 0;
  uint32_t argument = 0;
  std::vector<uint8_t> data;
};

struct ParameterCommand {
  std::vector<uint8_t> block;  // the 512-byte tunnel block
  std::vector<uint8_t> data;
};

// What the bridge took since the drive's record was last cleared, in order.
struct BridgeRecord {
  std::vector<uint32_t> ispModes;            // 0x02: block byte 49
  std::vector<PageCommand> pages;            // 0xC0
  std::vector<ChunkWrite> writes;            // 0x12
  std::vector<ParameterCommand> parameters;  // 0x40
  std::vector<std::vector<uint8_t>> raw99;   // the raw 0x99 command's 4096 bytes
  uint32_t c7 = 0;
  uint32_t send03 = 0;
  std::vector<uint32_t> counterOffsets;  // 0x82
  std::vector<uint32_t> a0Offsets;       // 0xA0
};

BridgeRecord bridgeRecord(Drive& d);
void clearBridgeRecord(Drive& d);

}  // namespace w62
}  // namespace sim
