// Declarations the Windows SDK has (winerror.h, winioctl.h, ntddscsi.h) and MinGW-w64's headers lack, written
// from Microsoft's public documentation of these structures and codes. Only the Windows-header
// check includes this file, after platform/win32.h; a build with the SDK never sees it.
#pragma once

#include <stddef.h>

// ---- winerror.h -----------------------------------------------------------------------------

#ifndef ERROR_NO_SUCH_DEVICE
#define ERROR_NO_SUCH_DEVICE 433L
#endif

// ---- winioctl.h: disk attributes --------------------------------------------------------------

#ifndef IOCTL_DISK_GET_DISK_ATTRIBUTES
#define IOCTL_DISK_GET_DISK_ATTRIBUTES CTL_CODE(IOCTL_DISK_BASE, 0x003c, METHOD_BUFFERED, FILE_ANY_ACCESS)
#endif
#ifndef DISK_ATTRIBUTE_OFFLINE
// Bit masks for the 64-bit Attributes field, hence the ULL suffix. An Attributes value of 3 means
// both offline and read-only. The guard tests the first name alone, so the two masks are defined
// or left out together.
#define DISK_ATTRIBUTE_OFFLINE 0x0000000000000001ULL
#define DISK_ATTRIBUTE_READ_ONLY 0x0000000000000002ULL
#endif

// The two DWORDs put Attributes at offset 8, its natural alignment, so the structure has no hidden
// padding.
typedef struct _GET_DISK_ATTRIBUTES {
  DWORD Version;
  DWORD Reserved1;
  DWORDLONG Attributes;
} GET_DISK_ATTRIBUTES, *PGET_DISK_ATTRIBUTES;

// ---- winioctl.h: storage protocol command -----------------------------------------------------

#ifndef STORAGE_PROTOCOL_STRUCTURE_VERSION
#define STORAGE_PROTOCOL_STRUCTURE_VERSION 0x1
#endif
#define STORAGE_PROTOCOL_COMMAND_FLAG_ADAPTER_REQUEST 0x80000000
// Success is 1 and pending is 0, so a ReturnStatus still zero from clearing the block does not
// read as success.
#define STORAGE_PROTOCOL_STATUS_PENDING 0x0
#define STORAGE_PROTOCOL_STATUS_SUCCESS 0x1
#define STORAGE_PROTOCOL_STATUS_ERROR 0x2
#define STORAGE_PROTOCOL_STATUS_INVALID_REQUEST 0x3
#define STORAGE_PROTOCOL_STATUS_NO_DEVICE 0x4
#define STORAGE_PROTOCOL_STATUS_BUSY 0x5
#define STORAGE_PROTOCOL_STATUS_DATA_OVERRUN 0x6
#define STORAGE_PROTOCOL_STATUS_INSUFFICIENT_RESOURCES 0x7
#define STORAGE_PROTOCOL_STATUS_NOT_SUPPORTED 0xFF
// An NVMe submission entry is 64 bytes (0x40); this is the CommandLength for one.
#define STORAGE_PROTOCOL_COMMAND_LENGTH_NVME 0x40
// The next two values go into CommandSpecific and tell the driver whether the NVMe command is for
// the admin queue or an I/O queue.
#define STORAGE_PROTOCOL_SPECIFIC_NVME_ADMIN_COMMAND 0x01
#define STORAGE_PROTOCOL_SPECIFIC_NVME_NVM_COMMAND 0x02

// A header followed by variable data in the same buffer. The command bytes begin at Command, and
// the three offset fields count from the start of the structure. With a 64-byte NVMe command at
// offset 80, bytes 80 to 143 are taken, so error information or data can start at 144 at the
// earliest. sizeof gives 84, because the one-byte array is padded to a DWORD boundary, and is not
// the length of a filled request.
typedef struct _STORAGE_PROTOCOL_COMMAND {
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
  // In seconds, not milliseconds.
  DWORD TimeOutValue;
  DWORD ErrorInfoOffset;
  DWORD DataToDeviceBufferOffset;
  DWORD DataFromDeviceBufferOffset;
  DWORD CommandSpecific;
  DWORD Reserved0;
  DWORD FixedProtocolReturnData;
  DWORD Reserved1[3];
  BYTE Command[ANYSIZE_ARRAY];
} STORAGE_PROTOCOL_COMMAND, *PSTORAGE_PROTOCOL_COMMAND;

