// The 7871 controller of the maker's USB drives: a "maker-usb" SDK device (a "KLU" drive of
// presets::makerNvmeBridge, say) with a "controller7871" section. The controller runs one of six
// codes, its running mode, which INQUIRY (12 00 00 00 FF 00) tells apart:
//   BootCode (2)        product bytes 16-24 "7871 PRAM"
//   Burner (3)          product bytes 16-24 "7871 SQLC"
//   Firmware (4)        the drive's own texts, byte 127 BAh
//   Rdt (5)             product bytes 20-22 "RDT"
//   FirmwareBurner (6)  the drive's own texts, byte 127 BBh
//   RmaBurner (7)       the drive's own texts, byte 127 BCh
//
// Firmware and RDT mode take 16-byte vendor CDBs. The W35 model (sim/SdkDevice.h) answers most of
// them; the 7871 model adds the jump 06 B3 00/01/02 (taken without the key), the relink 06 00 CD n,
// the e-fuse banks 06 00 FD 16 i (512 bytes in), the information reads 06 00 FD 13 (4096),
// 06 00 FD 14/15/17, 06 00 80 (4096), 06 32 (data in, zeros) and the PSID write 06 00 A6 (32 bytes
// out), byte 247 of the version page 06 05 and bytes 76-83 of the info block (the sector count).
//
// Boot code and burners take no CDB but INQUIRY and the bridge tunnel 06 FE C0-C3, whose command
// blocks (byte 0 D0h/D1h/D2h, bytes 40-43 the data length / 4 rounded down, byte 48 the sub-op)
// they answer here; a failure shows in completion byte 15 (byte 4 the error code, byte 2 the erase
// and byte 3 the preformat busy). Sub-ops:
//   00h  the access key in bytes 52-55 (a wrong one fails in every mode). The boot code takes
//        nothing else before the key since it was entered; burners and RDT take all without it;
//   02h  jump, byte 49: 0 firmware, 1 boot code, 2 program RAM (the image starts in the mode its
//        burner header names; without a good header the drive stays where it is). A burner takes
//        the jump without reading a completion for it;
//   12h  program RAM (boot code): byte 49 0 or 4 (last), or 2 or 6 (last) in the memory form, at
//        chunk index (byte 54) x 64 KiB; the memory form names the whole image's size in bytes
//        56-59, which no chunk passes and the last one ends at;
//   66h  a CDB tunnelled in a D1 block's first 512 data bytes (its data out behind them); a data-in
//        CDB answers through the D2 66h block after it. 06 F6 and 06 56 go to the flash
//        controller's handlers (sim/MakerController.h); 06 F6 41 resets the burner, 06 F6 4A 02/03
//        trims (the value in byte 4 recorded) or reads an e-fuse bank, 06 F6 99 is recorded; the
//        burners take 06 F6 00, 09, 0F, 18, 25, 43, 56, 5A, 5B, 5D, 99, A5 and CC recorded (data
//        in zeros);
//   80h  flash ID in boot code (512, CE 0's ID at 384-389), system information in RDT and RMA
//        burner (4096); 90h flash IDs: RDT with byte 59 = 8 32 packed 8-byte IDs, firmware and RMA
//        burners 16-byte entries (512);
//   81h  byte 49 = 1 the info block (RMA burner, 6144); byte 49 = 90h the e-fuse bank of byte 52
//        (firmware and RMA burners, 512); 03h e-fuse trim (firmware burner, D0h, word byte 53 and
//        bit byte 54 below 32, recorded), 8Dh RMA information
//        (4096), 88h block status (512), 8Eh mode information (RMA burner and RDT);
//   50h 'P', 56h 'V', 57h 'W', 58h 'X'  kept (the latest of each readable); in the burners an
//        'X' for a write (byte 49 0; four 32-byte entries) gives the spare of the page the next
//        script with data programs: entry i's first 16 bytes at spare byte 16 x i, the page's data
//        past what 'Q' sent erased (FFh); it is used once; 10h preformat and 08h
//        erase (busy and error code as a test sets them; the preformat as D0h, or D1h with its
//        parameters out); 11h, 30h, C0h, F1h, F3h, 53h, 60h, E0h,
//        D2h, 88h, 33h, B2h, B1h, 32h, 36h, F6h recorded, data in zeros or the bytes a test set.
// Any other sub-op fails (byte 15).
//
// Relink 06 00 CD n: the drive leaves the bus (handles open on it fail from then on), opens of its
// paths fail "relinkFailedOpens" times, then it is back in firmware mode ("relinkMode"); when info
// block byte 1524 was 33h, version page byte 247 is 0 from then on (unless "relinkKeepsSwitch").
//
// Power-on (the machine opened, maker::powerCycle, the drive back on the bus): "startMode" (or the
// boot code when the stage model's "startStage" is "rom"), the key and the program RAM forgotten.
// A drive whose stage model starts in its ISP stage ("startStage": "isp") runs that code instead.
//
// Settings in DriveSpec::sections["controller7871"], all optional:
//   "startMode"          number 2-7 (default 4)
//   "versionSwitch"      byte 247 of the version page at first power-on (default 0)
//   "relinkFailedOpens"  number (default 0), "relinkMode" number (default 4),
//   "relinkKeepsSwitch"  bool
//   "efuse"              {"<bank>": hex of up to 512 bytes}
// Faults: a FailRequest or Delay on 06 FE C0..C3 (opcode 0x06FEC0 ...); a CommandBlock fault per
// sub-op (opcode 0x78710000 | sub-op); INQUIRY by its opcode 12h. The "sdk" section's "tunnelFail"
// list and its "script" answers (sim/SdkDevice.h) reach these sub-ops too (the key excepted from
// the script). The vendor journal records the running mode of each request.
//
// The burners' flash (modes 3, 6 and 7, through the 66h tunnel): the direct flash commands of
// sim/MakerController.h on the NAND array of sim/NandSequencer.h, with these differences:
//   EFh/EBh  a one-page write carries the page data and then its spare: P + 64 or P + 512 bytes
//            (the flash's "spareBytes" must hold that spare); any other length is refused;
//   F8h      a frame read answers 4160 or 4608 bytes: the 4096 data bytes of the frame of byte 10,
//            then the page's spare from its start;
//   15h      the LDPC setting also in 1024 bytes out (the first 512 taken);
//   BFh      sub-mode 2 answers the OTP retry area (8192 bytes) of (CE byte 6, die offset byte 5,
//            pass byte 7, flags byte 4) a test set, and a die and pass without one CHECK
//            CONDITION, MEDIUM ERROR, UNRECOVERED READ ERROR; sub-mode 3 the base retry registers
//            of the CE in bytes 0-7 (8192 bytes). Sub-modes 0 and 1 are the table store.
//   The 3-D forms of EFh, EBh, F8h and FFh (byte 9 bit 2) are refused (CHECK CONDITION, INVALID
//   FIELD IN CDB) unless the controller's e-fuse bits 783 and 939 (bank 3, bits 15 and 171) are
//   both set: they say that its flash is a 3-D one.
// Block numbers count die d from d x the flash's "dieStride". The faults of the array are those of
// sim/NandSequencer.h (setReadBitFlips, setProgramFails, setEraseFails).
//
// Firmware blocks: a flash block whose page 0 carries 'I' at spare byte 6 holds a code block (the
// ID page, the header page, the code pages, the trailer, pad, table and retry-record pages and the
// code-pointer page, each with its 16-byte record at the start of the spare). At power-on (in
// firmware mode) and on every jump to the firmware the boot code looks, CE 0 first and blocks
// upwards, for the first such block whose ID and code-pointer pages read (marks and CRCs as below).
// That code-pointer page's block table decides: u16 at 272 + 4 x CE + 2 x slot, slots 0 and 1 of
// each CE in that order, FFFFh none; on Micron and Intel flash (maker 2Ch, 89h) the value is 4 x
// the block unless ID byte 35 is 3Bh. The drive boots the first named block whose code block
// checks, and no block the table does not name: the ID page reads "ID" with the code CRC of its
// 4096 bytes (bytes 20-23 zero) at 20-23, the code-pointer page at the index of ID bytes 36-37
// reads "CP" with its CRC at 4-7, and every non-empty section entry's pages hold a section of that
// CRC.
// The entries must describe the header page's image: each section's sectors as its section table
// (header bytes 128-137) gives them, its pages as the update fills them (KiB / page KiB, rounded
// up), the sections one after the other from page 2.
// When those CRCs and check values are all zero (as the sequencer code write leaves them), the
// pages and entries must still be where they say but no CRC is checked; a non-zero one is checked
// with all the others. The boot reads the pages as the firmware's reads do: the bits a test flips
// in a page's reads (setReadBitFlips) are flipped for it too, and a page whose reads do not
// correct reads as zeros.
// The version text of the header page (bytes 16-25 up to a NUL, CR or LF) becomes the drive's
// revision and its "sdk" section's "firmware", and the machine is saved. A flash that was never
// programmed nor erased runs the built-in firmware; any other flash where no firmware block
// checks (or none is left) leaves the drive in the boot code. The code CRC's seed is the
// "controller7871" setting "codeSeed" (default kCodeSeed).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {
class Drive;

