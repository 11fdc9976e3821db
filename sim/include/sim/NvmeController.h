// The NVMe controller core of a simulated NVMe SSD. It speaks admin submission entries, data
// buffers and completion status only; the transports (Windows storage protocol requests, the
// storage firmware requests, the RAID driver's miniport requests, SCSI translation) turn Windows
// requests into these commands.
//
// What it keeps in the drive's sections["nvme"] (NvmeConfig::fromJson/toJson), all optional:
//   vendorId, subsystemVendorId, serial, model, version, namespaceSectors ([sectors of namespace
//   2, 3, ...]; namespace 1 is the drive image), blockSize (512 or 4096: the LBA format the
//   namespaces are formatted with; Identify Namespace lists both and FLBAS picks this one, and
//   NSZE and the I/O commands count blocks of it; sizes in the description stay 512-byte
//   sectors), oacs, sanicap, lpa, mdts, fwug, edstt (minutes),
//   shortSelfTestSeconds, extendedSelfTestSeconds (0: as EDSTT announces), fpiSupported,
//   wctemp, cctemp (kelvin), slot1ReadOnly,
//   activationWithoutReset, slots (revision of each slot, 1 to 7 of them), activeSlot,
//   pendingSlot (0 none), runningRevision (the one Identify reports), health {temperature (kelvin), availableSpare,
//   spareThreshold, percentageUsed, criticalWarning, dataUnitsRead, dataUnitsWritten, hostReads, hostWrites,
//   busyMinutes, powerCycles, powerOnHours, unsafeShutdowns, mediaErrors, errorLogEntries (each a
//   number, or [low, high] for a 128-bit value), warningTempMinutes, criticalTempMinutes,
//   sensors [kelvin...]}, selfTestLog [{code, result, powerOnHours, segment, nsid, failingLba}]
//   (newest first), selfTestFailure {segment, lba} (the next test that completes fails there),
//   with "result" a result code other than 7 (failed segment),
//   sanitizeSeconds, formatSeconds, firmwareInfo {imagePayloadAlignment, imagePayloadMaxSize,
//   slotCount} (what the drivers report in their firmware information instead of what they
//   derive from the controller: quirks of odd drivers), protocolReply {version, size, dataOffset,
//   dataLength} (the numbers an odd driver writes into the descriptor of its protocol-specific
//   answers; the data go where dataOffset says, as far as the buffer holds them),
//   behindRaidDriver (the drive sits behind the RAID driver: the Windows NVMe requests fail and
//   "\\.\ScsiN:" answers the driver's miniport requests), raidMiniport (the RAID driver's miniport
//   answers while the Windows NVMe requests keep working), openFabricsDriver (the OpenFabrics
//   miniport serves the drive: the Windows NVMe requests fail and "\\.\ScsiN:" answers its
//   "NvmeMini" pass-through, admin commands and Flush/Write/Read on namespace 1),
//   vendor {"D1": {data (hex text), dw0, sct, sc}, ...} (the answer of each vendor opcode C0h-C2h,
//   D0h-D2h, E0h-E2h: the data a reading opcode returns, zero-padded; a status to fail with).
//
// Firmware images: the core accepts an image that starts with "QSFW", holds its total length
// (u32, little-endian) at byte 4 and its 8-character revision at byte 8, and ends (at that length)
// with the FNV-1a hash (u32) of all bytes before it; bytes past the length are padding.
// makeFirmwareImage() builds one.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

class DiskImage;

// One submission queue entry. The data pointers are not used: the data travel in the request.
struct NvmeCommand {
  uint32_t cdw0 = 0;  // opcode in bits 7:0
  uint32_t nsid = 0;
  uint32_t cdw2 = 0;
  uint32_t cdw3 = 0;
  uint64_t mptr = 0;
  uint64_t prp1 = 0;
  uint64_t prp2 = 0;
  uint32_t cdw10 = 0;
  uint32_t cdw11 = 0;
  uint32_t cdw12 = 0;
  uint32_t cdw13 = 0;
  uint32_t cdw14 = 0;
  uint32_t cdw15 = 0;

  uint8_t opcode() const { return static_cast<uint8_t>(cdw0 & 0xFF); }
  // The 64 bytes of the entry, little-endian, as a host places them in the queue.
  static NvmeCommand fromBytes(const uint8_t* entry);
  std::array<uint8_t, 64> toBytes() const;
};

