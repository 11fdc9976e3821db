// SCSI pass-through structures exchanged through IOCTL_SCSI_PASS_THROUGH(_DIRECT) and
// IOCTL_SCSI_GET_ADDRESS, with the 64-bit Windows sizes and offsets pinned by static_asserts.
#pragma once

#include <cstddef>

#include "platform/win/basetypes.h"

// DataIn of the pass-through structures.
#define SCSI_IOCTL_DATA_OUT 0
#define SCSI_IOCTL_DATA_IN 1
// The direction is seen from the host: 1 is device to host, as for a read, and 0 is host to
// device, as for a write.
#define SCSI_IOCTL_DATA_UNSPECIFIED 2

// The data lies in the same buffer, `DataBufferOffset` bytes from the structure's start.
struct SCSI_PASS_THROUGH {
  // Set by the caller to the size of this structure alone, 56 here, without the sense bytes and
  // data that follow it in the buffer.
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  // How many bytes of Cdb the command uses, at most the 16 the array holds; a READ(10) command,
  // for example, sets 10.
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  // Pointer-sized, so it needs 8-byte alignment: TimeOutValue ends at 20 and four bytes of padding
  // bring this field to 24.
  ULONG_PTR DataBufferOffset;
  // Also counted from the structure's start; the buffer must have room for SenseInfoLength bytes
  // there.
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
using PSCSI_PASS_THROUGH = SCSI_PASS_THROUGH*;
// Cdb ends at 36 + 16 = 52, and the 8-byte alignment rounds the size up to 56.
static_assert(sizeof(SCSI_PASS_THROUGH) == 56, "SCSI_PASS_THROUGH");
static_assert(offsetof(SCSI_PASS_THROUGH, ScsiStatus) == 2, "SCSI_PASS_THROUGH.ScsiStatus");
static_assert(offsetof(SCSI_PASS_THROUGH, CdbLength) == 6, "SCSI_PASS_THROUGH.CdbLength");
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoLength) == 7, "SCSI_PASS_THROUGH.SenseInfoLength");
static_assert(offsetof(SCSI_PASS_THROUGH, DataIn) == 8, "SCSI_PASS_THROUGH.DataIn");
static_assert(offsetof(SCSI_PASS_THROUGH, DataTransferLength) == 12, "SCSI_PASS_THROUGH.DataTransferLength");
static_assert(offsetof(SCSI_PASS_THROUGH, TimeOutValue) == 16, "SCSI_PASS_THROUGH.TimeOutValue");
static_assert(offsetof(SCSI_PASS_THROUGH, DataBufferOffset) == 24, "SCSI_PASS_THROUGH.DataBufferOffset");
static_assert(offsetof(SCSI_PASS_THROUGH, SenseInfoOffset) == 32, "SCSI_PASS_THROUGH.SenseInfoOffset");
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 36, "SCSI_PASS_THROUGH.Cdb");

// The data stays in the caller's buffer at `DataBuffer`, which must meet the adapter's
// AlignmentMask.
struct SCSI_PASS_THROUGH_DIRECT {
  USHORT Length;
  UCHAR ScsiStatus;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
  UCHAR CdbLength;
  UCHAR SenseInfoLength;
  UCHAR DataIn;
  ULONG DataTransferLength;
  ULONG TimeOutValue;
  PVOID DataBuffer;
  // Still an offset and not a pointer: only the data moves out to DataBuffer, while the sense
  // bytes stay in the request buffer.
  ULONG SenseInfoOffset;
  UCHAR Cdb[16];
};
using PSCSI_PASS_THROUGH_DIRECT = SCSI_PASS_THROUGH_DIRECT*;
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56, "SCSI_PASS_THROUGH_DIRECT");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataTransferLength) == 12,
              "SCSI_PASS_THROUGH_DIRECT.DataTransferLength");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer) == 24, "SCSI_PASS_THROUGH_DIRECT.DataBuffer");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, SenseInfoOffset) == 32, "SCSI_PASS_THROUGH_DIRECT.SenseInfoOffset");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) == 36, "SCSI_PASS_THROUGH_DIRECT.Cdb");

// The 4-byte length and four single bytes fill the 8 bytes without padding.
struct SCSI_ADDRESS {
  ULONG Length;
  UCHAR PortNumber;
  UCHAR PathId;
  UCHAR TargetId;
  UCHAR Lun;
};
using PSCSI_ADDRESS = SCSI_ADDRESS*;
static_assert(sizeof(SCSI_ADDRESS) == 8, "SCSI_ADDRESS");
static_assert(offsetof(SCSI_ADDRESS, PortNumber) == 4, "SCSI_ADDRESS.PortNumber");
static_assert(offsetof(SCSI_ADDRESS, Lun) == 7, "SCSI_ADDRESS.Lun");