namespace c7871 {

enum class Mode : uint8_t { BootCode = 2, Burner = 3, Firmware = 4, Rdt = 5, FirmwareBurner = 6, RmaBurner = 7 };

// The simulator's burner header, at the start of an image in program RAM: the mark, the mode the
// burner starts in (3, 6 or 7), the image's whole length (little-endian) and the 32-bit sum of
// every byte after the header.
constexpr char kBurnerMark[8] = {'Q', 'S', 'B', 'U', 'R', 'N', 'E', 'R'};
constexpr size_t kBurnerModeAt = 8;
constexpr size_t kBurnerLengthAt = 12;
constexpr size_t kBurnerSumAt = 16;
constexpr size_t kBurnerHeaderBytes = 32;
constexpr size_t kProgramRamBytes = 4u << 20;
constexpr size_t kEfuseBanks = 8;
constexpr size_t kEfuseBankBytes = 512;
// The key of the boot code's command blocks (the W35 model's tunnel key).
constexpr uint32_t kAccessKey = 0x6B3D91A7;

bool isDrive(const Drive& d);
// The running mode now (Firmware for a drive that is not a 7871 drive).
Mode mode(Drive& d);
// What program RAM holds since the drive entered the boot code (up to the last byte written).
std::vector<uint8_t> programRam(Drive& d);
// E-fuse bank `bank` (512 bytes) and one bit of it (bit n: byte n / 8, bit n % 8).
std::vector<uint8_t> efuseBank(Drive& d, uint8_t bank);
void setEfuseBit(Drive& d, uint8_t bank, uint32_t bit, bool on);
// The e-fuse trim requests since power-on, oldest first: word x 32 + bit of the firmware burner's
// 03h block (bytes 53 and 54), or the value of a tunnelled 06 F6 4A 02.
std::vector<uint16_t> efuseTrims(Drive& d);
// The latest command block of sub-op 'P', 'V', 'W' or 'X' (or any recorded sub-op): its 512
// bytes, then its data out; empty when none came since power-on.
std::vector<uint8_t> latestBlock(Drive& d, uint8_t subOp);
// The command blocks the boot code and burners took since power-on, oldest first (512 bytes each).
std::vector<std::vector<uint8_t>> recordedBlocks(Drive& d);
// Data in of a recorded sub-op (zero-padded, cut to the length).
void setBlockReply(Drive& d, uint8_t subOp, const std::vector<uint8_t>& bytes);
// Preformat (10h) or erase (08h): the completion shows busy for `reads` reads (-1: for good),
// then clears it; byte 4 holds `error` throughout.
void setBusy(Drive& d, uint8_t subOp, int reads, uint8_t error);
// Byte 247 of the version page (non-zero: the drive needs the switch to bulk-only transport).
void setVersionSwitch(Drive& d, uint8_t value);
uint8_t versionSwitch(Drive& d);
// Every completion of sub-op `subOp` shows `value` in byte `byte` (0-511) until the next
// power-on, over what the drive would put there (an erase whose preformat byte stays set, say).
void setCompletionByte(Drive& d, uint8_t subOp, size_t byte, uint8_t value);
// The drive's code restarts into `m` just before the INQUIRY that follows `after` more INQUIRYs it
// answers (power-ons between them count on), so that INQUIRY and what comes after find it there.
// Once. Entering the boot code forgets the key and program RAM, as a jump there does; nothing else
// changes. Throws std::invalid_argument for a drive that is not a 7871 drive.
void restartAtInquiry(Drive& d, Mode m, unsigned after);
// The seed words of code pages the 7871 firmware expects (the command set's seed table).
constexpr uint8_t kSeedTable[32] = {0x3A, 0x71, 0xC5, 0x0E, 0x94, 0x2B, 0xE8, 0x57, 0x6D, 0xB0, 0x13,
                                    0xFA, 0x48, 0xD9, 0x82, 0x25, 0xCE, 0x07, 0x5B, 0xA4, 0x1F, 0x96,
                                    0x3C, 0xE1, 0x70, 0x4D, 0xB8, 0x29, 0xF5, 0x62, 0x8A, 0xD3};

// --- The burners' flash ---

// A bit of table byte `byte` flipped in the listed copies (0-7) of an OTP retry area, in the table
// bytes or in their complement.
struct OtpCorruption {
  uint32_t byte = 0;
  uint8_t bit = 0;
  std::vector<uint8_t> copies;
  bool complement = false;
};
// The OTP retry area of (CE, die offset, pass, flags) built from a table of n x r bytes: N at byte
// 512, R at 520, from 528 eight copies of the table each followed by its complement.
void setOtpRetryArea(Drive& d, uint8_t ce, uint8_t dieOffset, uint8_t pass, uint8_t flags, uint8_t n, uint8_t r,
                     const std::vector<uint8_t>& table, const std::vector<OtpCorruption>& corruptions = {});
// The area as raw bytes (zero-padded or cut to 8192).
void setOtpRetryAreaBytes(Drive& d, uint8_t ce, uint8_t dieOffset, uint8_t pass, uint8_t flags,
                          const std::vector<uint8_t>& bytes);
void setRetryBaseRegisters(Drive& d, uint8_t ce, const std::array<uint8_t, 8>& registers);
// CDB bytes 12-23 of the burner's last one-page write (EFh/EBh) of (CE, block, page): the spare
// marker at 12-15, the 3-D seed at 19-22 (a kind-9 marker's data bytes at 19-23); empty when none
// came.
std::vector<uint8_t> pageWriteFields(Drive& d, uint8_t ce, uint16_t block, uint16_t page);

// --- Firmware blocks ---

constexpr uint16_t kCodeSeed = 0x8299;
constexpr size_t kCodeIdPageBytes = 4096;
constexpr size_t kCodeTrailerBytes = 2560;
// The code CRC: CRC-32 of polynomial 04C11DB7h run bit-reflected from the bit reversal of the
// seed, no final XOR, over size / 4 little-endian words.
uint32_t codeCrc(const uint8_t* bytes, size_t size, uint16_t seed = kCodeSeed);

// What a code block is made of. The image: "CODE BLOCK" 55 AA AA 55 00 FF, the version text at
// 16-25, six u16 section sector counts at 128, the sections from 512, then the 2560-byte trailer.
struct CodeBlock {
  std::vector<uint8_t> image;
  std::vector<uint8_t> idPage;        // id_page.bin (zero-padded to 4096 bytes), its ECC mode set
  std::vector<uint8_t> padPage;       // the pad page's bytes (cut to the page)
  std::vector<uint8_t> hynixTable;    // 'T' pages when not empty
  std::vector<uint8_t> retryRecords;  // the 'R' page when not empty
  // The code-pointer page's block table: u16 at 272 + 2 x slot, slot 2 x CE + 0 or 1 (0xFFFF slots
  // left as they are). The boot runs only the blocks it names.
  std::vector<uint16_t> blockTable;
};
// The image starts with the code image's mark; the version text of its header (bytes 16-25 up to
// a NUL, CR or LF), as the boot reads it.
bool hasCodeMark(const std::vector<uint8_t>& image);
std::string codeVersion(const uint8_t* header);
// Writes the code block as the update lays it out into block `block` (a die-adjusted number) of
// CE `ce`, which must be erased; throws std::invalid_argument when it does not fit the block, the
// image is not a code image or the ID page's byte 32 names no ECC mode (0 to 8).
void writeCodeBlock(Drive& d, uint8_t ce, uint32_t block, const CodeBlock& code);
// Page 0 of the block with the record of a banking (BB FF FF FF) or DBT (B0 AA AA DF) block.
enum class BlockMark { Banking, Dbt };
void writeBlockMark(Drive& d, uint8_t ce, uint32_t block, BlockMark mark);
// The 16-byte metadata record of a page type ('I', 'H', 'C', 'S', 'A', 'T', 'R', 'P', 'D').
std::array<uint8_t, 16> pageRecord(char type, uint8_t section = 0);

}  // namespace c7871
}  // namespace sim
