// The maker's flash controller behind the USB bridge of a "maker-usb" drive, as its vendor command
// blocks (first CDB byte 06h, 16 bytes) see it. The controller runs in one of three stages, which
// INQUIRY tells apart:
//   Firmware  the drive's own firmware: INQUIRY as the bridge answers it (the product text at 16);
//   Rom       the boot ROM, after the jump 06 B3 02 00 08: INQUIRY bytes 21-24 read "PRAM";
//   Isp       the in-system-programming code, after a header and a body were stored in the ROM
//             stage and the jump 06 B3 <mode | 4> FF: INQUIRY bytes 21-26 read "SORTER".
// Which stage knows which block:
//   every stage  INQUIRY, the jump to ROM 06 B3 (bit 2 of byte 2 clear), the flash IDs 06 56,
//                the challenges 06 64 00/01 and their answers 06 65 00/01, the info block
//                writes 06 06 01-04, the 528-byte data areas 06 05, the voltage table 06 15
//                (1088 bytes), the flash mode 06 77 99 (512), the flash bit configuration
//                06 57 "WCNF" (16), the direct flash, parameter and status commands 06 F6
//                (below; not in the ROM stage), and the bridge's flash-ID read 06 F0 79 10 (512 bytes out, byte 0
//                8Eh) then 06 F0 79 12 01 (the 06 56 page of chip-enable mode 0, 512 bytes in);
//                the power blocks CB F0 63 and CB F0 60 (no data, recorded);
//   Firmware, Isp  F3 00 42 00 (the image in 2048-byte sectors, LBA in 4-7 and count in 8-11 high
//                byte first, read or write by the data direction; another unit ends with INVALID
//                FIELD IN CDB);
//   Firmware     sector read 06 0A and write 06 0B with "VR" / "VW" in bytes 9-10 (LBA in 2-5,
//                count in 7-8, a subcode in byte 6 that is noted) on the drive's image;
//   Rom          ISP program 06 B1 / 06 B2, ISP status 06 B0 (8 or 64 bytes), read back 06 21 10,
//                ISP jump 06 B3
//                (bit 2 set; refused while no header and body are stored);
//   Isp          ISP version 06 E6 00, parameter block 06 E6 01, parameter commands 06 E6 02 and
//                06 E6 09, buffer indexes 06 FA, controller buffers 06 FD (read) and 06 FC
//                (write), sequencer trigger 06 FE, flash command 06 F6 CE.
// The direct flash commands work on the NAND array of sim/NandSequencer.h: byte 3 the mode, byte 4
// the CE, bytes 5-6 the block (over the dies of the CE) and 7-8 the page, little-endian, byte 9
// the option (40h marks SLC), bytes 10-11 the count:
//   EFh/EBh  page write, data then spare out (up to a page register); a count other than 1 or
//            mode bit 7 moves no data (recorded); a native write (no 40h) below a page of the
//            block programmed since its erase fails as a failed program does;
//   FFh/FBh, FEh/FCh  page and block read: count pages (at least 1) from the page, data and
//            spare as programmed, up to the transfer length;
//   F8h      frame read: byte 10 the frame, its share of the data then of the spare;
//   CEh      erase of the block (recorded with its erase option in bytes 9-10);
//   EEh/ECh  block write without data (recorded).
// and its parameter, table and status commands, in the firmware and ISP stages too (the boot ROM
// answers every 06 F6 with INVALID COMMAND OPERATION CODE):
//   BBh      parameter block: 00 stores the 1024 bytes out, 01 answers the block last stored;
//   15h      LDPC setting, up to 512 bytes out, recorded;
//   BFh      read-retry tables by bytes 4-7 (flags, address, CE, index): operation 00 stores the
//            table out, others answer the stored one in the length asked (zeros when none);
//   20h      the 16 nm TLC mode of byte 3, kept;
//   BCh      14 status bytes: byte 0 bit n for CE n, byte 7 bit n for CE 8 + n, set when the CE's
//            status read (as 70h answers it) is not E0h;
//   19h      the status byte of CE byte 4;
//   21h      512 bytes out, recorded;
//   02h, 40h, 47h, 50h, 22h  the reply a test set (zeros without one), recorded.
// A transfer that does not fit ends in CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN CDB; an
// address outside the array in LOGICAL BLOCK ADDRESS OUT OF RANGE; a failing block in MEDIUM
// ERROR, WRITE ERROR.
// Any other block, or a known one in a stage that does not know it, ends in CHECK CONDITION,
// ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE. A block whose data direction or length does
// not fit it ends with INVALID FIELD IN CDB.
//
// The stage is kept while the drive has power: closing and opening the drive keeps it; a power
// cycle (`powerCycle`, or the drive leaving and coming back through Drive::setPresent) starts the
// firmware again and forgets the stored program, the buffers and the records.
//
// Settings, all optional, in DriveSpec::sections["controller"]:
//   "ispVersion"       string  the 32-byte ISP version reply (zero-padded; 32 characters fill it
//                              with no terminator). Default "SMART ISP V1.00"
//   "flashIds"         object  per chip-enable mode ("0", "2", ...): an array of up to 8 entries,
//                              each an array of up to 16 bytes (one chip enable) or null (zeros).
//                              A mode without
//                              entries answers mode "0"'s; none at all answers zeros
//   "sramBuffer", "dataBuffer"  the buffer indexes 06 FA answers (bytes 4 and 5; default 02h, 04h)
//   "queryValue"       number  the 32-bit value 06 E6 09 answers, little-endian (default 0)
//   "sequencerData", "sequencerSram"  arrays of bytes: what a trigger in mode 2 or 3 leaves in
//                              the data buffer and in the SRAM buffer (repeated to fill 512 bytes
//                              a sector); default zeros
//   "ignoreRomJumps"   number  the first N jumps to ROM are taken but ignored (the stage stays)
//   "headerStatus", "bodyStatus"  the status byte 06 B0 answers after the header / the body
//                              (default 55h and A5h)
//   "readBackDiffers"  bool    read back answers the stored body with its first byte inverted
//   "silentAfterIspJump" bool  after the ISP jump every request fails (ERROR_SEM_TIMEOUT) until
//                              the drive is opened again
//   "startStage"       string  "firmware", "rom" or "isp": the stage at power-on
// and in DriveSpec::sections["vendor"]:
//   "authGuard"        object  {"start": [2], "mask": [2], "position": [4]}: the check words an
//                              answer 06 65 01 must carry (without it: the challenge sent back)
//   "preWriteGuard"    object  {"mask": [2], "position": [4]}: the even and odd byte sums of the
//                              challenge an answer 06 65 00 must carry (without it: any answer)
//   "guardInfoBlock"   bool    06 06 01 of 512 bytes and 06 06 04 are refused (CHECK CONDITION)
//                              unless the last 06 65 00 was accepted
//   "areas"            object  the data areas 06 05 reads, by name: the two letters of bytes 2-3,
//                              then for "RA" and "PY" the selector of bytes 4-5 ("RA FA 00" the
//                              e-fuse data, "RA F1 40" its older form, "PY 00 F6" the OPT area,
//                              "DI" the die information); each an array of up to 528 bytes.
//                              An area not set answers zeros; letters other than RA, DI and PY
//                              end with INVALID FIELD IN CDB
//   "voltage"          array   the 1088-byte reply of 06 15 (zero-padded; default zeros)
//   "flashMode"        array   the 512-byte reply of 06 77 99 (default zeros)
//   "bitConfiguration" array   the 16-byte reply of 06 57 "WCNF" <selector> (default zeros)
// A wrong answer ends in CHECK CONDITION, ILLEGAL REQUEST, INVALID FIELD IN PARAMETER LIST.
//
// Faults (sim/Fault.h) name a vendor block by its first two CDB bytes, (b0 << 8) | b1 (0x0621 the
// read back, 0x06B1 the ISP program); INQUIRY by its operation code 12h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sim {
class Drive;