// ---- winioctl.h: firmware update of a drive -----------------------------------------------------

#define STORAGE_HW_FIRMWARE_REQUEST_FLAG_CONTROLLER 0x00000001
// An image sent in several pieces has the first-segment flag on its first piece and the
// last-segment flag on its last; an image sent in one piece carries both, 0x2 | 0x4 = 0x6.
#define STORAGE_HW_FIRMWARE_REQUEST_FLAG_LAST_SEGMENT 0x00000002
#define STORAGE_HW_FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT 0x00000004
#define STORAGE_HW_FIRMWARE_REQUEST_FLAG_SWITCH_TO_EXISTING_FIRMWARE 0x80000000
// The highest BYTE value stands for no slot, which leaves 0 usable as a slot number.
#define STORAGE_HW_FIRMWARE_INVALID_SLOT 0xFF
// A revision of 16 characters fills the array and leaves no room for a terminator, so it must be
// read by length and not as a C string.
#define STORAGE_HW_FIRMWARE_REVISION_LENGTH 16

typedef struct _STORAGE_HW_FIRMWARE_INFO_QUERY {
  DWORD Version;
  DWORD Size;
  DWORD Flags;
  DWORD Reserved;
} STORAGE_HW_FIRMWARE_INFO_QUERY, *PSTORAGE_HW_FIRMWARE_INFO_QUERY;

typedef struct _STORAGE_HW_FIRMWARE_SLOT_INFO {
  DWORD Version;
  DWORD Size;
  BYTE SlotNumber;
  // ReadOnly is the lowest bit of a byte it shares with Reserved0; the six reserved bytes after it
  // bring Revision to offset 16.
  BYTE ReadOnly : 1;
  BYTE Reserved0 : 7;
  BYTE Reserved1[6];
  BYTE Revision[STORAGE_HW_FIRMWARE_REVISION_LENGTH];
} STORAGE_HW_FIRMWARE_SLOT_INFO, *PSTORAGE_HW_FIRMWARE_SLOT_INFO;

// The slots follow a fixed part of 24 bytes, 32 bytes each. The declared array holds one, which
// gives 24 + 32 = 56; an answer with three slots takes 24 + 3 * 32 = 120 bytes, so the buffer must
// be larger than sizeof when a drive has several.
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
  STORAGE_HW_FIRMWARE_SLOT_INFO Slot[ANYSIZE_ARRAY];
} STORAGE_HW_FIRMWARE_INFO, *PSTORAGE_HW_FIRMWARE_INFO;

// The image bytes begin at offset 32, but sizeof is 40: the 64-bit fields force 8-byte alignment,
// which rounds 33 up. Code that places the image must use the offset of ImageBuffer.
typedef struct _STORAGE_HW_FIRMWARE_DOWNLOAD {
  DWORD Version;
  DWORD Size;
  DWORD Flags;
  BYTE Slot;
  BYTE Reserved[3];
  DWORDLONG Offset;
  DWORDLONG BufferSize;
  BYTE ImageBuffer[ANYSIZE_ARRAY];
} STORAGE_HW_FIRMWARE_DOWNLOAD, *PSTORAGE_HW_FIRMWARE_DOWNLOAD;

typedef struct _STORAGE_HW_FIRMWARE_ACTIVATE {
  DWORD Version;
  DWORD Size;
  DWORD Flags;
  BYTE Slot;
  BYTE Reserved0[3];
} STORAGE_HW_FIRMWARE_ACTIVATE, *PSTORAGE_HW_FIRMWARE_ACTIVATE;

// ---- ntddscsi.h: ATA pass-through flag ----------------------------------------------------------

#ifndef ATA_FLAGS_NO_MULTIPLE
#define ATA_FLAGS_NO_MULTIPLE 0x0020
#endif

// ---- ntddscsi.h: firmware requests through a miniport -------------------------------------------