// Status code types and the status codes the core returns.
namespace nvme {
constexpr uint8_t kSctGeneric = 0;
constexpr uint8_t kSctCommandSpecific = 1;
constexpr uint8_t kSctMediaError = 2;

constexpr uint8_t kScSuccess = 0x00;
constexpr uint8_t kScInvalidOpcode = 0x01;
constexpr uint8_t kScInvalidField = 0x02;
constexpr uint8_t kScDataTransferError = 0x04;
constexpr uint8_t kScInternalError = 0x06;
constexpr uint8_t kScInvalidNamespace = 0x0B;
constexpr uint8_t kScSanitizeInProgress = 0x1D;
constexpr uint8_t kScFormatInProgress = 0x84;  // generic (command set specific range)

// Command specific (type 1).
constexpr uint8_t kScInvalidFirmwareSlot = 0x06;
constexpr uint8_t kScInvalidFirmwareImage = 0x07;
constexpr uint8_t kScFirmwareNeedsConventionalReset = 0x0B;
constexpr uint8_t kScInvalidFormat = 0x0A;
constexpr uint8_t kScOverlappingRange = 0x14;
constexpr uint8_t kScSelfTestInProgress = 0x1D;

// NVM command set (I/O queue).
constexpr uint8_t kOpFlush = 0x00;
constexpr uint8_t kOpWrite = 0x01;
constexpr uint8_t kOpRead = 0x02;
constexpr uint8_t kScLbaOutOfRange = 0x80;         // generic, NVM command set
constexpr uint8_t kScWriteFault = 0x80;            // media error
constexpr uint8_t kScUnrecoveredReadError = 0x81;  // media error

// The controller maker's vendor admin commands C0h-C2h, D0h-D2h and E0h-E2h.
bool isVendorOpcode(uint8_t opcode);

constexpr uint8_t kOpGetLogPage = 0x02;
constexpr uint8_t kOpIdentify = 0x06;
constexpr uint8_t kOpFirmwareCommit = 0x10;
constexpr uint8_t kOpFirmwareDownload = 0x11;
constexpr uint8_t kOpDeviceSelfTest = 0x14;
constexpr uint8_t kOpFormatNvm = 0x80;
constexpr uint8_t kOpSanitize = 0x84;

constexpr uint8_t kLogError = 0x01;
constexpr uint8_t kLogHealth = 0x02;
constexpr uint8_t kLogFirmwareSlot = 0x03;
constexpr uint8_t kLogSelfTest = 0x06;
constexpr uint8_t kLogSanitizeStatus = 0x81;

// Self-test codes (CDW10 bits 3:0) and results (bits 3:0 of a log entry's first byte).
constexpr uint8_t kSelfTestShort = 0x1;
constexpr uint8_t kSelfTestExtended = 0x2;
constexpr uint8_t kSelfTestAbort = 0xF;
constexpr uint8_t kResultPassed = 0x0;
constexpr uint8_t kResultAbortedByCommand = 0x1;
constexpr uint8_t kResultAbortedByReset = 0x2;
constexpr uint8_t kResultAbortedByFormat = 0x4;
constexpr uint8_t kResultFailedSegment = 0x7;
constexpr uint8_t kResultAbortedBySanitize = 0x9;
}  // namespace nvme

struct NvmeCompletion {
  uint32_t dw0 = 0;    // command specific result
  uint8_t sct = 0;     // status code type
  uint8_t sc = 0;      // status code
  uint32_t bytes = 0;  // data bytes moved

  bool ok() const { return sct == 0 && sc == 0; }
  // The 15-bit status field of the completion entry (SC in bits 7:0, SCT in bits 10:8).
  uint16_t status() const { return static_cast<uint16_t>(sc | (sct & 7) << 8); }
};

struct NvmeSelfTestEntry {
  uint8_t code = 0;    // 1 short, 2 extended
  uint8_t result = 0;  // 0 passed, 1 aborted by command, 2 by reset, 7 failed segment, ...
  uint64_t powerOnHours = 0;
  uint8_t segment = 0;
  uint32_t nsid = 0;
  uint64_t failingLba = 0;
  bool lbaValid = false;
};

