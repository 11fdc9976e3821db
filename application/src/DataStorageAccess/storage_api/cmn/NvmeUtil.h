// Every request the storage layer sends to an NVMe drive. Each goes the operating system's way
// first (protocol-specific property queries, IOCTL_STORAGE_PROTOCOL_COMMAND, the storage firmware
// requests) on the drive handle the caller opened; when that fails, most are tried once more
// through the Intel RST RAID driver, which answers its vendor requests ("IntelNvm" for NVMe
// commands, "IntelFw " for firmware requests) on the drive's SCSI port "\\.\ScsiN:". Everything
// runs synchronously on the caller's thread and returns nonzero for success unless said
// otherwise. Progress records may be null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "api/StorageTypes.h"
#include "platform/win32.h"

// ---- The RAID driver's records ------------------------------------------------------------------

// An NVMe admin command through the RAID driver (IOCTL_SCSI_MINIPORT, "IntelNvm", F0002808h).
struct IntelNvmPassThrough {
  SRB_IO_CONTROL Header;
  UCHAR Version;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  ULONG Command[16];            // CDW0, NSID, CDW2, CDW3, MPTR (2), PRP1 (2), PRP2 (2), CDW10 to CDW15
  ULONG Completion[4];          // the completion queue entry, written by the driver
  ULONG QueueId;                // 0: admin queue
  ULONG ParameterBufferLength;  // where the data start, from the record's start
  ULONG ReturnBufferLength;
  UCHAR Reserved[40];
  UCHAR Data[4096];
};
static_assert(sizeof(IntelNvmPassThrough) == 4260, "IntelNvmPassThrough");
static_assert(offsetof(IntelNvmPassThrough, Command) == 32, "IntelNvmPassThrough.Command");
static_assert(offsetof(IntelNvmPassThrough, Completion) == 96, "IntelNvmPassThrough.Completion");
static_assert(offsetof(IntelNvmPassThrough, QueueId) == 112, "IntelNvmPassThrough.QueueId");
static_assert(offsetof(IntelNvmPassThrough, Data) == 164, "IntelNvmPassThrough.Data");

// A firmware request through the RAID driver (IOCTL_SCSI_MINIPORT, "IntelFw ", F0000040h); the
// payload follows at byte 56.
struct RaidFirmwareRequest {
  SRB_IO_CONTROL Header;
  UCHAR Version;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  FIRMWARE_REQUEST_BLOCK Request;
};
static_assert(sizeof(RaidFirmwareRequest) == 56, "RaidFirmwareRequest");
static_assert(offsetof(RaidFirmwareRequest, Request) == 32, "RaidFirmwareRequest.Request");

// The RAID driver's firmware information: the head and seven slot entries (192 bytes).
struct _INTEL_STORAGE_FIRMWARE_INFO_V2 {
  ULONG Version;
  ULONG Size;
  BOOLEAN UpgradeSupport;
  UCHAR SlotCount;
  UCHAR ActiveSlot;
  UCHAR PendingActivateSlot;
  BOOLEAN FirmwareShared;
  UCHAR Reserved[3];
  ULONG ImagePayloadAlignment;
  ULONG ImagePayloadMaxSize;
  STORAGE_FIRMWARE_SLOT_INFO_V2 Slot[7];
};
static_assert(sizeof(_INTEL_STORAGE_FIRMWARE_INFO_V2) == 192, "_INTEL_STORAGE_FIRMWARE_INFO_V2");

// ---- Requests -----------------------------------------------------------------------------------

