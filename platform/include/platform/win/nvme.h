// NVMe through Windows: the storage protocol requests (protocol-specific property queries and
// IOCTL_STORAGE_PROTOCOL_COMMAND), the storage firmware requests, the miniport request header and
// the miniport firmware structures, and the NVMe data structures that these requests carry.
// Layouts are the 64-bit Windows ones; the NVMe structures are those of the NVM Express base
// specification under their Windows names.
#pragma once

#include <cstddef>

#include "platform/win/basetypes.h"

// ---- Storage protocol requests ----------------------------------------------------------------

enum STORAGE_PROTOCOL_TYPE : int32_t {
  ProtocolTypeUnknown = 0,
  ProtocolTypeScsi = 1,
  ProtocolTypeAta = 2,
  ProtocolTypeNvme = 3,
  ProtocolTypeSd = 4,
  ProtocolTypeUfs = 5,
  ProtocolTypeProprietary = 0x7E,
  ProtocolTypeMaxReserved = 0x7F,
};

enum STORAGE_PROTOCOL_NVME_DATA_TYPE : int32_t {
  NVMeDataTypeUnknown = 0,
  NVMeDataTypeIdentify = 1,
  NVMeDataTypeLogPage = 2,
  NVMeDataTypeFeature = 3,
};

// Follows STORAGE_PROPERTY_QUERY.PropertyId/QueryType in the query, and the descriptor header in
// the answer. ProtocolDataOffset counts from the start of this structure.
struct STORAGE_PROTOCOL_SPECIFIC_DATA {
  STORAGE_PROTOCOL_TYPE ProtocolType;
  DWORD DataType;
  DWORD ProtocolDataRequestValue;
  DWORD ProtocolDataRequestSubValue;
  DWORD ProtocolDataOffset;
  DWORD ProtocolDataLength;
  DWORD FixedProtocolReturnData;
  DWORD ProtocolDataRequestSubValue2;
  DWORD ProtocolDataRequestSubValue3;
  DWORD ProtocolDataRequestSubValue4;
};
static_assert(sizeof(STORAGE_PROTOCOL_SPECIFIC_DATA) == 40, "STORAGE_PROTOCOL_SPECIFIC_DATA");
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataOffset) == 16, "ProtocolDataOffset");
static_assert(offsetof(STORAGE_PROTOCOL_SPECIFIC_DATA, ProtocolDataLength) == 20, "ProtocolDataLength");

struct STORAGE_PROTOCOL_DATA_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  STORAGE_PROTOCOL_SPECIFIC_DATA ProtocolSpecificData;
};
static_assert(sizeof(STORAGE_PROTOCOL_DATA_DESCRIPTOR) == 48, "STORAGE_PROTOCOL_DATA_DESCRIPTOR");
static_assert(offsetof(STORAGE_PROTOCOL_DATA_DESCRIPTOR, ProtocolSpecificData) == 8, "ProtocolSpecificData");

#define STORAGE_PROTOCOL_STRUCTURE_VERSION 0x1
#define STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST 0x80000000u
#define STORAGE_PROTOCOL_COMMAND_LENGTH_NVME 0x40
#define STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND 0x01
#define STORAGE_PROTOCOL_SPECIFIC_NVME_NVM_COMMAND 0x02

#define STORAGE_PROTOCOL_STATUS_PENDING 0x0
#define STORAGE_PROTOCOL_STATUS_SUCCESS 0x1
#define STORAGE_PROTOCOL_STATUS_ERROR 0x2
#define STORAGE_PROTOCOL_STATUS_INVALID_REQUEST 0x3
#define STORAGE_PROTOCOL_STATUS_NO_DEVICE 0x4
#define STORAGE_PROTOCOL_STATUS_BUSY 0x5
#define STORAGE_PROTOCOL_STATUS_DATA_OVERRUN 0x6
#define STORAGE_PROTOCOL_STATUS_INSUFFICIENT_RESOURCES 0x7
#define STORAGE_PROTOCOL_STATUS_NOT_SUPPORTED 0xFF