struct NvmeConfig {
  uint16_t vendorId = 0x1E4B;
  uint16_t subsystemVendorId = 0x1E4B;
  std::string serial;
  std::string model;
  uint32_t version = 0x00010400;
  uint64_t sectors = 0;                    // namespace 1, 512-byte blocks
  std::vector<uint64_t> namespaceSectors;  // namespaces 2, 3, ...
  uint32_t blockSize = 512;                // bytes per block of the LBA format in use: 512 or 4096
  int64_t reportedNamespaceCount = -1;     // Identify Controller NN; -1: the namespaces there are
  uint16_t oacs = 0x0017;                  // security send/receive, Format NVM, firmware commands, self-test
  uint32_t sanicap = 0x3;                  // crypto erase and block erase
  // Command effects log and Get Log Page offsets (bit 2), as drives of NVMe 1.2.1 and later have.
  uint8_t lpa = 0x06;
  uint8_t mdts = 5;     // 2^5 pages of 4 KiB: 128 KiB per command
  uint8_t fwug = 1;     // firmware pieces in 4 KiB units
  uint16_t edstt = 10;  // minutes
  uint32_t shortSelfTestSeconds = 120;
  uint32_t extendedSelfTestSeconds = 0;  // how long the extended test runs; 0: as EDSTT announces
  bool fpiSupported = true;
  uint16_t wctemp = 353;  // kelvin
  uint16_t cctemp = 358;
  bool slot1ReadOnly = true;
  bool activationWithoutReset = false;
  std::vector<std::string> slots;  // revision per slot; empty text for an empty slot
  uint8_t activeSlot = 1;
  uint8_t pendingSlot = 0;
  // What runs: the active slot's image as it was loaded at the last reset or activation (a new
  // image placed into the active slot runs only from the next reset on).
  std::string runningRevision;
  uint32_t sanitizeSeconds = 60;
  uint32_t formatSeconds = 10;
  // Driver quirks: reported instead of the derived values when not -1.
  int64_t reportedPayloadAlignment = -1;
  int64_t reportedPayloadMaxSize = -1;
  int64_t reportedSlotCount = -1;
  int64_t replyVersion = -1;
  int64_t replySize = -1;
  int64_t replyDataOffset = -1;
  int64_t replyDataLength = -1;
  bool behindRaidDriver = false;
  bool raidMiniport = false;
  bool openFabricsDriver = false;

  // What a vendor command answers: the data a reading opcode returns (zero-padded), the
  // completion's dword 0, and a status to fail with (sct/sc not both 0).
  struct VendorReply {
    std::vector<uint8_t> data;
    uint32_t dw0 = 0;
    uint8_t sct = 0;
    uint8_t sc = 0;
  };
  std::map<uint8_t, VendorReply> vendorReplies;

  struct Health {
    uint8_t criticalWarning = 0;
    uint16_t temperature = 310;  // kelvin
    uint8_t availableSpare = 100;
    uint8_t spareThreshold = 10;
    uint8_t percentageUsed = 2;
    std::pair<uint64_t, uint64_t> dataUnitsRead{8233412, 0};  // low, high 64 bits
    std::pair<uint64_t, uint64_t> dataUnitsWritten{5524180, 0};
    std::pair<uint64_t, uint64_t> hostReads{96120455, 0};
    std::pair<uint64_t, uint64_t> hostWrites{71844213, 0};
    std::pair<uint64_t, uint64_t> busyMinutes{912, 0};
    std::pair<uint64_t, uint64_t> powerCycles{618, 0};
    std::pair<uint64_t, uint64_t> powerOnHours{2741, 0};
    std::pair<uint64_t, uint64_t> unsafeShutdowns{37, 0};
    std::pair<uint64_t, uint64_t> mediaErrors{0, 0};
    std::pair<uint64_t, uint64_t> errorLogEntries{12, 0};
    uint32_t warningTempMinutes = 0;
    uint32_t criticalTempMinutes = 0;
    std::vector<uint16_t> sensors{310, 305};
  } health;

  std::vector<NvmeSelfTestEntry> selfTestLog;  // newest first, at most 20
  bool failNextSelfTest = false;
  uint8_t failSegment = 0;
  uint64_t failLba = 0;
  uint8_t failResult = 7;

  // What the drive's descriptor texts and capacity give when the section leaves them out: the
  // model, serial and sectors, and three slots (slot 1 the read-only factory image, slot 2 the
  // active one, slot 3 empty) holding `revision`.
  void fillMissing(const std::string& model, const std::string& serial, const std::string& revision, uint64_t sectors);

  static NvmeConfig fromJson(const nlohmann::json& j);
  nlohmann::json toJson() const;
};

// A firmware image the core accepts (see the header comment); `size` at least 20 bytes.
std::vector<uint8_t> makeFirmwareImage(const std::string& revision, size_t size);
// True, with the image's revision, when `image` (padding allowed after it) is one the core accepts.
bool checkFirmwareImage(const std::vector<uint8_t>& image, std::string& revision);

class NvmeController {
 public:
  // Opening the drive is a power-on: a pending firmware activation takes effect.
  // `timeScale` multiplies the durations of self-tests, sanitize and format.
  NvmeController(NvmeConfig cfg, DiskImage& image, double timeScale);

