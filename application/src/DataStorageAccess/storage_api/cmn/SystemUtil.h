// The system utilities' own SCSI request path: one CDB with an optional data phase sent to an
// open drive by SCSI pass-through (buffered or direct, as the adapter asks), its sense data
// decoded into the request's context, and the requests built on it: the maker's bridge health
// block, SANITIZE, and ATA commands through SAT ATA PASS-THROUGH(12) with their S.M.A.R.T. front
// end. Every request runs synchronously on the caller's thread and reports failure as 0.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

// One byte in the context.
enum _eDataTransferDirection : uint8_t {
  XFER_NO_DATA = 0,
  XFER_DATA_IN = 1,   // device to host
  XFER_DATA_OUT = 2,  // host to device
};

// The CDB length in bytes; CDB_LEN_UNKNOWN is refused.
enum _eCDBLen : uint8_t {
  CDB_LEN_6 = 6,
  CDB_LEN_10 = 10,
  CDB_LEN_12 = 12,
  CDB_LEN_16 = 16,
  CDB_LEN_32 = 32,
  CDB_LEN_UNKNOWN = 33,
};

constexpr uint32_t kScsiContextSenseSize = 252;  // bytes of the context's own sense area
constexpr uint32_t kScsiDefaultTimeOut = 15;     // seconds, when the context leaves it 0

// One request, owned by its caller and zeroed before use.
struct _tScsiContext {
  HANDLE handle;
  uint32_t alignmentMask;  // AlignmentMask of the adapter descriptor, 0 without one
  uint8_t srbType;         // SrbType of the adapter descriptor; 1 selects the direct transport
  SCSI_ADDRESS address;    // path, target and LUN go into the request
  uint8_t cdb[64];         // the transports send the first 16 bytes
  uint8_t cdbLength;
  uint8_t direction;  // _eDataTransferDirection
  uint8_t* data;
  uint32_t dataLength;
  uint8_t* sense;  // where the transports put the sense bytes
  uint32_t senseLength;
  uint32_t timeOut;  // seconds; 0 means kScsiDefaultTimeOut
  uint8_t senseArea[kScsiContextSenseSize];
  uint32_t lastError;    // Windows error right after the I/O control call
  uint8_t responseCode;  // sense byte 0
  uint8_t senseKey;      // the SCSI status when the sense data is in no known format
  uint8_t asc;
  uint8_t ascq;
};

// Sends `cdb` with its data phase and collects the sense data: 1 sent, 0 refused or not sent.
// `sense` may be null (the context's own area is used then).
int scsiSendCdb(_tScsiContext* ctx, uint8_t* cdb, _eCDBLen cdbLength, uint8_t* data, uint32_t dataLength,
                _eDataTransferDirection direction, uint8_t* sense, uint32_t senseLength);
// The two transports of a prepared context: 1 when the I/O control call succeeded.
int sendSCSIPassThrough(_tScsiContext* ctx);
int sendSCSIPassThrough_Direct(_tScsiContext* ctx);

// The adapter's alignment mask and request-block type (0 and 0 when the adapter has no
// descriptor): 1 done, 0 when the queries failed.
int QueryPropertyForDevice(HANDLE handle, uint32_t* alignmentMask, uint8_t* srbType);
// The drive's SCSI address; on failure port, path, target and LUN are FFh. Nonzero on success.
BOOL GetSCSIAddress(HANDLE handle, SCSI_ADDRESS* address);
// "%u - %s\n" with the code and the system's English text for it, to the standard output.
void PrintWin32Error(uint32_t code);

// The maker's USB-NVMe bridge health block (E6h 02h), 512 bytes in the NVMe SMART / Health
// layout, copied to `out` on success.
int ScsiBridgeHealthCmd(HANDLE handle, uint8_t out[512]);
// SANITIZE (48h) on a context the caller prepared; service action 1 (OVERWRITE) sends the
// parameter list, the others no data. 1 when sent.
int ScsiSanitizeCmd(_tScsiContext* prepared, uint8_t serviceAction, bool immed, bool znr, bool ause,
                    uint16_t parameterLength, uint8_t* parameters);

// One ATA command for SystemUtil::ATASatCommand.
struct ATATaskFile {
  uint32_t direction;  // _eDataTransferDirection
  uint8_t command;
  uint8_t features;
  uint8_t lbaLow;
  uint8_t lbaMid;
  uint8_t lbaHigh;
  uint16_t sectorCount;  // its low byte is sent
  uint8_t device;
  uint8_t* data;
  uint32_t dataLength;
};

// The input of SystemUtil::ATASmartCommand.
struct ATASmartParams {
  uint8_t feature;  // the S.M.A.R.T. subcommand
  uint8_t lbaLow;
  uint8_t* buffer;
  uint32_t length;
  uint8_t sectorCount;  // for non-data subcommands
};