struct STORAGE_PROTOCOL_COMMAND {
  DWORD Version;
  DWORD Length;
  STORAGE_PROTOCOL_TYPE ProtocolType;
  DWORD Flags;
  DWORD ReturnStatus;
  DWORD ErrorCode;
  DWORD CommandLength;
  DWORD ErrorInfoLength;
  DWORD DataToDeviceTransferLength;
  DWORD DataFromDeviceTransferLength;
  DWORD TimeOutValue;
  DWORD ErrorInfoOffset;
  DWORD DataToDeviceBufferOffset;
  DWORD DataFromDeviceBufferOffset;
  DWORD CommandSpecific;
  DWORD Reserved0;
  DWORD FixedProtocolReturnData;
  DWORD Reserved1[3];
  BYTE Command[1];
};
static_assert(sizeof(STORAGE_PROTOCOL_COMMAND) == 84, "STORAGE_PROTOCOL_COMMAND");
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, ReturnStatus) == 16, "STORAGE_PROTOCOL_COMMAND.ReturnStatus");
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, TimeOutValue) == 40, "STORAGE_PROTOCOL_COMMAND.TimeOutValue");
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, CommandSpecific) == 56, "STORAGE_PROTOCOL_COMMAND.CommandSpecific");
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, FixedProtocolReturnData) == 64, "FixedProtocolReturnData");
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, Command) == 80, "STORAGE_PROTOCOL_COMMAND.Command");

// ---- Storage firmware requests ----------------------------------------------------------------

#define STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER 0x00000001
#define STORAGE_HW_FIRMWARE_REQUEST_FLAG_LAST_SEGMENT 0x00000002
#define STORAGE_HW_FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT 0x00000004
#define STORAGE_HW_FIRMWARE_REQUEST_FLAG_SWITCH_TO_EXISTING_FIRMWARE 0x80000000u
#define STORAGE_HW_FIRMWARE_INVALID_SLOT 0xFF
#define STORAGE_HW_FIRMWARE_REVISION_LENGTH 16

struct STORAGE_HW_FIRMWARE_INFO_QUERY {
  DWORD Version;
  DWORD Size;
  DWORD Flags;
  DWORD Reserved;
};
static_assert(sizeof(STORAGE_HW_FIRMWARE_INFO_QUERY) == 16, "STORAGE_HW_FIRMWARE_INFO_QUERY");

struct STORAGE_HW_FIRMWARE_SLOT_INFO {
  DWORD Version;
  DWORD Size;
  BYTE SlotNumber;
  BYTE ReadOnly : 1;
  BYTE Reserved0 : 7;
  BYTE Reserved1[6];
  BYTE Revision[STORAGE_HW_FIRMWARE_REVISION_LENGTH];
};
static_assert(sizeof(STORAGE_HW_FIRMWARE_SLOT_INFO) == 32, "STORAGE_HW_FIRMWARE_SLOT_INFO");
static_assert(offsetof(STORAGE_HW_FIRMWARE_SLOT_INFO, SlotNumber) == 8, "STORAGE_HW_FIRMWARE_SLOT_INFO.SlotNumber");
static_assert(offsetof(STORAGE_HW_FIRMWARE_SLOT_INFO, Revision) == 16, "STORAGE_HW_FIRMWARE_SLOT_INFO.Revision");

typedef struct _STORAGE_HW_FIRMWARE_INFO {
  DWORD Version;
  DWORD Size;
  BYTE SupportUpgrade : 1;
  BYTE Reserved0 : 7;
  BYTE SlotCount;
  BYTE ActiveSlot;
  BYTE PendingActivateSlot;
  BOOLEAN FirmwareShared;
  BYTE Reserved[3];
  DWORD ImagePayloadAlignment;
  DWORD ImagePayloadMaxSize;
  STORAGE_HW_FIRMWARE_SLOT_INFO Slot[1];
} STORAGE_HW_FIRMWARE_INFO;
static_assert(sizeof(STORAGE_HW_FIRMWARE_INFO) == 56, "STORAGE_HW_FIRMWARE_INFO");
static_assert(offsetof(STORAGE_HW_FIRMWARE_INFO, SlotCount) == 9, "STORAGE_HW_FIRMWARE_INFO.SlotCount");
static_assert(offsetof(STORAGE_HW_FIRMWARE_INFO, FirmwareShared) == 12, "STORAGE_HW_FIRMWARE_INFO.FirmwareShared");
static_assert(offsetof(STORAGE_HW_FIRMWARE_INFO, ImagePayloadAlignment) == 16, "ImagePayloadAlignment");
static_assert(offsetof(STORAGE_HW_FIRMWARE_INFO, ImagePayloadMaxSize) == 20, "ImagePayloadMaxSize");
static_assert(offsetof(STORAGE_HW_FIRMWARE_INFO, Slot) == 24, "STORAGE_HW_FIRMWARE_INFO.Slot");

