// Device control codes and the storage structures exchanged through DeviceIoControl, with the
// 64-bit Windows sizes and offsets pinned by static_asserts.
#pragma once

#include <cstddef>

#include "platform/win/basetypes.h"

// The method is the lowest two bits of a control code and tells how the buffers travel. With
// METHOD_BUFFERED one system buffer serves both directions, so a driver's output overwrites its
// input there.
#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// Packs four fields into 32 bits: device type from bit 16, access from bit 14, function from bit
// 2, method in bits 0 and 1. For IOCTL_ATA_PASS_THROUGH that is 0x40000 + (3 << 14 = 0xC000) +
// (0x40B << 2 = 0x102C) + 0 = 0x4D02C.
#define CTL_CODE(DeviceType, Function, Method, Access) \
  ((DWORD)(((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method)))

#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_CD_ROM 0x00000002
#define FILE_DEVICE_FILE_SYSTEM 0x00000009
#define FILE_DEVICE_MASS_STORAGE 0x0000002d
#define IOCTL_STORAGE_BASE FILE_DEVICE_MASS_STORAGE
#define IOCTL_DISK_BASE FILE_DEVICE_DISK
#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER
// The letter's code 0x56 is the device type, which gives volume codes that start at 0x00560000.
#define IOCTL_VOLUME_BASE ((DWORD)'V')

// FILE_ANY_ACCESS leaves the access bits zero, so the request also works on a handle opened with
// no read or write rights, unlike the pass-through codes, which need both.
#define IOCTL_STORAGE_QUERY_PROPERTY CTL_CODE(IOCTL_STORAGE_BASE, 0x0500, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_PROTOCOL_COMMAND \
  CTL_CODE(IOCTL_STORAGE_BASE, 0x04F0, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_FIRMWARE_GET_INFO CTL_CODE(IOCTL_STORAGE_BASE, 0x0700, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_FIRMWARE_DOWNLOAD \
  CTL_CODE(IOCTL_STORAGE_BASE, 0x0701, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_FIRMWARE_ACTIVATE \
  CTL_CODE(IOCTL_STORAGE_BASE, 0x0702, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_STORAGE_GET_DEVICE_NUMBER CTL_CODE(IOCTL_STORAGE_BASE, 0x0420, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER CTL_CODE(IOCTL_STORAGE_BASE, 0x0304, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_ATA_PASS_THROUGH CTL_CODE(IOCTL_SCSI_BASE, 0x040b, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_ATA_PASS_THROUGH_DIRECT \
  CTL_CODE(IOCTL_SCSI_BASE, 0x040c, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_PASS_THROUGH CTL_CODE(IOCTL_SCSI_BASE, 0x0401, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_MINIPORT CTL_CODE(IOCTL_SCSI_BASE, 0x0402, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_PASS_THROUGH_DIRECT \
  CTL_CODE(IOCTL_SCSI_BASE, 0x0405, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)
#define IOCTL_SCSI_GET_ADDRESS CTL_CODE(IOCTL_SCSI_BASE, 0x0406, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_DRIVE_LAYOUT_EX CTL_CODE(IOCTL_DISK_BASE, 0x0014, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_DRIVE_GEOMETRY_EX CTL_CODE(IOCTL_DISK_BASE, 0x0028, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_GET_DISK_ATTRIBUTES CTL_CODE(IOCTL_DISK_BASE, 0x003c, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_DISK_UPDATE_PROPERTIES CTL_CODE(IOCTL_DISK_BASE, 0x0050, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS CTL_CODE(IOCTL_VOLUME_BASE, 0, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The lock belongs to the handle that took it and ends with FSCTL_UNLOCK_VOLUME or when that
// handle is closed, so keep the handle open for as long as the volume must stay locked.
#define FSCTL_LOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 6, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_UNLOCK_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 7, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define FSCTL_DISMOUNT_VOLUME CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 8, METHOD_BUFFERED, FILE_ANY_ACCESS)
// The one code here with METHOD_NEITHER, hence the odd ending: 27 << 2 is 0x6C, and | 3 makes
// 0x6F.
#define FSCTL_GET_VOLUME_BITMAP CTL_CODE(FILE_DEVICE_FILE_SYSTEM, 27, METHOD_NEITHER, FILE_ANY_ACCESS)
// Needs a handle opened for reading, which the geometry request does not: the access bit adds
// 0x4000 to 0x70000 + 0x5C.
#define IOCTL_DISK_GET_LENGTH_INFO CTL_CODE(IOCTL_DISK_BASE, 0x0017, METHOD_BUFFERED, FILE_READ_ACCESS)

// These checks pin the finished numbers, since a wrong function, access or method above would
// still compile and only fail when a driver got the request.
static_assert(IOCTL_ATA_PASS_THROUGH == 0x0004D02C, "IOCTL_ATA_PASS_THROUGH");
static_assert(IOCTL_ATA_PASS_THROUGH_DIRECT == 0x0004D030, "IOCTL_ATA_PASS_THROUGH_DIRECT");
static_assert(IOCTL_SCSI_PASS_THROUGH == 0x0004D004, "IOCTL_SCSI_PASS_THROUGH");
static_assert(IOCTL_SCSI_PASS_THROUGH_DIRECT == 0x0004D014, "IOCTL_SCSI_PASS_THROUGH_DIRECT");
static_assert(IOCTL_SCSI_MINIPORT == 0x0004D008, "IOCTL_SCSI_MINIPORT");
static_assert(IOCTL_SCSI_GET_ADDRESS == 0x00041018, "IOCTL_SCSI_GET_ADDRESS");
static_assert(IOCTL_STORAGE_QUERY_PROPERTY == 0x002D1400, "IOCTL_STORAGE_QUERY_PROPERTY");
static_assert(IOCTL_STORAGE_GET_DEVICE_NUMBER == 0x002D1080, "IOCTL_STORAGE_GET_DEVICE_NUMBER");
static_assert(IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER == 0x002D0C10, "IOCTL_STORAGE_GET_MEDIA_SERIAL_NUMBER");
static_assert(IOCTL_STORAGE_PROTOCOL_COMMAND == 0x002DD3C0, "IOCTL_STORAGE_PROTOCOL_COMMAND");
static_assert(IOCTL_STORAGE_FIRMWARE_GET_INFO == 0x002D1C00, "IOCTL_STORAGE_FIRMWARE_GET_INFO");
static_assert(IOCTL_STORAGE_FIRMWARE_DOWNLOAD == 0x002DDC04, "IOCTL_STORAGE_FIRMWARE_DOWNLOAD");
static_assert(IOCTL_STORAGE_FIRMWARE_ACTIVATE == 0x002DDC08, "IOCTL_STORAGE_FIRMWARE_ACTIVATE");
static_assert(IOCTL_DISK_GET_DRIVE_LAYOUT_EX == 0x00070050, "IOCTL_DISK_GET_DRIVE_LAYOUT_EX");
static_assert(IOCTL_DISK_GET_DRIVE_GEOMETRY_EX == 0x000700A0, "IOCTL_DISK_GET_DRIVE_GEOMETRY_EX");
static_assert(IOCTL_DISK_GET_DISK_ATTRIBUTES == 0x000700F0, "IOCTL_DISK_GET_DISK_ATTRIBUTES");
static_assert(IOCTL_DISK_UPDATE_PROPERTIES == 0x00070140, "IOCTL_DISK_UPDATE_PROPERTIES");
static_assert(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS == 0x00560000, "IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS");
static_assert(FSCTL_LOCK_VOLUME == 0x00090018, "FSCTL_LOCK_VOLUME");
static_assert(FSCTL_UNLOCK_VOLUME == 0x0009001C, "FSCTL_UNLOCK_VOLUME");
static_assert(FSCTL_DISMOUNT_VOLUME == 0x00090020, "FSCTL_DISMOUNT_VOLUME");
static_assert(FSCTL_GET_VOLUME_BITMAP == 0x0009006F, "FSCTL_GET_VOLUME_BITMAP");
static_assert(IOCTL_DISK_GET_LENGTH_INFO == 0x0007405C, "IOCTL_DISK_GET_LENGTH_INFO");

// ---- Storage property queries ---------------------------------------------------------------

enum STORAGE_PROPERTY_ID : int32_t {
  StorageDeviceProperty = 0,
  StorageAdapterProperty = 1,
  StorageDeviceIdProperty = 2,
  StorageDeviceUniqueIdProperty = 3,
  StorageDeviceWriteCacheProperty = 4,
  StorageMiniportProperty = 5,
  StorageAccessAlignmentProperty = 6,
  StorageDeviceSeekPenaltyProperty = 7,
  StorageDeviceTrimProperty = 8,
  // The numbers jump from 8 to 49 because the values are part of the Windows interface; they must
  // not be renumbered to close the gap.
  StorageAdapterProtocolSpecificProperty = 49,
  StorageDeviceProtocolSpecificProperty = 50,
};

enum STORAGE_QUERY_TYPE : int32_t {
  PropertyStandardQuery = 0,
  // Asks only whether the property is supported, without returning a descriptor.
  PropertyExistsQuery = 1,
  PropertyMaskQuery = 2,
};

enum STORAGE_BUS_TYPE : int32_t {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAtapi = 2,
  BusTypeAta = 3,
  BusType1394 = 4,
  BusTypeSsa = 5,
  BusTypeFibre = 6,
  BusTypeUsb = 7,
  BusTypeRAID = 8,
  BusTypeiScsi = 9,
  BusTypeSas = 10,
  BusTypeSata = 11,
  BusTypeSd = 12,
  BusTypeMmc = 13,
  BusTypeVirtual = 14,
  BusTypeFileBackedVirtual = 15,
  BusTypeSpaces = 16,
  BusTypeNvme = 17,
  BusTypeSCM = 18,
  BusTypeUfs = 19,
};

// AdditionalParameters marks where property-specific input starts, at offset 8. A query with
// longer input needs a larger buffer, sized from that offset and not from sizeof, which is 12
// after padding 9 bytes.
struct STORAGE_PROPERTY_QUERY {
  STORAGE_PROPERTY_ID PropertyId;
  STORAGE_QUERY_TYPE QueryType;
  BYTE AdditionalParameters[1];
};
static_assert(sizeof(STORAGE_PROPERTY_QUERY) == 12, "STORAGE_PROPERTY_QUERY");

// The first 8 bytes shared by the descriptors below. A caller can query with just this header,
// read Size, allocate that many bytes and query again for the whole descriptor.
struct STORAGE_DESCRIPTOR_HEADER {
  DWORD Version;
  DWORD Size;
};
static_assert(sizeof(STORAGE_DESCRIPTOR_HEADER) == 8, "STORAGE_DESCRIPTOR_HEADER");

struct STORAGE_DEVICE_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BYTE DeviceType;
  BYTE DeviceTypeModifier;
  BOOLEAN RemovableMedia;
  BOOLEAN CommandQueueing;
  // This and the three offsets after it count bytes from the start of the descriptor, and 0 means
  // the device gave no such string. The strings lie past the fixed fields, so the buffer must be
  // larger than sizeof, and an offset should be checked against the returned length before use.
  DWORD VendorIdOffset;
  DWORD ProductIdOffset;
  DWORD ProductRevisionOffset;
  DWORD SerialNumberOffset;
  STORAGE_BUS_TYPE BusType;
  DWORD RawPropertiesLength;
  BYTE RawDeviceProperties[1];
};
static_assert(sizeof(STORAGE_DEVICE_DESCRIPTOR) == 40, "STORAGE_DEVICE_DESCRIPTOR");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) == 28, "STORAGE_DEVICE_DESCRIPTOR.BusType");
static_assert(offsetof(STORAGE_DEVICE_DESCRIPTOR, RawDeviceProperties) == 36, "STORAGE_DEVICE_DESCRIPTOR.Raw");

// Version, Size and three more DWORDs take 20 bytes and the four BOOLEANs bring it to 24, where
// BusType starts.
struct STORAGE_ADAPTER_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  DWORD MaximumTransferLength;
  DWORD MaximumPhysicalPages;
  DWORD AlignmentMask;
  BOOLEAN AdapterUsesPio;
  BOOLEAN AdapterScansDown;
  BOOLEAN CommandQueueing;
  BOOLEAN AcceleratedTransfer;
  // A single byte here, while STORAGE_DEVICE_DESCRIPTOR holds the bus type as a 4-byte enum; the
  // values are those of STORAGE_BUS_TYPE. One padding byte follows, which puts BusMajorVersion at
  // 26.
  BYTE BusType;
  WORD BusMajorVersion;
  WORD BusMinorVersion;
  BYTE SrbType;
  BYTE AddressType;
};
static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32, "STORAGE_ADAPTER_DESCRIPTOR");
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, BusType) == 24, "STORAGE_ADAPTER_DESCRIPTOR.BusType");
static_assert(offsetof(STORAGE_ADAPTER_DESCRIPTOR, SrbType) == 30, "STORAGE_ADAPTER_DESCRIPTOR.SrbType");

// Values of STORAGE_ADAPTER_DESCRIPTOR.SrbType, which tell the kind of request block the adapter's
// driver works with.
#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1

struct DEVICE_TRIM_DESCRIPTOR {
  DWORD Version;
  DWORD Size;
  BOOLEAN TrimEnabled;
};
static_assert(sizeof(DEVICE_TRIM_DESCRIPTOR) == 12, "DEVICE_TRIM_DESCRIPTOR");

// ---- ATA pass-through -----------------------------------------------------------------------

#define ATA_FLAGS_DRDY_REQUIRED 0x0001
// Direction is seen from the host: IN reads from the device, OUT writes to it. A command without
// data sets neither flag.
#define ATA_FLAGS_DATA_IN 0x0002
#define ATA_FLAGS_DATA_OUT 0x0004
// Makes PreviousTaskFile count; without it only CurrentTaskFile describes the command.
#define ATA_FLAGS_48BIT_COMMAND 0x0008
#define ATA_FLAGS_USE_DMA 0x0010
#define ATA_FLAGS_NO_MULTIPLE 0x0020

// Header of a request whose data travels in the same buffer. Length is the size of this struct
// (48), and DataTransferLength counts only the data. One 512-byte sector placed right after the
// header has DataBufferOffset 48 and needs a buffer of 560 bytes.
struct ATA_PASS_THROUGH_EX {
  USHORT Length;
  USHORT AtaFlags;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR ReservedAsUchar;
  ULONG DataTransferLength;
  // In seconds.
  ULONG TimeOutValue;
  ULONG ReservedAsUlong;
  // Counted from the start of this struct. The fields before it end at byte 20, and the 8-byte
  // alignment of ULONG_PTR moves it to 24, so a 32-bit build would have another layout.
  ULONG_PTR DataBufferOffset;
  // For a 48-bit command these are the high-order register bytes, in the same order as the
  // low-order ones in CurrentTaskFile.
  UCHAR PreviousTaskFile[8];
  // Carries the registers both ways: going in, index 0 is features and index 6 the command; coming
  // back, index 0 is the error register and index 6 the status. The input is overwritten, so fill
  // it again before sending the request another time.
  UCHAR CurrentTaskFile[8];
};
static_assert(sizeof(ATA_PASS_THROUGH_EX) == 48, "ATA_PASS_THROUGH_EX");
static_assert(offsetof(ATA_PASS_THROUGH_EX, DataTransferLength) == 8, "ATA_PASS_THROUGH_EX.DataTransferLength");
static_assert(offsetof(ATA_PASS_THROUGH_EX, DataBufferOffset) == 24, "ATA_PASS_THROUGH_EX.DataBufferOffset");
static_assert(offsetof(ATA_PASS_THROUGH_EX, PreviousTaskFile) == 32, "ATA_PASS_THROUGH_EX.PreviousTaskFile");
static_assert(offsetof(ATA_PASS_THROUGH_EX, CurrentTaskFile) == 40, "ATA_PASS_THROUGH_EX.CurrentTaskFile");

// The direct form: the same fields, with the caller's data buffer in place of its offset.
struct ATA_PASS_THROUGH_DIRECT {
  USHORT Length;
  USHORT AtaFlags;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR ReservedAsUchar;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  ULONG ReservedAsUlong;
  // A pointer takes the place of the offset at the same position, 24, so the task files stay at 32
  // and 40. The buffer must stay valid for the whole request and meet the adapter's AlignmentMask.
  PVOID DataBuffer;
  UCHAR PreviousTaskFile[8];
  UCHAR CurrentTaskFile[8];
};
static_assert(sizeof(ATA_PASS_THROUGH_DIRECT) == 48, "ATA_PASS_THROUGH_DIRECT");
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, DataBuffer) == 24, "ATA_PASS_THROUGH_DIRECT.DataBuffer");
static_assert(offsetof(ATA_PASS_THROUGH_DIRECT, CurrentTaskFile) == 40, "ATA_PASS_THROUGH_DIRECT.CurrentTaskFile");

// ---- Disk geometry, attributes and layout ---------------------------------------------------

enum MEDIA_TYPE : int32_t {
  // The enum is unscoped, so the plain name Unknown lands in the global namespace of each file
  // that includes this header and can clash with another one.
  Unknown = 0,
  RemovableMedia = 11,
  FixedMedia = 12,
};

// The product of the four numbers covers whole cylinders only. With 255 tracks, 63 sectors and 512
// bytes a cylinder is 8225280 bytes, and a remainder at the end of the disk is left out;
// DISK_GEOMETRY_EX.DiskSize gives the full size.
struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};
static_assert(sizeof(DISK_GEOMETRY) == 24, "DISK_GEOMETRY");

struct DISK_GEOMETRY_EX {
  DISK_GEOMETRY Geometry;
  LARGE_INTEGER DiskSize;
  // Start of variable data about the partitioning and drive detection. The struct itself is 24 + 8
  // + 1 bytes, padded to 40.
  BYTE Data[1];
};
static_assert(sizeof(DISK_GEOMETRY_EX) == 40, "DISK_GEOMETRY_EX");
static_assert(offsetof(DISK_GEOMETRY_EX, DiskSize) == 24, "DISK_GEOMETRY_EX.DiskSize");

struct GET_LENGTH_INFORMATION {
  // Size in bytes, not in sectors.
  LARGE_INTEGER Length;
};
static_assert(sizeof(GET_LENGTH_INFORMATION) == 8, "GET_LENGTH_INFORMATION");

// Input of FSCTL_GET_VOLUME_BITMAP: the cluster number from which the bitmap is wanted, 0 for the
// whole volume.
struct STARTING_LCN_INPUT_BUFFER {
  LARGE_INTEGER StartingLcn;
};
static_assert(sizeof(STARTING_LCN_INPUT_BUFFER) == 8, "STARTING_LCN_INPUT_BUFFER");

// The reply to FSCTL_GET_VOLUME_BITMAP, in which a set bit means the cluster is in use. For
// cluster c, take i = c - StartingLcn and look at bit i % 8 of Buffer[i / 8]: i = 10 is bit 2 of
// byte 1. Use the StartingLcn returned here, since the file system may round the requested one
// down.
struct VOLUME_BITMAP_BUFFER {
  LARGE_INTEGER StartingLcn;
  // Tells what remains, even when the buffer held only part of it. The full reply needs 16 +
  // (BitmapSize + 7) / 8 bytes.
  LARGE_INTEGER BitmapSize;  // clusters from StartingLcn to the end of the volume
  BYTE Buffer[1];            // one bit per cluster, the lowest bit first
};
static_assert(sizeof(VOLUME_BITMAP_BUFFER) == 24, "VOLUME_BITMAP_BUFFER");
static_assert(offsetof(VOLUME_BITMAP_BUFFER, Buffer) == 16, "VOLUME_BITMAP_BUFFER.Buffer");

// Masks for GET_DISK_ATTRIBUTES.Attributes, 64 bits wide like that field, so that inverting one
// keeps the upper half intact.
#define DISK_ATTRIBUTE_OFFLINE 0x0000000000000001ULL
#define DISK_ATTRIBUTE_READ_ONLY 0x0000000000000002ULL

struct GET_DISK_ATTRIBUTES {
  DWORD Version;
  DWORD Reserved1;
  DWORDLONG Attributes;
};
static_assert(sizeof(GET_DISK_ATTRIBUTES) == 16, "GET_DISK_ATTRIBUTES");

enum PARTITION_STYLE : int32_t {
  PARTITION_STYLE_MBR = 0,
  PARTITION_STYLE_GPT = 1,
  // The disk has no recognized partition table, so neither the Mbr nor the Gpt member of the
  // unions below has meaning.
  PARTITION_STYLE_RAW = 2,
};

struct PARTITION_INFORMATION_MBR {
  BYTE PartitionType;
  BOOLEAN BootIndicator;
  BOOLEAN RecognizedPartition;
  DWORD HiddenSectors;
  GUID PartitionId;
};
static_assert(sizeof(PARTITION_INFORMATION_MBR) == 24, "PARTITION_INFORMATION_MBR");

struct PARTITION_INFORMATION_GPT {
  GUID PartitionType;
  GUID PartitionId;
  DWORD64 Attributes;
  // WCHAR16 keeps each character at 2 bytes even where wchar_t is 4: 16 + 16 + 8 + 72 = 112.
  WCHAR16 Name[36];
};
static_assert(sizeof(PARTITION_INFORMATION_GPT) == 112, "PARTITION_INFORMATION_GPT");

struct PARTITION_INFORMATION_EX {
  // Selects the union member to read, Mbr or Gpt; check it first, since the two overlap from
  // offset 32.
  PARTITION_STYLE PartitionStyle;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER PartitionLength;
  DWORD PartitionNumber;
  BOOLEAN RewritePartition;
  BOOLEAN IsServicePartition;
  union {
    PARTITION_INFORMATION_MBR Mbr;
    PARTITION_INFORMATION_GPT Gpt;
  };
};
// 32 bytes before the union plus 112 for Gpt, the larger member; an MBR entry takes the same
// space.
static_assert(sizeof(PARTITION_INFORMATION_EX) == 144, "PARTITION_INFORMATION_EX");
static_assert(offsetof(PARTITION_INFORMATION_EX, StartingOffset) == 8, "PARTITION_INFORMATION_EX.StartingOffset");
static_assert(offsetof(PARTITION_INFORMATION_EX, PartitionNumber) == 24, "PARTITION_INFORMATION_EX.PartitionNumber");
static_assert(offsetof(PARTITION_INFORMATION_EX, Mbr) == 32, "PARTITION_INFORMATION_EX union");

struct DRIVE_LAYOUT_INFORMATION_MBR {
  DWORD Signature;
  DWORD CheckSum;
};

struct DRIVE_LAYOUT_INFORMATION_GPT {
  GUID DiskId;
  LARGE_INTEGER StartingUsableOffset;
  LARGE_INTEGER UsableLength;
  DWORD MaxPartitionCount;
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_GPT) == 40, "DRIVE_LAYOUT_INFORMATION_GPT");

