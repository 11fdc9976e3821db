// The controller of the maker's SDK devices (its firmware stage): configuration pages, vendor
// commands and the INQUIRY tag the controller SDK lists drives by.
//
// A drive of kind "maker-usb" whose "sdk" section holds "family" ("older", "w35", "w62") is an
// SDK device. Its controller is the maker controller of sim/MakerController.h in its firmware
// stage: the page commands, the tagged INQUIRY, the vendor sector write FF 05 01 and the clear
// command 06 86 (both to the LUN their block names) are answered here, every other vendor block
// (and every command in the ROM and ISP stages) there. Keys of the section (each with a default):
//   "serve"           false: the INQUIRY carries no tag (the SDK does not list the drive)
//   "inquiryTag"      the tag text, "OVMP" or "QKAP" and four decimal digits ("OVMP1100")
//   "inquiryTagAt"    36 (bytes 36-43), 32 (only "OVMP" at 32-35) or 0 (no tag)
//   "vid", "pid"      USB vendor and product ID (numbers)
//   "manufacturer", "productName", "serial"   USB string texts (serial: the drive's serial)
//   "controllerCode"  INFO bytes 382-383 (0x9383 older, 0x7871 w35, 0x9452 w62)
//   "firmwareCode"    default-page bytes 154-155 (0xFF02)
//   "mode"            INFO byte 172 (3)
//   "device"          the device this drive is a LUN of: the drives naming one device are its LUNs,
//                     each with its own image, disk number and volumes, sharing the controller
//                     (its pages and their state are those of the section of its lowest LUN)
//   "lun"             the LUN of this drive (default page byte 385 as read through it)
//   "cdrom"           true: a CD-ROM LUN (2048-byte blocks, "\\.\CDROMn", one volume over it all)
//   "blockBytes"      the logical block of a LUN that is no CD-ROM (512; 4096 for a drive of
//                     large sectors)
//   "writeProtect"    true: the LUN refuses writes (MODE SENSE(10) header byte 3 bit 7, RD byte
//                     11 bit 4 + its LUN number); set by 06 31 lun 01, cleared by 06 31 lun 00
//                     and 06 3F lun
//   "layoutVariant"   1: INFO byte 397 = 11
//   "firmware"        "01.02.0A.B": bytes 148-150 and the suffix byte 500
//   "firmwareDate"    [year - 2000, month, day] at 151-153
//   "geometry"        INFO byte 396; "linkCode" INFO byte 245
//   "rd"              {"layout": 0xA5 or 0xB5, "unitSize", "blockCount", "b261", "b302", "total"}
//   "dies"            DI page die count; "eraseCount" the WE page's count of every block
//   "noMedium"        true: TEST UNIT READY ends in NOT READY, MEDIUM NOT PRESENT
//   "secure"          true: this LUN is the secure LUN (the older family's has no medium while
//                     its password locks it)
//   "passwordState"   the older family's password status byte 0 (0xA0, 0xA1 locked, 0xA2
//                     unlocked, 0xA3; an unlocked drive is locked again at its power-on),
//                     "checkResult" its byte 1 (0, 0xB0 wrong password);
//                     "lockedOut" true: every password request answers 0xC0 and changes nothing
//   "partitionFlag"   true: RD byte 11 bit 3 (the secure LUN carries the partition flag)
//   "resizeRefused"   true: the older family's resize 0D .. 02 answers 0xB0 and changes nothing
//   "writeCache"      true: the device caches writes (READ and WRITE, FF 05 01, 06 86) until a
//                     SYNCHRONIZE CACHE of the LUN; a power loss (sdk::powerLoss) forgets the rest
//   "patches"         {"INFO"|"DEFAULT"|"RD"|"DI"|"WE": {"<offset>": byte, ...}}
//   "answers"         scripted answers of this LUN, before anything else answers:
//                     [{"cdb": "06 05 52 44" (a prefix, hexadecimal), "data": hex, "status": 2,
//                       "sense": hex, "win32Error": n (the request fails as a whole),
//                       "count": n (how many requests; absent: every one),
//                       "after": n (the first n matching requests pass it by)}]
// The W35 and W62 families' own commands and keys: sim/src/sdk/SdkFamilies.cpp.
// State the controller keeps (written by its commands, kept in machine.json):
//   "infoPage"        the 512 bytes last written with 06 06 01 (hexadecimal); the older family's
//                     INQUIRY shows its texts (176, 156, 184) from the next power cycle on
//                     ("infoPagePowerOn": the controller LUN's count of absences at the write)
//   "writeProtectUntil"  the LUN's count of absences when 06 31 lun 01 01 protected it until
//                     its next power cycle
//   "stringPage"      the 6144-byte identity table last written with 06 06 01 (hexadecimal)
//   "loginCounter"    default-page byte 174, written with the counter block 06 06 00 (the older
//                     family's drive clears it at a login with the right password)
//   "password", "hint"  the older family's password and hint as the set block 0E 00 01 carried
//                     them (hexadecimal, 16 and 32 bytes; the hint at default-page bytes 213-244);
//                     the login block 0E 00 00 unlocks and locks, 0D .. 08 reads the status and
//                     0D .. 01 clears the password ("mediaChangePending": a LUN just unlocked
//                     that the controller shows only after 06 30)
//   "areaSizes"       the older family's sizes after its last resize 0D .. 02 (sectors of the
//                     first partition and of the other data LUN, which READ CAPACITY and the
//                     reach of reads and writes follow; the LUN images stay as large as the
//                     flash), "resizeSteps" its step count; 06 0C answers the INFO page's
//                     hidden-area size (sim/src/sdk/OlderPartition.cpp)
//   "presented"       the older family's division its LUNs show ({"mode", "first", "hidden"}),
//                     taken over from a written INFO page at the media change 06 30 or when the
//                     controller LUN comes back (Drive::setPresent); "absent" in a LUN's own
//                     section: the LUN the present mode does not have (the drive is not present,
//                     also after the machine is opened again). A device shows only the LUNs it was
//                     built with: a drive for every LUN a mode it may be switched to needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/Drive.h"

