// Binding an export's drive argument to a listed device: the main session of the export's
// function object aimed at it, and the controller family decided from its INQUIRY data and pages.
#pragma once

#include <cstdint>

#include "api/UdvResult.h"
#include "device/DeviceList.h"
#include "device/InfoPages.h"
#include "features/ScsiFunction.h"

// Looks the drive up in the current list and prepares the function object's main session; with
// `filter` reads the INFO and default pages (into the given buffers, 528 bytes each) and applies
// the library's built-in device filter; sets the family flags of the library state. 0, 19 (HID
// mode without a HID path), 21 (a page unreadable) or 34 (not listed, or filtered out). Failures
// leave the family flags as they were.
int OpenDevice(uint8_t& drive, CSCSIFunction& function, uint8_t* infoOut, uint8_t* pageOut, uint8_t filter,
               uint8_t* variantOut, DeviceRecord** recordOut);
// The same binding for a W35 flow's own function object, without INQUIRY, filter or family.
int OpenSession(uint8_t& drive, CSCSIFunction& session, uint8_t* infoOut, uint8_t* pageOut, uint8_t readPages,
                uint8_t* variantOut, DeviceRecord** recordOut);
// The same binding for a W62 flow's own function object; a bridge answering "NVMe" "USB DISK 4"
// marks the listed record as a bridge on the W62 path.
int OpenDeviceW62(uint8_t& drive, CSCSIFunction& function, DeviceRecord** recordOut);

// What an export that reads both pages while it binds its drive keeps of the binding.
struct OpenedPages {
  uint8_t info[page::kPageBytes] = {};
  uint8_t defaultPage[page::kPageBytes] = {};
  DeviceRecord* listed = nullptr;
  // The controller code of the default page.
  uint32_t chip() const { return page::be16(defaultPage, page::kControllerCode); }
};
// OpenDevice with the built-in filter on, both pages read into `opened`: 0 or OpenDevice's code.
UDV_RESULT OpenWithPages(CSCSIFunction& function, uint8_t drive, OpenedPages& opened);
