// The machine's USB tree: host controllers, their root hubs, hubs nested on ports, and a port
// for every USB drive, as the USB host-controller and hub requests, SetupAPI's device
// interfaces and the configuration manager see them.
//
// machine.json's top-level "usb" object (absent: one controller whose root hub has a port for
// each USB drive, in drive order, the LUNs of one SDK device sharing the port of its lowest):
//   "controllers": [{
//     "path"       the host controller's interface path ("\\?\pci#...#{3abf6f2d-...}")
//     "driverKey"  its driver key name; "rootHub" its root hub's name ("USB#ROOT_HUB30#...")
//     "fail"       "driverKey" or "rootHub": that request fails; "open": the path does not open
//     "nameLength" (on a controller for its root hub, or on a hub) a fault: the length its
//                  connection-name answers report, whatever the name's
//     "ports"      the root hub's port count; "attached" what its ports hold:
//        [{"port": n, "drive": d} | {"port": n, "hub": {"name", "ports", "attached",
//          "unopenable", "nameLength"}} | {"port": n, "device": {"vid", "pid", "kind", "serial",
//          "openPipes", "packetSize", "status"}}]
//   }]
//   "otherHidInterfaces"  HID interfaces of other devices listed before the drives' (they refuse
//                         a read-write open, as keyboards do)
//   "otherUsbDisks"       disk interfaces of other USB drives ("USB\VID_1234&PID_5678\OTHERn"
//                         parents, disk numbers from 64), listed before the machine's disks
//
// A USB drive's own "usb" section (each key with a default):
//   "vid", "pid"     storage-mode ids (an SDK device's "sdk" ids; 0x152D, 0x0583 otherwise)
//   "hidPid"         the product id in HID mode ((pid & 0x0FFF) | 0xE000)
//   "hidMode"        whether the drive starts in HID mode (true when it has a HID function)
//   "kind"           the kind code of string descriptor 4 ("U3", "32", "PD", anything; an SDK
//                    device with a HID function: "U3" for report mode 1, "32" for mode 2; else
//                    the drive has no string 4); "kindLength" cuts the kind string short
//   "serial"         string descriptor 3 (the SDK serial, else the drive's); "emptySerial": true
//                    makes it a descriptor without characters
//   "interfaceSerial" the serial field of its storage interface paths ("" gives "&0" alone)
//   "badString"      {"index": n, "form": "odd" | "type" | "length"}: that string descriptor is
//                    malformed (an odd length, type 2, a length byte that disagrees)
//   "openPipes" (2), "packetSize" (512, of the second pipe), "status" (1, the connection status)
//   "returnMs"       how long the drive is off the bus after the switch (2000);
//                    "neverReturns": true keeps it off
//   "noStringIndexes" true: device, configuration and interface descriptors name no string
//
// The switch into HID mode: six string requests 5, 5, 6, 6, 5, 5 of length 16 on the drive's
// port. The drive then leaves the bus for "returnMs" on the layer's clock and comes back with its
// HID-mode product id and its HID interface (sim/HidFunction.h). The mode is kept in "usb.json"
// of the state folder, so that it survives closing and reopening the machine, until powerCycle.
//
// Every hub and controller request is recorded in the command log: note "USB request", `ioctl`,
// `via` the node's name, `flags` the port, `command` the setup packet of a descriptor request
// (its byte 2 the descriptor index), `transferLength` its length; every SetupAPI listing as
// "SetupAPI interfaces <class>" with the number found in `transferLength`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class Drive;
class Machine;

namespace usb {

enum class InterfaceClass { HostController, Hid, Disk, Cdrom };

struct Interface {
  std::string path;        // the device interface path
  std::string instanceId;  // the device's instance id
  std::string parentId;    // the parent device's instance id
  int drive = -1;          // the machine's drive behind it, if any
};

// The present interfaces of a class, in the order SetupAPI lists them.
std::vector<Interface> interfaces(Machine& m, InterfaceClass c);

enum class NodeKind { None, HostController, Hub, StorageInterface };
// What CreateFileA finds at `path` ("\\?\..." interface paths, "\\.\<hub name>"); `error` is the
// open's failure when the node is there but refuses the open.
NodeKind nodeAt(Machine& m, const std::string& path, uint32_t& error);
// A request on an open node: a Win32 error, or 0 with `returned` bytes written.
uint32_t nodeIoControl(Machine& m, const std::string& path, uint32_t code, const void* in, uint32_t inLen, void* out,
                       uint32_t outLen, uint32_t& returned);

// The drive's HID interface is present: it has a HID function, is in HID mode and on the bus.
bool hidPresent(Machine& m, const Drive& d);
bool inHidMode(Machine& m, const Drive& d);
uint16_t vendorId(const Drive& d);
uint16_t storageProductId(const Drive& d);
uint16_t hidProductId(const Drive& d);
// The USB serial string of the drive (string descriptor 3).
std::u16string serialString(const Drive& d);

// The drive (any LUN of its device) loses power and comes back in storage mode.
void powerCycle(Machine& m, uint32_t drive);

}  // namespace usb
}  // namespace sim