struct STORAGE_HW_FIRMWARE_DOWNLOAD {
  DWORD Version;
  DWORD Size;
  DWORD Flags;
  BYTE Slot;
  BYTE Reserved[3];
  DWORDLONG Offset;
  DWORDLONG BufferSize;
  BYTE ImageBuffer[1];
};
static_assert(sizeof(STORAGE_HW_FIRMWARE_DOWNLOAD) == 40, "STORAGE_HW_FIRMWARE_DOWNLOAD");
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, Slot) == 12, "STORAGE_HW_FIRMWARE_DOWNLOAD.Slot");
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, Offset) == 16, "STORAGE_HW_FIRMWARE_DOWNLOAD.Offset");
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, BufferSize) == 24, "STORAGE_HW_FIRMWARE_DOWNLOAD.BufferSize");
static_assert(offsetof(STORAGE_HW_FIRMWARE_DOWNLOAD, ImageBuffer) == 32, "STORAGE_HW_FIRMWARE_DOWNLOAD.ImageBuffer");

struct STORAGE_HW_FIRMWARE_ACTIVATE {
  DWORD Version;
  DWORD Size;
  DWORD Flags;
  BYTE Slot;
  BYTE Reserved0[3];
};
static_assert(sizeof(STORAGE_HW_FIRMWARE_ACTIVATE) == 16, "STORAGE_HW_FIRMWARE_ACTIVATE");
static_assert(offsetof(STORAGE_HW_FIRMWARE_ACTIVATE, Slot) == 12, "STORAGE_HW_FIRMWARE_ACTIVATE.Slot");

// ---- Miniport requests (IOCTL_SCSI_MINIPORT on "\\.\ScsiN:") -----------------------------------

struct SRB_IO_CONTROL {
  ULONG HeaderLength;
  UCHAR Signature[8];
  ULONG Timeout;
  ULONG ControlCode;
  ULONG ReturnCode;
  ULONG Length;
};
static_assert(sizeof(SRB_IO_CONTROL) == 28, "SRB_IO_CONTROL");
static_assert(offsetof(SRB_IO_CONTROL, ControlCode) == 16, "SRB_IO_CONTROL.ControlCode");
static_assert(offsetof(SRB_IO_CONTROL, ReturnCode) == 20, "SRB_IO_CONTROL.ReturnCode");
static_assert(offsetof(SRB_IO_CONTROL, Length) == 24, "SRB_IO_CONTROL.Length");

// The firmware request of a miniport and its payloads.
#define FIRMWARE_REQUEST_BLOCK_STRUCTURE_VERSION 0x1
#define FIRMWARE_FUNCTION_GET_INFO 0x01
#define FIRMWARE_FUNCTION_DOWNLOAD 0x02
#define FIRMWARE_FUNCTION_ACTIVATE 0x03
#define FIRMWARE_REQUEST_FLAG_CONTROLLER 0x00000001
#define FIRMWARE_REQUEST_FLAG_LAST_SEGMENT 0x00000002
#define FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT 0x00000004
#define FIRMWARE_STATUS_SUCCESS 0x0
#define FIRMWARE_STATUS_ERROR 0x1
#define FIRMWARE_STATUS_ILLEGAL_REQUEST 0x2
#define FIRMWARE_STATUS_INVALID_PARAMETER 0x3
#define FIRMWARE_STATUS_INPUT_BUFFER_TOO_BIG 0x4
#define FIRMWARE_STATUS_OUTPUT_BUFFER_TOO_SMALL 0x5
#define FIRMWARE_STATUS_INVALID_SLOT 0x6
#define FIRMWARE_STATUS_INVALID_IMAGE 0x7
#define FIRMWARE_STATUS_CONTROLLER_ERROR 0x10
#define FIRMWARE_STATUS_POWER_CYCLE_REQUIRED 0x20
#define FIRMWARE_STATUS_DEVICE_ERROR 0x40

