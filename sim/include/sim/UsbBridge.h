// The SCSI side of a simulated drive: what a USB bridge (or the Windows port driver of a drive on
// another bus) answers to SCSI pass-through requests. A USB-to-SATA bridge translates SAT ATA
// PASS-THROUGH (12) A1h and (16) 85h for the ATA device core; the maker's USB-to-NVMe bridges
// answer their vendor health request E6h 02h with a block in the NVMe SMART / Health layout.
//
// Settings, all optional, in DriveSpec::sections["bridge"]:
//   "sat"        bool  translate SAT ATA PASS-THROUGH to the ATA core (default: true for kind
//                      "usb-bridge", the kind whose ATA SSD sits behind a SAT bridge)
//   "sat12"      bool  accept the 12-byte form A1h as well as 85h (default true)
//   "satHostLength" bool  a transfer whose length field (count or features) is 0 moves the
//                      host's transfer instead of being refused, as many SATLs do (default false)
//   "ataTunnel"  bool  the bridge's vendor block 06h F0h 71h carries ATA commands for the ATA core
//                      (default false): byte 3 the direction (0 none, 1 in, 3 out), bytes 4-10
//                      command, features, count, LBA low, mid, high, device, byte 11 the
//                      sectors moved; an ATA error ends with the ATA Status Return sense
//   "autoSense"  bool  false: a failed command ends with CHECK CONDITION and no sense data, as
//                      some bridges do (default true)
//   "fixedSense" bool  true: ATA pass-through results come back in fixed format 70h, the
//                      registers in INFORMATION and COMMAND-SPECIFIC INFORMATION (default false)
//   "port", "path", "target", "lun"  the SCSI address IOCTL_SCSI_GET_ADDRESS reports (default:
//                      port = drive number, the others 0)
//   "nvmeHealth" object  present on the maker's USB-NVMe bridges (kind "maker-usb", products
//                      "KLU", "KMU", "KNU"): enables E6h 02h and holds the health values, each
//                      optional: criticalWarning, temperatureKelvin, availableSpare,
//                      availableSpareThreshold, percentageUsed, dataUnitsRead, dataUnitsWritten,
//                      hostReadCommands, hostWriteCommands, controllerBusyMinutes, powerCycles,
//                      powerOnHours, unsafeShutdowns, mediaErrors, errorLogEntries
//   "zeroIdentify" bool  the bridge answers IDENTIFY DEVICE through SAT with 512 zero bytes, as
//                      bridges do that do not pass the command on
//   "nvmeTunnel" string  on a drive of kind "uasp-nvme" (an NVMe controller core behind a USB
//                      bridge): the bridge's NVMe tunnel family, "jms583", "e6" or "e4"
//   "tunnelFault" string "zeros", "echo" (the JMS583 form returns its command block) or "fail"
//
// Sense data: SCSI-level refusals (unknown operation code, invalid field in the CDB, LBA out of
// range, medium errors) come back in fixed format 70h; the results of ATA pass-through come back
// in descriptor format 72h with the ATA Status Return descriptor (on an ATA error, and on
// success when CK_COND asked for the registers), or in fixed format with "fixedSense".
// A medium error names the first block that failed in INFORMATION.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/Drive.h"

namespace sim {

// The NVMe SMART / Health Information log page as the maker's bridges return it; the 128-bit
// counters hold these 64-bit values in their low half.
struct NvmeHealthLog {
  uint8_t criticalWarning = 0;
  uint16_t temperatureKelvin = 308;  // 35 degrees Celsius
  uint8_t availableSpare = 100;      // percent
  uint8_t availableSpareThreshold = 10;
  uint8_t percentageUsed = 1;
  uint64_t dataUnitsRead = 0;  // thousands of 512-byte units
  uint64_t dataUnitsWritten = 0;
  uint64_t hostReadCommands = 0;
  uint64_t hostWriteCommands = 0;
  uint64_t controllerBusyMinutes = 0;
  uint64_t powerCycles = 0;
  uint64_t powerOnHours = 0;
  uint64_t unsafeShutdowns = 0;
  uint64_t mediaErrors = 0;
  uint64_t errorLogEntries = 0;

  std::array<uint8_t, 512> block() const;
  static NvmeHealthLog fromJson(const nlohmann::json& j);
  nlohmann::json toJson() const;
};

struct UsbBridgeConfig {
  bool sat = false;
  bool sat12 = true;
  bool satHostLength = false;
  bool ataTunnel = false;
  bool autoSense = true;
  bool fixedSense = false;
  uint8_t port = 0;
  uint8_t path = 0;
  uint8_t target = 0;
  uint8_t lun = 0;
  std::optional<NvmeHealthLog> nvmeHealth;
  bool zeroIdentify = false;
  std::string nvmeTunnel;
  std::string tunnelFault;

  // The settings of a drive: its "bridge" section over the defaults of its kind.
  static UsbBridgeConfig forDrive(const DriveSpec& spec);
};

namespace presets {
// One of the maker's USB drives with an NVMe SSD behind the maker's bridge; `product` is the
// device descriptor's product text ("KLU", "KMU", "KNU"). It is a controller-SDK device
// (sim/SdkDevice.h): of the W35 family when the text holds "KLU", else of the W62 family.
DriveSpec makerNvmeBridge(uint32_t number, const std::string& product = "KLU");
// An NVMe SSD in a USB enclosure whose bridge speaks the given tunnel family ("jms583", "e6",
// "e4") and SCSI block commands.
DriveSpec uaspNvmeEnclosure(uint32_t number, const std::string& tunnel = "jms583");
}  // namespace presets

}  // namespace sim