  // One admin command. `data` carries the data both ways: for a command that sends data it is
  // what the host sent; for one that returns data it is sized by the host's transfer length and
  // the controller fills what it returns (at most that).
  NvmeCompletion admin(const NvmeCommand& cmd, std::vector<uint8_t>& data);
  // One NVM command of the I/O queue: Flush, Write and Read on namespace 1 (the drive image);
  // `data` as for admin().
  NvmeCompletion io(const NvmeCommand& cmd, std::vector<uint8_t>& data);
  // The vendor commands received, oldest first (the newest 64), as they arrived.
  std::vector<NvmeCommand> vendorCommands();

  // A power cycle: pending firmware becomes active, a running self-test ends as aborted by a
  // reset, an unfinished firmware download is dropped, the power-cycle count grows.
  void powerCycle();

  // The composite temperature that the health log reports from now on, in kelvin (a drive that
  // warms up while a program watches it).
  void setTemperature(uint16_t kelvin);

  // The state to persist (operations that ended meanwhile are completed first).
  NvmeConfig config();
  std::string firmwareRevision();
  bool behindRaidDriver() const { return cfg_.behindRaidDriver; }
  // Bytes per block of the LBA format in use (512 or 4096): the disk's sector size.
  uint32_t blockSize() const { return cfg_.blockSize; }
  bool hasRaidMiniport() const { return cfg_.behindRaidDriver || cfg_.raidMiniport; }
  bool openFabricsDriver() const { return cfg_.openFabricsDriver; }
  // The Windows NVMe driver serves the drive (neither the RAID driver nor the OpenFabrics
  // miniport does).
  bool windowsNvmeDriver() const { return !cfg_.behindRaidDriver && !cfg_.openFabricsDriver; }

  std::array<uint8_t, 4096> identifyController();
  // Empty (all zero) for a namespace that does not exist.
  std::array<uint8_t, 4096> identifyNamespace(uint32_t nsid);
  std::array<uint8_t, 512> healthLog();
  std::array<uint8_t, 564> selfTestLog();
  std::array<uint8_t, 512> firmwareSlotLog();
  std::array<uint8_t, 512> sanitizeStatusLog();

 private:
  struct Running {
    bool active = false;
    uint8_t code = 0;  // self-test code, sanitize action or format
    uint32_t nsid = 0;
    uint64_t startMs = 0;
    uint64_t durationMs = 0;
  };

  void advance();  // completes the operations whose time is up
  uint64_t nowMs() const;
  uint64_t scaled(uint64_t ms) const;
  uint8_t percentDone(const Running& r) const;
  uint64_t powerOnHours() const;
  void recordSelfTest(uint8_t code, uint8_t result, uint32_t nsid, uint8_t segment, uint64_t lba, bool lbaValid);
  void eraseUserData();
  bool namespaceExists(uint32_t nsid) const;
  // The namespace's size in blocks of the format in use (NSZE); a tail short of a block is not
  // addressable.
  uint64_t namespaceBlocks(uint32_t nsid) const;
  // The index of the LBA format in use in the Identify Namespace list.
  uint8_t formatInUse() const { return cfg_.blockSize == 4096 ? 1 : 0; }
  uint8_t slotCount() const;

  NvmeCompletion getLogPage(const NvmeCommand& cmd, std::vector<uint8_t>& data);
  NvmeCompletion identify(const NvmeCommand& cmd, std::vector<uint8_t>& data);
  NvmeCompletion deviceSelfTest(const NvmeCommand& cmd);
  NvmeCompletion firmwareDownload(const NvmeCommand& cmd, const std::vector<uint8_t>& data);
  NvmeCompletion firmwareCommit(const NvmeCommand& cmd);
  NvmeCompletion formatNvm(const NvmeCommand& cmd);
  NvmeCompletion sanitize(const NvmeCommand& cmd);
  NvmeCompletion vendor(const NvmeCommand& cmd, std::vector<uint8_t>& data);

  NvmeConfig cfg_;
  DiskImage& image_;
  double timeScale_;
  uint64_t createdMs_;
  Running selfTest_;
  Running sanitize_;
  Running format_;
  uint8_t lastSanitizeStatus_ = 0;                         // 0 never sanitized, 1 completed, 3 failed
  std::vector<uint8_t> download_;                          // the firmware image pieces received so far
  std::vector<std::pair<uint64_t, uint64_t>> downloaded_;  // byte ranges received
  std::vector<NvmeCommand> vendorReceived_;
  std::mutex mutex_;
};

}  // namespace sim
