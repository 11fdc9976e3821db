// The request record of the pass-through layer: one ATA or SCSI command (start sector, sector
// count, command word) and the one contiguous buffer that goes to the driver as a whole
// (pass-through structure, gap, data). AtaCmd and ScsiCmd lay out and send it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/win32.h"

// A logical block address kept as two 32-bit halves, low half first, so that its 8 bytes also
// read as one little-endian 64-bit number.
struct Lba64 {
  uint32_t low = 0;
  uint32_t high = 0;

  Lba64() = default;
  Lba64(uint32_t lowHalf, uint32_t highHalf) : low(lowHalf), high(highHalf) {}
  explicit Lba64(uint64_t value) : low(static_cast<uint32_t>(value)), high(static_cast<uint32_t>(value >> 32)) {}

  uint64_t value() const { return (static_cast<uint64_t>(high) << 32) | low; }
  // Byte n (0 = bits 7..0) of the address, as the task files and CDBs take it.
  uint8_t byte(unsigned n) const { return static_cast<uint8_t>(value() >> (8 * n)); }

  Lba64 operator+(const Lba64& other) const;
  Lba64 operator+(uint32_t sectors) const;
  bool operator==(const Lba64& other) const { return low == other.low && high == other.high; }
  bool operator!=(const Lba64& other) const { return value() != other.value(); }
};
static_assert(sizeof(Lba64) == 8, "Lba64 is 8 bytes");

// Command word: bits 31..30 data direction (01 in, 10 out), 29..28 protocol (01 PIO, 10 DMA),
// 27..26 ATA addressing (01 28-bit, 10 48-bit), 15..8 ATA FEATURES, 7..0 opcode.
enum CmdCode : uint32_t {
  CMD_DEVICE_RESET = 0x04000008,
  CMD_ERASE_PREPARE = 0x040000F3,
  CMD_FREEZE_LOCK = 0x040000F5,
  CMD_SMART_ENABLE = 0x0400D8B0,
  CMD_SMART_DISABLE = 0x0400D9B0,
  CMD_INVALID_COMMAND = 0x0400FFFF,
  CMD_READ_SECTOR = 0x54000020,
  CMD_READ_SECTOR_EXT = 0x54000024,
  CMD_READ_BUFFER = 0x540000E4,
  CMD_IDENTIFY_DEVICE = 0x540000EC,
  CMD_SMART_READ_DATA = 0x5400D0B0,
  CMD_SMART_READ_THRESHOLD = 0x5400D1B0,
  CMD_SMART_READ_LOG = 0x5400D5B0,
  CMD_READ_SECTOR_48B = 0x58000024,
  CMD_READ_DMA_EXT = 0x64000025,
  CMD_READ_DMA = 0x640000C8,
  CMD_READ_DMA_48B = 0x68000025,
  CMD_WRITE_SECTOR = 0x94000030,
  CMD_WRITE_SECTOR_EXT = 0x94000034,
  CMD_DOWNLOAD_MICROCODE = 0x94000092,
  CMD_WRITE_BUFFER = 0x940000E8,
  CMD_SET_PASSWORD = 0x940000F1,
  CMD_UNLOCK = 0x940000F2,
  CMD_ERASE_UNIT = 0x940000F4,
  CMD_DISABLE_PASSWORD = 0x940000F6,
  CMD_SMART_WRITE_LOG = 0x9400D6B0,
  CMD_WRITE_DMA_EXT = 0xA4000035,
  CMD_WRITE_DMA = 0xA40000CA,
  SCSI_INVALID_COMMAND = 0x0000FFFF,
  SCSI_INQUIRY = 0x40000012,
  SCSI_READ_06 = 0x50000008,
  SCSI_READ_10 = 0x50000028,
  SCSI_READ_12 = 0x500000A8,
  SCSI_READ_16 = 0x50000088,
  SCSI_READ_32 = 0x5000007F,
  SCSI_WRITE_06 = 0x9000000A,
  SCSI_WRITE_10 = 0x9000002A,
  SCSI_WRITE_12 = 0x900000AA,
  SCSI_WRITE_16 = 0x9000008A,
  SCSI_WRITE_32 = 0x9000007F,
};