struct FIRMWARE_REQUEST_BLOCK {
  ULONG Version;
  ULONG Size;
  ULONG Function;
  ULONG Flags;
  ULONG DataBufferOffset;
  ULONG DataBufferLength;
};
static_assert(sizeof(FIRMWARE_REQUEST_BLOCK) == 24, "FIRMWARE_REQUEST_BLOCK");

#define STORAGE_FIRMWARE_INFO_STRUCTURE_VERSION_V2 0x2
#define STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION_V2 0x2
#define STORAGE_FIRMWARE_ACTIVATE_STRUCTURE_VERSION 0x1
#define STORAGE_FIRMWARE_INFO_INVALID_SLOT 0xFF
#define STORAGE_FIRMWARE_SLOT_INFO_V2_REVISION_LENGTH 16

struct STORAGE_FIRMWARE_SLOT_INFO_V2 {
  UCHAR SlotNumber;
  BOOLEAN ReadOnly;
  UCHAR Reserved[6];
  UCHAR Revision[STORAGE_FIRMWARE_SLOT_INFO_V2_REVISION_LENGTH];
};
static_assert(sizeof(STORAGE_FIRMWARE_SLOT_INFO_V2) == 24, "STORAGE_FIRMWARE_SLOT_INFO_V2");

struct STORAGE_FIRMWARE_INFO_V2 {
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
  STORAGE_FIRMWARE_SLOT_INFO_V2 Slot[1];
};
static_assert(offsetof(STORAGE_FIRMWARE_INFO_V2, SlotCount) == 9, "STORAGE_FIRMWARE_INFO_V2.SlotCount");
static_assert(offsetof(STORAGE_FIRMWARE_INFO_V2, ActiveSlot) == 10, "STORAGE_FIRMWARE_INFO_V2.ActiveSlot");
static_assert(offsetof(STORAGE_FIRMWARE_INFO_V2, Slot) == 24, "STORAGE_FIRMWARE_INFO_V2.Slot");

struct STORAGE_FIRMWARE_DOWNLOAD_V2 {
  ULONG Version;
  ULONG Size;
  ULONGLONG Offset;
  ULONGLONG BufferSize;
  UCHAR Slot;
  UCHAR Reserved[3];
  ULONG ImageSize;
  UCHAR ImageBuffer[1];
};
static_assert(offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, Offset) == 8, "STORAGE_FIRMWARE_DOWNLOAD_V2.Offset");
static_assert(offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, Slot) == 24, "STORAGE_FIRMWARE_DOWNLOAD_V2.Slot");
static_assert(offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageSize) == 28, "STORAGE_FIRMWARE_DOWNLOAD_V2.ImageSize");
static_assert(offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer) == 32, "STORAGE_FIRMWARE_DOWNLOAD_V2.ImageBuffer");

struct STORAGE_FIRMWARE_ACTIVATE {
  ULONG Version;
  ULONG Size;
  UCHAR SlotToActivate;
  UCHAR Reserved0[3];
};
static_assert(sizeof(STORAGE_FIRMWARE_ACTIVATE) == 12, "STORAGE_FIRMWARE_ACTIVATE");

// ---- NVMe commands and data --------------------------------------------------------------------

enum NVME_ADMIN_COMMANDS : uint8_t {
  NVME_ADMIN_COMMAND_GET_LOG_PAGE = 0x02,
  NVME_ADMIN_COMMAND_IDENTIFY = 0x06,
  NVME_ADMIN_COMMAND_FIRMWARE_ACTIVATE = 0x10,
  NVME_ADMIN_COMMAND_FIRMWARE_COMMIT = 0x10,
  NVME_ADMIN_COMMAND_FIRMWARE_IMAGE_DOWNLOAD = 0x11,
  NVME_ADMIN_COMMAND_DEVICE_SELF_TEST = 0x14,
  NVME_ADMIN_COMMAND_FORMAT_NVM = 0x80,
  NVME_ADMIN_COMMAND_SANITIZE = 0x84,
};

