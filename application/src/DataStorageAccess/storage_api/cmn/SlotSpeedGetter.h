// The PCI Express link of a drive's storage controller: from the drive through WMI to its
// controller's device instance id, then the controller's link properties from the device
// installation service.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32.h"

struct _SlotMaxCurrSpeed {
  uint32_t maxLinkSpeed = 0;
  uint32_t maxLinkWidth = 0;
  uint32_t currentLinkSpeed = 0;
  uint32_t currentLinkWidth = 0;
};

// All zeros when the controller or its link properties cannot be found. A nonzero flag asks WMI
// to wait as long as it may for the connection.
_SlotMaxCurrSpeed GetSlotMaxCurrSpeed(uint32_t driveNumber, uint32_t useMaxWait);
// The device instance id of the drive's storage controller; empty when it cannot be found.
// Leaves COM initialised on the calling thread.
std::string GetControllerDeviceIDOfDrive(uint32_t driveNumber, uint32_t useMaxWait);
// The "DeviceID" of the last object the query returns (the property name is not used), empty
// when none has one.
std::string QueryWmiDeviceID(IWbemServices* services, std::string query, std::string propertyName);
_SlotMaxCurrSpeed GetSlotMaxCurrSpeedFromDeviceID(std::string deviceId);
// "PCIe <speed>.0 x<width>" of a value holding the speed code in its low and the width in its
// high 32 bits; empty when either is 0.
std::string SlotSpeedToString(uint64_t speedAndWidth);