namespace sim {

class Machine;

namespace sdk {

bool isDevice(const Drive& d);
// The device loses its power and gets it back: writes its cache held ("writeCache") and no
// SYNCHRONIZE CACHE flushed are lost, and every LUN it showed goes and comes back (its
// controller's power-on). `d` is any LUN of the device; the bytes of the writes lost.
uint64_t powerLoss(Drive& d);
// A W35 secure LUN the drive hides: no medium, and its volume refuses to be locked.
bool mediumHidden(Drive& d);
// The drive came back (Drive::setPresent): for the controller LUN of an SDK device, the
// controller's power-on, at which the older family takes over a rewritten INFO page's division.
void poweredOn(Drive& d);
bool isCdromLun(const Drive& d);
// Bytes of one logical block of the LUN: 2048 for a CD-ROM LUN, else its "blockBytes" (512).
uint32_t blockBytes(const Drive& d);
// The number of a CD-ROM LUN among the machine's present CD-ROM LUNs (in drive order), or -1.
int cdromNumber(Machine& m, uint32_t drive);
// The drive of "\\.\CDROMn", or null.
Drive* cdromDrive(Machine& m, uint32_t number);

}  // namespace sdk

namespace presets {
// An older-family SDK device of `mode` on drives `first`, `first` + 1, ...: one LUN in mode 3, a
// CD-ROM and a secure LUN in mode 21, a secure and a public LUN in mode 7. Every LUN gets the same
// "device" name; the controller's fields are in the section of LUN 0.
std::vector<DriveSpec> sdkOlderDevice(uint32_t first, uint32_t mode, const std::string& device = "sdk0");
}  // namespace presets

}  // namespace sim