enum NVME_IDENTIFY_CNS_CODES : uint8_t {
  NVME_IDENTIFY_CNS_SPECIFIC_NAMESPACE = 0x0,
  NVME_IDENTIFY_CNS_CONTROLLER = 0x1,
};

enum NVME_LOG_PAGES : uint8_t {
  NVME_LOG_PAGE_ERROR_INFO = 0x01,
  NVME_LOG_PAGE_HEALTH_INFO = 0x02,
  NVME_LOG_PAGE_FIRMWARE_SLOT_INFO = 0x03,
  NVME_LOG_PAGE_DEVICE_SELF_TEST = 0x06,
};

#define NVME_NAMESPACE_ALL 0xFFFFFFFFu

struct NVME_IDENTIFY_CONTROLLER_DATA {
  USHORT VID;
  USHORT SSVID;
  UCHAR SN[20];
  UCHAR MN[40];
  UCHAR FR[8];
  UCHAR RAB;
  UCHAR IEEE[3];
  UCHAR CMIC;
  UCHAR MDTS;  // largest transfer: 2^MDTS minimum pages, 0 for no limit
  USHORT CNTLID;
  ULONG VER;
  ULONG RTD3R;
  ULONG RTD3E;
  ULONG OAES;
  ULONG CTRATT;
  UCHAR Reserved0[156];
  struct {
    USHORT SecurityCommands : 1;
    USHORT FormatNVM : 1;
    USHORT FirmwareCommands : 1;
    USHORT NamespaceCommands : 1;
    USHORT DeviceSelfTest : 1;
    USHORT Directives : 1;
    USHORT NVMeMICommands : 1;
    USHORT VirtualizationMgmt : 1;
    USHORT DoorBellBufferConfig : 1;
    USHORT GetLBAStatus : 1;
    USHORT Reserved : 6;
  } OACS;
  UCHAR ACL;
  UCHAR AERL;
  struct {
    UCHAR Slot1ReadOnly : 1;
    UCHAR SlotCount : 3;
    UCHAR ActivationWithoutReset : 1;
    UCHAR Reserved : 3;
  } FRMW;
  struct {
    UCHAR SmartPagePerNamespace : 1;
    UCHAR CommandEffectsLog : 1;
    UCHAR LogPageExtendedData : 1;
    UCHAR TelemetrySupport : 1;
    UCHAR Reserved : 4;
  } LPA;
  UCHAR ELPE;
  UCHAR NPSS;
  UCHAR AVSCC;
  UCHAR APSTA;
  USHORT WCTEMP;  // kelvin
  USHORT CCTEMP;  // kelvin
  USHORT MTFA;
  ULONG HMPRE;
  ULONG HMMIN;
  UCHAR TNVMCAP[16];
  UCHAR UNVMCAP[16];
  ULONG RPMBS;
  USHORT EDSTT;  // extended device self-test time, minutes
  UCHAR DSTO;
  UCHAR FWUG;  // firmware update granularity, 4 KiB units (0 not reported, FFh no restriction)
  USHORT KAS;
  USHORT HCTMA;
  USHORT MNTMT;
  USHORT MXTMT;
  struct {
    ULONG CryptoErase : 1;
    ULONG BlockErase : 1;
    ULONG Overwrite : 1;
    ULONG Reserved : 26;
    ULONG NDI : 1;
    ULONG NODMMAS : 2;
  } SANICAP;
  UCHAR Reserved1[180];
  UCHAR SQES;
  UCHAR CQES;
  USHORT MAXCMD;
  ULONG NN;
  USHORT ONCS;
  USHORT FUSES;
  UCHAR FNA;
  UCHAR VWC;
  UCHAR Reserved2[1522];
  UCHAR PDS[32][32];
  UCHAR VS[1024];
};
static_assert(sizeof(NVME_IDENTIFY_CONTROLLER_DATA) == 4096, "NVME_IDENTIFY_CONTROLLER_DATA");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, SN) == 4, "NVME_IDENTIFY_CONTROLLER_DATA.SN");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, MN) == 24, "NVME_IDENTIFY_CONTROLLER_DATA.MN");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, FR) == 64, "NVME_IDENTIFY_CONTROLLER_DATA.FR");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, MDTS) == 77, "NVME_IDENTIFY_CONTROLLER_DATA.MDTS");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, VER) == 80, "NVME_IDENTIFY_CONTROLLER_DATA.VER");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, OACS) == 256, "NVME_IDENTIFY_CONTROLLER_DATA.OACS");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, FRMW) == 260, "NVME_IDENTIFY_CONTROLLER_DATA.FRMW");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, LPA) == 261, "NVME_IDENTIFY_CONTROLLER_DATA.LPA");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, WCTEMP) == 266, "NVME_IDENTIFY_CONTROLLER_DATA.WCTEMP");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, TNVMCAP) == 280, "NVME_IDENTIFY_CONTROLLER_DATA.TNVMCAP");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, EDSTT) == 316, "NVME_IDENTIFY_CONTROLLER_DATA.EDSTT");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, FWUG) == 319, "NVME_IDENTIFY_CONTROLLER_DATA.FWUG");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, SANICAP) == 328, "NVME_IDENTIFY_CONTROLLER_DATA.SANICAP");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, SQES) == 512, "NVME_IDENTIFY_CONTROLLER_DATA.SQES");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, NN) == 516, "NVME_IDENTIFY_CONTROLLER_DATA.NN");
static_assert(offsetof(NVME_IDENTIFY_CONTROLLER_DATA, PDS) == 2048, "NVME_IDENTIFY_CONTROLLER_DATA.PDS");