// Outcome of decoding a command's returned registers or sense data; 0 is success.
enum CmdError : int {
  CMD_ERROR_NONE = 0,
  CMD_ERROR_OPEN = 1,
  CMD_ERROR_IOCTL = 2,
  CMD_ERROR_EXEC = 3,
  CMD_ERROR_CCTO = 4,
  CMD_ERROR_EOM = 5,
  CMD_ERROR_ABORT = 6,
  CMD_ERROR_IDNF = 7,
  CMD_ERROR_UNC = 8,
  CMD_ERROR_ICRC = 9,
  CMD_ERROR_UNKN = 10,
};

constexpr uint32_t kSectorSize = 512;  // bytes, for every drive this layer talks to
// Bytes of sense data the SCSI pass-through asks the driver for (SenseInfoLength).
constexpr size_t kSenseAreaSize = 64;

// Sense decoders. `length` is how many sense bytes `sense` holds; bytes past it count as absent.
// No sense data at all (null or empty) reports no error, as all-zero sense data does.
CmdError decodeFixedSense(const uint8_t* sense, size_t length = kSenseAreaSize);
CmdError decodeDescriptorSense(const uint8_t* sense, size_t length = kSenseAreaSize);

class CmdBase {
 public:
  CmdBase() = default;
  virtual ~CmdBase() = default;
  CmdBase(const CmdBase&) = delete;
  CmdBase& operator=(const CmdBase&) = delete;

  // Frees the current buffer and, when the three sizes add up to more than zero, allocates a
  // zeroed one of that size. The command kinds set the sizes first.
  void allocateBuffer();
  uint8_t* rawBuffer() const { return buffer.get(); }
  // Start of the data area; null while no buffer is allocated.
  uint8_t* data() const { return buffer ? buffer.get() + headerSize + extraSize : nullptr; }
  uint32_t bufferSize() const { return headerSize + extraSize + dataSize; }

  uint8_t feature() const { return static_cast<uint8_t>(command >> 8); }
  uint8_t opcode() const { return static_cast<uint8_t>(command); }
  uint64_t lbaValue() const { return lba.value(); }

  bool hasData() const { return command >= 0x40000000u; }
  bool isDataIn() const { return (command >> 30) == 1; }
  bool isDataOut() const { return (command >> 30) == 2; }
  bool isPio() const { return ((command >> 28) & 3) == 1; }
  bool isDma() const { return ((command >> 28) & 3) == 2; }
  bool is48Bit() const { return ((command >> 26) & 3) == 2; }

  // Fill the data area for a write: the pattern tiled from its start, then every sector stamped
  // with its address and `stampCount` (see stampSectors). An empty pattern leaves the data as it
  // is and only stamps it.
  void fillPattern(const uint8_t* pattern, uint32_t patternLength, uint32_t stampCount);
  // The same with a pattern of 1 to 512 bytes from the C library's generator, which is
  // deliberately left unseeded here.
  void fillRandom(uint32_t stampCount);

  // Back to a new record's fields; the buffer stays.
  void clear();
  void releaseBuffer();

  // The command kinds' initialise step: the fields, the sizes and a new zeroed buffer. False,
  // leaving no buffer, when the data would not fit one 32-bit transfer.
  bool prepare(uint64_t lbaValue, uint32_t sectors, uint32_t commandWord, uint32_t header, uint32_t extra);
  // One device request with the buffer as input and output: in go the header and extra bytes
  // (and the data of a data-out command), back may come the whole buffer. False when the call
  // fails or the reply is shorter than `minimumReply` bytes; `returned` is what came back.
  bool exchange(HANDLE drive, DWORD ioctl, DWORD minimumReply, DWORD& returned);

  Lba64 lba;
  uint32_t count = 0;                       // sectors of kSectorSize bytes
  uint32_t command = SCSI_INVALID_COMMAND;  // a CmdCode
  std::unique_ptr<uint8_t[]> buffer;
  uint32_t headerSize = 0;  // bytes of pass-through structure at the start of the buffer
  uint32_t extraSize = 0;   // bytes between that structure and the data
  uint32_t dataSize = 0;    // always count * kSectorSize after initialisation

 private:
  // Sectors that both `count` and the allocated data area cover, so that a record whose count
  // changed after allocation never writes past its buffer.
  uint32_t fillableSectors() const;
  void stampSectors(uint32_t stampCount);
};