// A 48-byte head followed by PartitionCount entries of 144 bytes, the first of them already within
// sizeof. Room for four entries takes 48 + 4 * 144 = 624 bytes.
struct DRIVE_LAYOUT_INFORMATION_EX {
  // A plain DWORD here, while each entry holds the PARTITION_STYLE enum; the values are the same.
  DWORD PartitionStyle;
  // On an MBR disk this also counts unused table slots, so skip entries whose PartitionType is 0.
  DWORD PartitionCount;
  union {
    DRIVE_LAYOUT_INFORMATION_MBR Mbr;
    DRIVE_LAYOUT_INFORMATION_GPT Gpt;
  };
  PARTITION_INFORMATION_EX PartitionEntry[1];
};
static_assert(sizeof(DRIVE_LAYOUT_INFORMATION_EX) == 192, "DRIVE_LAYOUT_INFORMATION_EX");
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == 48,
              "DRIVE_LAYOUT_INFORMATION_EX.PartitionEntry");

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;  // FILE_DEVICE_DISK for a disk or a partition of one
  // Unique only together with DeviceType: a disk and a CD-ROM drive can both be number 0. For a
  // disk, it is the N in PhysicalDriveN.
  DWORD DeviceNumber;
  DWORD PartitionNumber;  // 1-based; (DWORD)-1 for a device that is not partitioned
};
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12, "STORAGE_DEVICE_NUMBER");

struct DISK_EXTENT {
  // Four padding bytes follow, so StartingOffset sits at 8. Both it and ExtentLength are in bytes.
  DWORD DiskNumber;
  LARGE_INTEGER StartingOffset;
  LARGE_INTEGER ExtentLength;
};
static_assert(sizeof(DISK_EXTENT) == 24, "DISK_EXTENT");

// A volume that spans disks has one extent per piece, so sizeof (32) suffices only for a volume in
// one piece. Three extents take 8 + 3 * 24 = 80 bytes; with too small a buffer the call fails with
// ERROR_MORE_DATA, and NumberOfDiskExtents tells how many to make room for.
struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};
static_assert(sizeof(VOLUME_DISK_EXTENTS) == 32, "VOLUME_DISK_EXTENTS");