namespace NvmeUtil {

enum _eDeviceSelftestCode : uint32_t {
  DeviceSelftestShort = 1,
  DeviceSelftestExtended = 2,
  DeviceSelftestAbort = 15,
};

// Identify Controller into 4096 bytes; valid when the PCI vendor id and the namespace count are
// nonzero. Falls back to the RST form.
int IdentifyController(HANDLE handle, NVME_IDENTIFY_CONTROLLER_DATA* data);
int IdentifyControllerRST(HANDLE handle, NVME_IDENTIFY_CONTROLLER_DATA* data);
// Identify Namespace into 4096 bytes; valid when the namespace size is nonzero.
int IdentifyNamespace(HANDLE handle, uint32_t nsid, void* buffer);
// Identify Namespace without the size rule: a namespace that answers with size 0 (not active)
// succeeds, so that a caller can tell it from one that did not answer.
int ReadIdentifyNamespace(HANDLE handle, uint32_t nsid, void* buffer);
int IdentifyNamespaceRST(HANDLE handle, uint32_t nsid, void* buffer);
// SMART / Health Information (log 02h), 512 bytes; the form without a namespace asks with
// FFFFFFFFh. The RST form always asks for the whole controller.
int GetHealthInfoLog(HANDLE handle, uint32_t nsid, NVME_HEALTH_INFO_LOG* log);
int GetHealthInfoLog(HANDLE handle, NVME_HEALTH_INFO_LOG* log);
int GetHealthInfoLogRST(HANDLE handle, uint32_t nsid, NVME_HEALTH_INFO_LOG* log);
// Device Self-test log (06h), 564 bytes.
int GetSelfTestLog(HANDLE handle, NVME_DEVICE_SELF_TEST_LOG* log);
int GetSelfTestLogRST(HANDLE handle, NVME_DEVICE_SELF_TEST_LOG* log);
// Device Self-test with the code (1 short, 2 extended, 15 abort): nonzero when the drive took it.
int DeviceSelfTest(HANDLE handle, uint32_t code);
int DeviceSelfTestRST(HANDLE handle, _eDeviceSelftestCode code);

// The firmware information (the first 56 bytes to `info`) and the first slot not reported
// read-only (to `slot`): 1 when there is one.
int GetfwdlInfoQuery(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO* info, bool controller, uint8_t* slot);
// The same through the RAID driver; the first 8 bytes of its answer go to `info`.
int GetfwdlInfoQueryRST(HANDLE handle, uint64_t* info, uint8_t* slot);
// Downloads a firmware image into `slot` in pieces of at most the drive's largest payload and
// `chunkKiB` KiB: 1 downloaded, 0 failed (the file form then also sets the record's result FAIL
// and finished). The file form sets `current` to 90 once the whole image is sent; the buffer
// form leaves the record alone.
int FWTransferFile(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO* info, uint8_t slot, const char* path, int64_t chunkKiB,
                   StorageApi::sProgress* progress);
int FWTransferFile(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO* info, uint8_t slot, const char* image, uint64_t size,
                   int64_t chunkKiB, StorageApi::sProgress* progress);
int FWTransferFileRST(HANDLE handle, _INTEL_STORAGE_FIRMWARE_INFO_V2* info, uint8_t slot, const char* path,
                      int64_t chunkKiB, StorageApi::sProgress* progress);
// Activates the slot: 1 activated, or activated pending a power cycle; 0 failed.
int FWActivate(HANDLE handle, _STORAGE_HW_FIRMWARE_INFO* info, uint8_t slot);
int FWActivateRST(HANDLE handle, _INTEL_STORAGE_FIRMWARE_INFO_V2* info, uint8_t slot);

// Erases the drive by SCSI SANITIZE: type 1 block erase, type 2 cryptographic erase. 0 started,
// 1 failed, 2 type not supported.
int NvmeFormat(HANDLE handle, uint32_t formatType);
// Progress of a format from namespace 1's format progress indicator: 3 running (with `percent`
// done), 0 finished or not reported, 2 identify failed, 1 no output given.
int GetFormatProgress(HANDLE handle, uint8_t* percent);

// Zeroes `buffer`, then reads until `length` bytes are in or a read returns nothing: 0 when a
// read fails, else 1, with the bytes read in `read`.
int readFileFully(HANDLE file, void* buffer, uint32_t length, uint32_t* read);
// count x size zeroed bytes at an address that is a multiple of `alignment` (a power of two; 0
// counts as 1); null for a zero size or when it cannot be had. Released with alignedFree.
void* alignedCalloc(size_t count, size_t size, size_t alignment);
void alignedFree(void* block);
// The four bytes of `value`, low byte first, each widened to 32 bits.
void splitDwordBytes(uint32_t out[4], uint32_t value);

}  // namespace NvmeUtil

// One firmware request through the RAID driver (function 1 information, 2 download, 3 activate;
// flags 1 controller, 2 last segment, 4 first segment): 1 done (also when the driver asks for a
// power cycle), 0 failed. With `copyBack` the payload is refreshed from the driver's answer.
int intel_RAID_FW_Request(HANDLE handle, void* payload, uint32_t payloadLength, uint32_t function, uint32_t flags,
                          bool copyBack);