#define FIRMWARE_FUNCTION_GET_INFO 0x01
// Values for the Function field of the request block. A download stores an image in a slot; an
// activate request then selects the slot to run.
#define FIRMWARE_FUNCTION_DOWNLOAD 0x02
#define FIRMWARE_FUNCTION_ACTIVATE 0x03
#define FIRMWARE_REQUEST_BLOCK_STRUCTURE_VERSION 0x1
// These four flags have the same values as their STORAGE_HW_FIRMWARE_REQUEST_FLAG counterparts
// above.
#define FIRMWARE_REQUEST_FLAG_CONTROLLER 0x00000001
#define FIRMWARE_REQUEST_FLAG_LAST_SEGMENT 0x00000002
#define FIRMWARE_REQUEST_FLAG_FIRST_SEGMENT 0x00000004
#define FIRMWARE_REQUEST_FLAG_SWITCH_TO_EXISTING_FIRMWARE 0x80000000
// Success is 0 here, unlike STORAGE_PROTOCOL_STATUS_SUCCESS, so the two kinds of status need
// separate tests.
#define FIRMWARE_STATUS_SUCCESS 0x0
#define FIRMWARE_STATUS_ERROR 0x1

// Describes one request to the miniport; the data lies elsewhere in the same buffer.
// DataBufferOffset counts from the start of that buffer, where the SRB_IO_CONTROL header stands,
// not from this structure.
typedef struct _FIRMWARE_REQUEST_BLOCK {
  ULONG Version;
  ULONG Size;
  ULONG Function;
  ULONG Flags;
  ULONG DataBufferOffset;
  ULONG DataBufferLength;
} FIRMWARE_REQUEST_BLOCK, *PFIRMWARE_REQUEST_BLOCK;

// Information and download use version 2 layouts, while activation has version 1; the Version
// field must match the structure sent.
#define STORAGE_FIRMWARE_INFO_STRUCTURE_VERSION_V2 0x2
#define STORAGE_FIRMWARE_DOWNLOAD_STRUCTURE_VERSION_V2 0x2
#define STORAGE_FIRMWARE_ACTIVATE_STRUCTURE_VERSION 0x1
#define STORAGE_FIRMWARE_INFO_INVALID_SLOT 0xFF
#define STORAGE_FIRMWARE_SLOT_INFO_V2_REVISION_LENGTH 16

// Has no Version and Size of its own, so it is 24 bytes against the 32 of
// STORAGE_HW_FIRMWARE_SLOT_INFO; the two slot arrays cannot be walked with the same stride.
typedef struct _STORAGE_FIRMWARE_SLOT_INFO_V2 {
  UCHAR SlotNumber;
  BOOLEAN ReadOnly;
  UCHAR Reserved[6];
  UCHAR Revision[STORAGE_FIRMWARE_SLOT_INFO_V2_REVISION_LENGTH];
} STORAGE_FIRMWARE_SLOT_INFO_V2, *PSTORAGE_FIRMWARE_SLOT_INFO_V2;

// The fixed part is 24 bytes, so two slots need 24 + 2 * 24 = 72 bytes.
typedef struct _STORAGE_FIRMWARE_INFO_V2 {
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
  STORAGE_FIRMWARE_SLOT_INFO_V2 Slot[ANYSIZE_ARRAY];
} STORAGE_FIRMWARE_INFO_V2, *PSTORAGE_FIRMWARE_INFO_V2;

// The image starts at offset 32 as in STORAGE_HW_FIRMWARE_DOWNLOAD, but the fields before it
// differ: Offset is at 8 instead of 16, and Slot at 24 instead of 12. One cannot be cast to the
// other.
typedef struct _STORAGE_FIRMWARE_DOWNLOAD_V2 {
  ULONG Version;
  ULONG Size;
  ULONGLONG Offset;
  ULONGLONG BufferSize;
  UCHAR Slot;
  UCHAR Reserved[3];
  ULONG ImageSize;
  UCHAR ImageBuffer[ANYSIZE_ARRAY];
} STORAGE_FIRMWARE_DOWNLOAD_V2, *PSTORAGE_FIRMWARE_DOWNLOAD_V2;

typedef struct _STORAGE_FIRMWARE_ACTIVATE {
  ULONG Version;
  ULONG Size;
  UCHAR SlotToActivate;
  UCHAR Reserved0[3];
} STORAGE_FIRMWARE_ACTIVATE, *PSTORAGE_FIRMWARE_ACTIVATE;