struct NVME_LBA_FORMAT {
  USHORT MS;
  UCHAR LBADS;  // logical block size, a power of two
  UCHAR RP : 2;
  UCHAR Reserved0 : 6;
};
static_assert(sizeof(NVME_LBA_FORMAT) == 4, "NVME_LBA_FORMAT");

struct NVME_IDENTIFY_NAMESPACE_DATA {
  ULONGLONG NSZE;
  ULONGLONG NCAP;
  ULONGLONG NUSE;
  UCHAR NSFEAT;
  UCHAR NLBAF;
  struct {
    UCHAR LbaFormatIndex : 4;
    UCHAR MetadataInExtendedDataLBA : 1;
    UCHAR Reserved : 3;
  } FLBAS;
  UCHAR MC;
  UCHAR DPC;
  UCHAR DPS;
  UCHAR NMIC;
  UCHAR RESCAP;
  struct {
    UCHAR PercentageRemained : 7;
    UCHAR Supported : 1;
  } FPI;
  UCHAR Reserved0[71];
  UCHAR NGUID[16];
  UCHAR EUI64[8];
  NVME_LBA_FORMAT LBAF[16];
  UCHAR Reserved1[192];
  UCHAR VS[3712];
};
static_assert(sizeof(NVME_IDENTIFY_NAMESPACE_DATA) == 4096, "NVME_IDENTIFY_NAMESPACE_DATA");
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE_DATA, FLBAS) == 26, "NVME_IDENTIFY_NAMESPACE_DATA.FLBAS");
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE_DATA, FPI) == 32, "NVME_IDENTIFY_NAMESPACE_DATA.FPI");
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE_DATA, NGUID) == 104, "NVME_IDENTIFY_NAMESPACE_DATA.NGUID");
static_assert(offsetof(NVME_IDENTIFY_NAMESPACE_DATA, LBAF) == 128, "NVME_IDENTIFY_NAMESPACE_DATA.LBAF");

