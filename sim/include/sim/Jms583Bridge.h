// A JMS583 USB-to-NVMe bridge in front of a drive's NVMe controller core (a drive of kind
// "uasp-nvme" whose "bridge" section holds a "jms583" object). Every A1h is the bridge's own:
//   A1h with bit 7 of byte 1 set  the NVMe flow, bits 0-6 the step: 00h takes the 512-byte
//        submission block ("NVME", the 64-byte command at bytes 8-71; data out), 01h runs a
//        command without data, 02h runs it and returns its data (data in), 03h runs it with the
//        host's data (data out), 0Fh returns the 512-byte completion block (the completion entry
//        at bytes 8-23). Opcodes 00h, 01h and 02h with namespace 1 go to the I/O queue (Flush,
//        Write, Read on the image); everything else is an admin command.
//   A1h with bit 7 clear  a power request: 00h takes a 512-byte "NVME" block whose byte 72 is
//        the kind (1 power off, 4 power on, 5, 7 and 12 readiness); 02h (kinds 7, 12) and 0Fh
//        (kinds 1, 4) return its 512-byte reply.
//   E0h F4h E7h  the 16-byte version reply; FFh 04h C1h/C0h  I2C write / read of the device at
//   byte 4, register at byte 6, length at bytes 7-8; 06h F0h 84h  vendor power on (byte 6 = 1) or
//   off; DFh 01h stores 512 bytes and DFh 10h returns them; INQUIRY with the bridge's revision.
// While the NVMe side is off or not yet ready, the flow's steps end with CHECK CONDITION, NOT
// READY. Settings in "jms583", all optional:
//   "revision"       text  INQUIRY's product revision (default "0305")
//   "version"        hex   bytes 12-15 of the version reply (default "C3010103")
//   "notReadyPolls"  int   readiness polls (kinds 7 and 12) after a power-on answered "not
//                          ready" before the first "ready"; -1: never ready (default 0)
//   "i2cRegisters"   array registers 0-3 of I2C device 48h at power-up (default [31, 255, 0, 255])
//   "checkCondition" array steps (e.g. "80", "82", "8F", "00") that end with CHECK CONDITION,
//                          HARDWARE ERROR, internal target failure
//   "notReadyBytes"  array which of the kind 12 reply's bytes 4, 5 and 6 are set (to 1) while
//                          the drive is not ready (default [4, 5, 6])
// Readiness replies: kind 7 "NVME" with bit 0 of byte 4 set when ready; kind 12 "NVME" with
// bytes 4-6 zero when ready.
// Step faults: FailRequest with `opcode` 0xA100 | CDB byte 1 (0xA180 submission, 0xA182 read
// data, 0xA18F completion, ...) fails that step's request; NvmeStatus by NVMe opcode completes
// the command with that status after it ran.
#pragma once

#include <cstdint>

#include "sim/Drive.h"

namespace sim {

namespace presets {
// An NVMe SSD (the NVMe preset's identity) in a USB enclosure with a JMS583 bridge.
DriveSpec jms583Enclosure(uint32_t number);
}  // namespace presets

}  // namespace sim