// The layouts the program relies on, as documented for 64-bit Windows.
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16, "GET_DISK_ATTRIBUTES");
// CTL_CODE puts the device type 7 at bit 16, the access 0 at bit 14, the function 0x3c at bit 2
// and the method 0 at the bottom: 0x70000 + 0xF0 = 0x700F0.
static_assert(IOCTL_DISK_GET_DISK_ATTRIBUTES == 0x000700F0, "IOCTL_DISK_GET_DISK_ATTRIBUTES");
// Checks the offset and not the size, as the data of the trailing array starts there whatever
// padding follows.
static_assert(offsetof(STORAGE_PROTOCOL_COMMAND, Command) == 80, "STORAGE_PROTOCOL_COMMAND");
static_assert(sizeof(STORAGE_HW_FIRMWARE_SLOT_INFO) == 32, "STORAGE_HW_FIRMWARE_SLOT_INFO");
static_assert(sizeof(STORAGE_HW_FIRMWARE_INFO) == 56, "STORAGE_HW_FIRMWARE_INFO");
static_assert(sizeof(STORAGE_HW_FIRMWARE_DOWNLOAD) == 40, "STORAGE_HW_FIRMWARE_DOWNLOAD");
static_assert(sizeof(STORAGE_HW_FIRMWARE_ACTIVATE) == 16, "STORAGE_HW_FIRMWARE_ACTIVATE");
static_assert(sizeof(FIRMWARE_REQUEST_BLOCK) == 24, "FIRMWARE_REQUEST_BLOCK");
static_assert(sizeof(STORAGE_FIRMWARE_SLOT_INFO_V2) == 24, "STORAGE_FIRMWARE_SLOT_INFO_V2");
static_assert(offsetof(STORAGE_FIRMWARE_INFO_V2, Slot) == 24, "STORAGE_FIRMWARE_INFO_V2");
static_assert(offsetof(STORAGE_FIRMWARE_DOWNLOAD_V2, ImageBuffer) == 32, "STORAGE_FIRMWARE_DOWNLOAD_V2");
static_assert(sizeof(STORAGE_FIRMWARE_ACTIVATE) == 12, "STORAGE_FIRMWARE_ACTIVATE");

// ---- taskschd.h: weekly and monthly triggers ---------------------------------------------------

extern "C" const IID IID_IWeeklyTrigger;
// Both IDs are only declared; a program that uses them needs their definitions when it links.
extern "C" const IID IID_IMonthlyTrigger;

// The order of the methods is the order of the COM vtable slots after those of ITrigger. Moving,
// adding or dropping one would make calls land in the wrong method of the system's object.
struct IWeeklyTrigger : public ITrigger {
  virtual HRESULT STDMETHODCALLTYPE get_DaysOfWeek(short* days) = 0;
  // A bit mask with Sunday as 1, Monday as 2 and so on to Saturday as 64: Monday and Friday are 2
  // + 32 = 34.
  virtual HRESULT STDMETHODCALLTYPE put_DaysOfWeek(short days) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_WeeksInterval(short* weeks) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_WeeksInterval(short weeks) = 0;
  // The delay is a duration text such as PT30M for thirty minutes. The caller frees the returned
  // string with SysFreeString.
  virtual HRESULT STDMETHODCALLTYPE get_RandomDelay(BSTR* delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RandomDelay(BSTR delay) = 0;
};

// Bound by the same slot order rule as the weekly trigger.
struct IMonthlyTrigger : public ITrigger {
  virtual HRESULT STDMETHODCALLTYPE get_DaysOfMonth(long* days) = 0;
  // A bit mask in which day n is bit n - 1: the 1st and the 15th are 0x1 + 0x4000 = 0x4001.
  virtual HRESULT STDMETHODCALLTYPE put_DaysOfMonth(long days) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MonthsOfYear(short* months) = 0;
  // A bit mask with January as bit 0: January and July are 0x1 + 0x40 = 0x41.
  virtual HRESULT STDMETHODCALLTYPE put_MonthsOfYear(short months) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RunOnLastDayOfMonth(VARIANT_BOOL* last) = 0;
  // Takes VARIANT_TRUE, which is -1, and not a plain 1.
  virtual HRESULT STDMETHODCALLTYPE put_RunOnLastDayOfMonth(VARIANT_BOOL last) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RandomDelay(BSTR* delay) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_RandomDelay(BSTR delay) = 0;
};

// ---- the crash-reporting kit -------------------------------------------------------------------

#include "crashkit_supplement.h"