namespace maker {

enum class Stage { Firmware, Rom, Isp };

// A block the controller took without acting on it beyond keeping it: the CDB and its data out.
struct RecordedBlock {
  std::array<uint8_t, 16> cdb{};
  std::vector<uint8_t> data;
};

Stage stage(Drive& d);
// Power off and on: the firmware stage (or "startStage"), nothing stored.
void powerCycle(Drive& d);

// What the ROM stage stored: the 512-byte header and the body (whole sectors).
std::vector<uint8_t> storedHeader(Drive& d);
std::vector<uint8_t> storedBody(Drive& d);
// The last 512-byte parameter block of 06 E6 01 (empty when none came).
std::vector<uint8_t> parameterBlock(Drive& d);
// The sequencer triggers 06 FE, the parameter commands 06 E6 02, the flash commands 06 F6 CE, the
// page writes that moved no data, the block writes, the 06 F6 commands with a test-set reply and
// the power blocks CB F0, oldest first (the newest 4096 kept).
std::vector<RecordedBlock> recordedBlocks(Drive& d);
// The contents of controller buffer `index` (empty when nothing was written there).
std::vector<uint8_t> buffer(Drive& d, uint8_t index);
// The info block the host wrote with 06 06 <layout> (1 the 6144-byte block, 2 U3, 3 temporary, 4
// layout 23); empty when none came. Kept over power cycles.
std::vector<uint8_t> infoBlock(Drive& d, uint8_t layout);
// What 06 F6 <sub> answers (zero-padded, cut to the transfer length) until the next power cycle:
// die information 02h, the byte query 40h, the flag query 47h, the program counts 50h, the
// write-protect read 22h, and the parameter block of a get (BBh; a set replaces it).
void setFlashCommandReply(Drive& d, uint8_t sub, const std::vector<uint8_t>& bytes);
// The read-retry table 06 F6 BF stored for the key (empty when none).
std::vector<uint8_t> retryTable(Drive& d, uint8_t flags, uint8_t address, uint8_t ce, uint8_t index);
// The 16 nm TLC mode 06 F6 20 last set.
uint8_t tlc16Mode(Drive& d);
// The LDPC mode 06 F6 15 last set (byte 3) and the eight dummy-count bytes it brought (its first
// eight data bytes); nullopt before any since power-on.
struct LdpcSetting {
  uint8_t mode = 0;
  std::array<uint8_t, 8> dummyCounts{};
};
std::optional<LdpcSetting> ldpcSetting(Drive& d);
// Sets what the next sequencer triggers in mode 2 or 3 leave in the data and the SRAM buffer
// (over the drive's "sequencerData" and "sequencerSram" settings).
void setSequencerFill(Drive& d, const std::vector<uint8_t>& data, const std::vector<uint8_t>& sram);
// Firmware with command banks: the firmware runs bank `loaded` (also after a power cycle), and
// `bankOf` gives the bank of each 06 sub-command by CDB byte 2; the ISP and buffer opcodes
// (06 E6, E7, FA to FF) are bank 8, sub-commands not listed are in every bank. In the firmware
// stage a block outside the loaded bank ends in CHECK CONDITION, ILLEGAL REQUEST, INVALID
// COMMAND OPERATION CODE, before any scripted answer. 06 F6 54 s (s KiB out) loads the bank named
// by the code's first byte; 06 F6 53 s (s KiB in) answers the loaded bank in byte 4.
void setCommandBanks(Drive& d, uint8_t loaded, const std::map<uint8_t, uint8_t>& bankOf);
uint8_t loadedBank(Drive& d);

}  // namespace maker
}  // namespace sim