// The S.M.A.R.T. self-test log as read from the drive: the used descriptors (24 bytes each, as
// the log holds them), newest first.
constexpr uint32_t kAtaSelfTestDescriptors = 21;
constexpr uint32_t kAtaSelfTestDescriptorBytes = 24;
struct tATASelftestLogRawEntries {
  uint8_t count;
  uint8_t entries[kAtaSelfTestDescriptors][kAtaSelfTestDescriptorBytes];
};

namespace SystemUtil {

// The task file through SAT ATA PASS-THROUGH(12): 1 when sent and the sense reports no error.
int ATASatCommand(HANDLE handle, ATATaskFile* taskFile);
// ATA SMART (B0h) with the signature: READ DATA (D0h) and READ LOG (D5h) read, WRITE LOG (D6h)
// writes, each at least 512 bytes; every other subcommand is non-data.
int ATASmartCommand(HANDLE handle, ATASmartParams* params);
// FSCTL_LOCK_VOLUME on the handle: nonzero when locked.
BOOL LockVolume(HANDLE handle);
// Every whole 512-byte block sums to 0 modulo 256; false for null or less than one block.
bool IsAtaChecksumValid(const uint8_t* buffer, uint32_t length);

// ---- Controller firmware of ATA drives (DOWNLOAD MICROCODE 92h through SAT) ----------------------

// The largest image that DOWNLOAD MICROCODE with offsets can place: its block offset has 16 bits,
// and a larger image would wrap onto its own start.
constexpr uint64_t kMaxMicrocodeBytes = 65535ull * 512;

// One segment with subcommand 0Eh (download with offsets, activate later), PIO data out: `length`
// must be `blockCount` whole 512-byte blocks, 1 to 255 of them (SAT carries the count in one
// byte). Nonzero on success.
int ATAMicrocodeDownloadSegment(HANDLE handle, uint16_t blockCount, uint16_t blockOffset, uint8_t* buffer,
                                uint32_t length);
// Sends the file in segments of `segmentSize` bytes (whole blocks, at most 255) at increasing
// block offsets; the last segment is padded with zeros to whole blocks. 1 when every segment was
// taken; 0 when the file cannot be read, is empty or larger than kMaxMicrocodeBytes (nothing is
// sent then), or a segment fails.
int ATAMicrocodeTransferFile(void* handle, const char* file, int64_t segmentSize);
// DOWNLOAD MICROCODE with subcommand 0Fh (activate the downloaded image), non-data. Nonzero on
// success.
int ATAMicrocodeActivate(HANDLE handle);
// The flash-tool library's USB update entry, passed through unchanged.
int FWUpdateDrive(uint8_t drive, const char* firmwarePath, const char* burnerPath, const char* csvPath);

// ---- Volumes of a drive ------------------------------------------------------------------------

// Locks, dismounts and unlocks every volume with an extent on the drive `path` names
// ("\\.\PhysicalDriveN", any case), letter or not. True when each was dismounted; a volume of
// that drive that cannot be opened, locked or dismounted makes it false (the others are still
// dismounted); volumes of other drives are only asked for their extents. A path without a drive
// number is a failure (ERROR_INVALID_PARAMETER). The handle is not used.
bool DismountDriveVolumes(HANDLE handle, const std::string& path);
// The same for drive number `drive`.
bool DismountVolumesOfDrive(uint32_t drive);
// FSCTL_UNLOCK_VOLUME and IOCTL_DISK_UPDATE_PROPERTIES on the handle; their results are not used.
void UnlockVolume(HANDLE handle);
void UpdateDiskProperties(HANDLE handle);

// ---- S.M.A.R.T. self-test (each one ATA SMART command through SAT) ----------------------------

// EXECUTE OFF-LINE IMMEDIATE with the subcommand in LBA low: true when sent.
bool ATASelfTestStart(HANDLE handle, uint8_t subcommand);
bool ATASelfTestShort(HANDLE handle);
bool ATASelfTestExtended(HANDLE handle);
bool ATASelfTestAbort(HANDLE handle);
// READ DATA: status = byte 363 >> 4, percentRemaining = (byte 363 & 0Fh) x 10. Nonzero on
// success; 0 when not sent or the checksum is bad (the outputs are then untouched).
int ATASelfTestGetStatus(HANDLE handle, uint32_t& percentRemaining, uint8_t& status);
// READ DATA into the caller's buffer (at least 512 bytes): the send's result, 0 on a bad checksum.
int ATASmartReadData(HANDLE handle, uint8_t* buffer, uint32_t length);
// READ LOG of one log address (at least 512 bytes); the checksum is checked for the self-test log
// (address 6) only.
int ATASmartReadLog(HANDLE handle, uint8_t logAddress, uint8_t* buffer, uint32_t length);
// The self-test log's descriptors from the newest one back around the circular log, all-zero
// ones left out: 1 on success (also when the log is empty), 0 when the log cannot be read or is
// not valid.
int ATASelfTestGetLogRawEntries(void* handle, tATASelftestLogRawEntries* out);

}  // namespace SystemUtil
