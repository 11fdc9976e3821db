// The NAND health model of an older-family SDK device: the flash behind its controller as the
// health commands see it, generated from the "nand" object of the drive's "sdk" section.
//
// Every figure is stated in the section (or follows from a default below), so that a test knows
// what each reply holds without working it out from the replies. Keys of "nand" (all optional):
//   "chip"          default/INFO bytes 382-383 (0x9513)
//   "version"       [byte 148, byte 149] (1, 5); "flashCode" byte 150 (0x10)
//   "multiplier"    default byte 173 (1)
//   "flashType"     low nibble of byte 396 (0); "strideCode" its high nibble (2)
//   "b397", "b412"  default bytes 397 and 412 (0)
//   "rd"            {"layout" byte 0 (0xA5), "multiplier" byte 1 (1), "top" bytes 4-5 (with 192 =
//                   0xAA and 193-194 its high 16 bits when above 0xFFFF) (0x100),
//                   "blocksPerUnit" 6-7 (64), "entries" 21-22 (0), "excluded" 31-32 (0), "ces" 35
//                   (1), "b164" (0), "weHigh" 180-181 BE (0xFFFF: none), "b261" (100), "b304" (0)}
//   "di"            {"units" bytes 0-1 (1), "byte2" (absent: the low byte of unit 0's figure),
//                   "base" [LE figure of unit i at 2 + 2i] (absent: 100 + i)}
//   "divisor"       byte 7 of the 06 A0 reply (1)
//   "flash"         the 06 56 page: {"id" [bytes 0-5], "b16", "q" 31, "b58", "layout" 59, "N"
//                   64-67, "b68" 68-71, "b76" 76-79, "slots" 84, "ces" 85, "reserve" 88-91,
//                   "groups" 92, "spares" [BE figures from 256]}
//   "pageHighFirst" the page number of 06 03 in bytes 7-8 high byte first (true) or low first
//   "bad"           planted bad blocks [[ce, slot, block, mark], ...]: block b of the CE's range
//                   (unit ce x X + b / blocksPerUnit), mark 0 initial, any other value grown;
//                   the raw page of that slot carries the mark in spare byte 5, the tables count it
//   "btPages"       [{"ce", "block", "page", "bt" (true), "figuresAt" (480/496/504, absent: none),
//                   "figures" [BE values]}]: raw pages of bad-table blocks ("B" "T", 0xFFFF)
//   "cs"            [{"ce", "block", "value"}]: page 0 of that block carries "C" "S", 0 and the
//                   value at data bytes 510-511
//   "erase"         {"base" (10), "bits" 16 or 24 (16)}: WE page counts (eraseCount below)
//   "e85"           the 06 85 page set: {"order" "be"/"le", "pages" [[block, count], ...] (absent:
//                   block b < N with count 100 + b mod 50), "spares" [[[block, count], ...] per
//                   spare table 1, 2, ...], "slots" per page (16 when RD byte 304 = 71, else 64)}
//   "ranges"        the range replies: {"records", "ces", "groups", "interleave", "entries"}
//                   (rangeCount below)
//   "t95"           the 16384-byte 06 95 table: "entries" (entryBytes 3 or 4), "records" or
//                   "positions"; "noEnd" true: a list without its end mark
//   "positions"     {"records", "ces", "groups", "slots"}: the position tables' header; slot j of
//                   a CE is record j / (groups x slots), group (j / slots) mod groups, slot j mod slots
//   "slotRecords"   [{"ce", "slot", "bad", "base", "limit", "fallback", "top"}] over the generated
//                   ones (bad = planted count, base 10 + slot, top = base + bad + spare - 1,
//                   limit 0xFFFF, fallback = spare)
//   "spare"         [[ce, slot, spare], ...] (absent: 20 + ce + slot)
//   "dil"           true: "D" "I" "L" 0x01 at the end of the 32768-byte table
//   "attributes"    [[id, raw], ...] the 06 A5 page's entries (up to 42)
//   "replyPatches"  [{"cdb" hex prefix, "at", "data" hex}]: bytes planted over a reply
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim::nandhealth {

// The WE page's count of block i of unit u.
uint32_t eraseCount(const nlohmann::json& nand, uint32_t unit, uint32_t i);
// Count i of the range reply (record r, CE c, group g, sub-index t).
uint16_t rangeCount(uint32_t r, uint32_t c, uint32_t g, uint32_t t, uint32_t i);
// The spare figure of CE c, slot j.
int32_t spareOf(const nlohmann::json& nand, uint32_t ce, uint32_t slot);

// A "nand" object of a chip for each way the health routines read a device, on a small geometry
// (a full raw scan stays fast) with bad blocks planted in two CEs: "rawScan" (chip 0x9513),
// "slotList" (RD layout 0xB5, chip 0x9515), "entryList" (0x9509), "compact" (0x9519, flash code
// 0x16), "long" (0x9519, 0x12), "records" (0x9427); "large" is the raw-scan chip with 4 CEs of
// 4096 blocks and 8 slots a block, for the benchmarks. Throws on another name.
nlohmann::json preset(const std::string& name);

}  // namespace sim::nandhealth
