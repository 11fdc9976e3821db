// What the maker's W35 drive and W62 bridge answer to the firmware-updater library beyond the
// 7871 model (sim/Controller7871.h) and the SDK models (sim/SdkDevice.h), and the power tower.
//
// The W35 drive ("KLU", the 7871 model) in firmware mode:
//   12 01 00  page list: 00h, 80h, then B0h, B1h and B2h (at byte 8) while the drive needs the
//             switch to bulk-only transport (byte 247 of the version page; a relink that clears it
//             clears both);
//   06 00 80  the system page (4096 bytes) as tunnel 0x80 and C6 00 80 read it, byte 0 the CE
//             count (the "flash" section's "ces", else the "sdk" "system" "ce", else 1);
//   tunnel    0xA0 controller memory at CDW13 (as the W62's, "sdk" "a0"); 0x85 with byte 49 12h
//             switches the firmware-name check off until the next power-on;
//   3B 0E     WRITE BUFFER, download with offsets: offset (bytes 3-5) and length (6-8),
//             big-endian; each piece must follow on from the last (a piece at offset 0 starts
//             afresh), else CHECK CONDITION, INVALID FIELD IN CDB;
//   3B 0F     activation (no data): refused (CHECK CONDITION, INVALID FIELD IN CDB) while the
//             name check is on or when the downloaded bytes are not a code image ("CODE BLOCK"
//             55 AA AA 55 00 FF, sections and trailer as the table at 128 says); otherwise the
//             image's version text (bytes 16-25) becomes the drive's revision and its "sdk"
//             "firmware". Either way the download buffer empties. Other modes: INVALID FIELD.
// The firmware burner (mode 6) answers tunnel 0x80 with the same system page.
//
// The W62 bridge ("KMU"/"KNU") in one of two settings, "sdk" "link":
//   "usb3"  the SCSI bridge: INQUIRY (a 7871 drive's, with its running mode's marker at byte
//           127) and WRITE BUFFER as on the W35;
//   "usb4"  the NVMe tunnel: INQUIRY bytes 8-15 "NVMe    "; system page byte 148 the firmware
//           state ("usb4Mode": "firmware" 3, "rdt" 2; "bootcode" and "burner" 0 with 'R' or 'B'
//           at 412), bytes 400-405 the "secure" "controllerName"; in the short tunnel form
//           Get Log Page (02FFh, byte 52 the log id) of log 03h, the firmware slots (512 bytes:
//           byte 0 active slot | next-active << 4, slot n's revision at 8n..8n+7); Firmware Commit
//           (10FFh, byte 52 = slot + 8 x action) of a "QSFW" image (sim/NvmeController.h) to slot
//           1 with action 1 sets next-active 1 and slot 1's revision; a damaged image: Invalid
//           Firmware Image (07h), another slot or action: Invalid Field (02h), nothing changed.
//           The secure update's information block keeps its path.
// "sdk" keys: "link", "slotLog" (hex of the 512-byte log; default active and next-active 1, slot 1
// the "firmware" text), "slotLogAfterCommit" (hex: what the log shows after a commit the drive
// took, over what it would show), "a0Word" (the word at 22041000h, W35).
// Faults ("sdk" keys): "infoBlockKeeps1524": false, the W35 keeps its own byte 1524 when 06 06 01
// writes the info block back; "completionFaults": {"<command word>": "EE07" | "14"}, the
// completions of that tunnel command (the long form's byte 48, the short form's byte 48 or its
// standard command word, 10FFh say) read EE 07 in bytes 14-15, or 01 in byte 14 alone. The
// others are the models' own: "relinkFailedOpens" (sim/Controller7871.h), "tunnelFail" 0x80 (the
// system information read, sim/SdkDevice.h), the vendor journal's answers and faults.
//
// The power tower: a drive of kind "power-tower" with "powerTower": {"drive": n}. 06 F0 08 00 55
// FF P (no data) switches drive n: P = 0 takes it off the bus, FFh brings it back (a power-on);
// any other P: INVALID FIELD IN CDB; any other CDB: INVALID COMMAND OPERATION CODE. The vendor
// journal (sim/VendorController.h) records what it was sent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Drive.h"

namespace sim {
namespace updater {

constexpr uint32_t kSramWordAddress = 0x22041000;

// The firmware-name check is on (true from every power-on until 0x85 12h).
bool nameCheckOn(Drive& d);
// The bytes downloaded by WRITE BUFFER since the last activation or power-on.
std::vector<uint8_t> downloadBuffer(Drive& d);
// True when `image` is a code image whose version text is `version`.
bool isCodeImage(const std::vector<uint8_t>& image, std::string* version = nullptr);
// The W62's firmware-slot log (512 bytes) as Get Log Page 03h answers it now.
std::vector<uint8_t> slotLog(Drive& d);

namespace presets {
// A W62 bridge of the updater's tests: "KMU" behind the maker's bridge, the controller name
// "ZI9452", in the given link setting ("usb3": a 7871 drive in firmware mode too).
DriveSpec w62Bridge(uint32_t number, const std::string& link, const std::string& product = "KMU");
// A power tower that switches drive `powered`.
DriveSpec powerTower(uint32_t number, uint32_t powered);
}  // namespace presets

}  // namespace updater
}  // namespace sim
