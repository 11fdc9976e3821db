// The plain side of the updater's benchmarks: a pass-through direct request built by hand as the
// command object builds it, sent on a handle of the simulated W35 drive (drive 0).
#pragma once

#include <cstdint>
#include <cstring>

#include "USBSCSI7871.h"
#include "platform/win32.h"

namespace benchsupport {

// True when the request went through and the drive answered GOOD.
inline bool plainRequest(HANDLE plain, const uint8_t* cdb, uint8_t direction, void* data, uint32_t length) {
  _SCSI_PASS_THROUGH_DIRECT_WITH_BUFFER request{};
  SCSI_PASS_THROUGH_DIRECT& spt = request.sptd;
  spt.Length = sizeof spt;
  spt.CdbLength = 12;
  spt.SenseInfoLength = 24;
  spt.DataIn = direction;
  spt.DataTransferLength = length;
  spt.TimeOutValue = 20;
  spt.DataBuffer = data;
  spt.SenseInfoOffset = 60;
  std::memcpy(spt.Cdb, cdb, 16);
  DWORD got = 0;
  if (!DeviceIoControl(plain, IOCTL_SCSI_PASS_THROUGH_DIRECT, &request, sizeof request, &request, sizeof request, &got,
                       nullptr))
    return false;
  return spt.ScsiStatus == 0;
}

inline HANDLE openDrive0() {
  return CreateFileA("\\\\.\\PHYSICALDRIVE0", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace benchsupport