struct NVME_HEALTH_INFO_LOG {
  UCHAR CriticalWarning;
  UCHAR Temperature[2];  // composite temperature, kelvin, little-endian
  UCHAR AvailableSpare;
  UCHAR AvailableSpareThreshold;
  UCHAR PercentageUsed;
  UCHAR Reserved0[26];
  UCHAR DataUnitRead[16];  // thousands of 512-byte units
  UCHAR DataUnitWritten[16];
  UCHAR HostReadCommands[16];
  UCHAR HostWrittenCommands[16];
  UCHAR ControllerBusyTime[16];  // minutes
  UCHAR PowerCycle[16];
  UCHAR PowerOnHours[16];
  UCHAR UnsafeShutdowns[16];
  UCHAR MediaErrors[16];
  UCHAR ErrorInfoLogEntryCount[16];
  ULONG WarningCompositeTemperatureTime;   // minutes
  ULONG CriticalCompositeTemperatureTime;  // minutes
  USHORT TemperatureSensor1;
  USHORT TemperatureSensor2;
  USHORT TemperatureSensor3;
  USHORT TemperatureSensor4;
  USHORT TemperatureSensor5;
  USHORT TemperatureSensor6;
  USHORT TemperatureSensor7;
  USHORT TemperatureSensor8;
  UCHAR Reserved1[296];
};
static_assert(sizeof(NVME_HEALTH_INFO_LOG) == 512, "NVME_HEALTH_INFO_LOG");
static_assert(offsetof(NVME_HEALTH_INFO_LOG, DataUnitRead) == 32, "NVME_HEALTH_INFO_LOG.DataUnitRead");
static_assert(offsetof(NVME_HEALTH_INFO_LOG, PowerOnHours) == 128, "NVME_HEALTH_INFO_LOG.PowerOnHours");
static_assert(offsetof(NVME_HEALTH_INFO_LOG, ErrorInfoLogEntryCount) == 176, "ErrorInfoLogEntryCount");
static_assert(offsetof(NVME_HEALTH_INFO_LOG, WarningCompositeTemperatureTime) == 192,
              "WarningCompositeTemperatureTime");
static_assert(offsetof(NVME_HEALTH_INFO_LOG, TemperatureSensor1) == 200, "NVME_HEALTH_INFO_LOG.TemperatureSensor1");

#pragma pack(push, 1)
struct NVME_DEVICE_SELF_TEST_RESULT_DATA {
  struct {
    UCHAR Result : 4;     // 0 passed, 1 aborted by command, ..., 7 failed segment, Fh unused entry
    UCHAR CodeValue : 4;  // 1 short, 2 extended, Eh vendor specific
  } Status;
  UCHAR SegmentNumber;
  struct {
    UCHAR NSIDValid : 1;
    UCHAR FLBAValid : 1;
    UCHAR SCTValid : 1;
    UCHAR SCValid : 1;
    UCHAR Reserved : 4;
  } ValidDiagnostics;
  UCHAR Reserved;
  ULONGLONG POH;
  ULONG NSID;
  ULONGLONG FailingLBA;
  UCHAR StatusCodeType;
  UCHAR StatusCode;
  USHORT VendorSpecific;
};

struct NVME_DEVICE_SELF_TEST_LOG {
  struct {
    UCHAR Status : 4;  // 0 none, 1 short, 2 extended, Eh vendor specific
    UCHAR Reserved : 4;
  } CurrentOperation;
  struct {
    UCHAR CompletePercent : 7;
    UCHAR Reserved : 1;
  } CurrentCompletion;
  UCHAR Reserved[2];
  NVME_DEVICE_SELF_TEST_RESULT_DATA ResultData[20];  // newest first
};
#pragma pack(pop)
static_assert(sizeof(NVME_DEVICE_SELF_TEST_RESULT_DATA) == 28, "NVME_DEVICE_SELF_TEST_RESULT_DATA");
static_assert(offsetof(NVME_DEVICE_SELF_TEST_RESULT_DATA, POH) == 4, "NVME_DEVICE_SELF_TEST_RESULT_DATA.POH");
static_assert(offsetof(NVME_DEVICE_SELF_TEST_RESULT_DATA, FailingLBA) == 16, "FailingLBA");
static_assert(sizeof(NVME_DEVICE_SELF_TEST_LOG) == 564, "NVME_DEVICE_SELF_TEST_LOG");
static_assert(offsetof(NVME_DEVICE_SELF_TEST_LOG, ResultData) == 4, "NVME_DEVICE_SELF_TEST_LOG.ResultData");
