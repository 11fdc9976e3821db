// The controller of the maker's SDK devices (its firmware stage): configuration pages, vendor
// commands and the INQUIRY tag the controller SDK lists drives by.
//
// A drive of kind "maker-usb" whose "sdk" section holds "family" ("older", "w35", "w62") is an
// SDK device. Its controller is the maker controller of sim/MakerController.h in its firmware
// stage: the page commands and the tagged INQUIRY are answered here, every other vendor block
// (and every command in the ROM and ISP stages) there. Keys of the section (each with a default):
//   "serve"           false: the INQUIRY carries no tag (the SDK does not list the drive)
//   "inquiryTag"      the tag text, "OVMP" or "QKAP" and four decimal digits ("OVMP1100")
//   "inquiryTagAt"    36 (bytes 36-43), 32 (only "OVMP" at 32-35) or 0 (no tag)
//   "vid", "pid"      USB vendor and product ID (numbers)
//   "manufacturer", "productName", "serial"   USB string texts (serial: the drive's serial)
//   "controllerCode"  INFO bytes 382-383 (0x9383 older, 0x7871 w35, 0x9452 w62)
//   "firmwareCode"    default-page bytes 154-155 (0xFF02)
//   "mode"            INFO byte 172 (3)
//   "lun"             the LUN of this drive (default page byte 385)
//   "layoutVariant"   1: INFO byte 397 = 11
//   "firmware"        "01.02.0A.B": bytes 148-150 and the suffix byte 500
//   "firmwareDate"    [year - 2000, month, day] at 151-153
//   "geometry"        INFO byte 396; "linkCode" INFO byte 245
//   "rd"              {"layout": 0xA5 or 0xB5, "unitSize", "blockCount", "b261", "b302", "total"}
//   "dies"            DI page die count; "eraseCount" the WE page's count of every block
//   "noMedium"        true: TEST UNIT READY ends in NOT READY, MEDIUM NOT PRESENT
//   "patches"         {"INFO"|"DEFAULT"|"RD"|"DI"|"WE": {"<offset>": byte, ...}}
// State the controller keeps (written by its commands, kept in machine.json):
//   "infoPage"        the 512 bytes last written with 06 06 01 (hexadecimal)
//   "stringPage"      the 6144-byte identity table last written with 06 06 01 (hexadecimal)
//   "loginCounter"    default-page byte 174, written with the counter block 06 06 00
#pragma once
