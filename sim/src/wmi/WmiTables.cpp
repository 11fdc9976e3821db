/*
 * Turns the simulated machine's drives and system board into the object tables that WMI queries
 * read. Both public builders skip drives that are not present and take device IDs from the same
 * identity function, so an adapter listed by one carries the controller ID used by the other.
 * Associations refer to objects by their index in the namespace's vector, so objects are only ever
 * appended while a namespace is being built.
 */
#include <algorithm>
#include <cctype>
#include <strings.h>

#include "sim/Machine.h"
#include "sim/Wmi.h"

namespace sim {

namespace {

// "Disk 1tb" becomes "DISK_1TB". The cast to unsigned char is needed because std::toupper is
// undefined for negative char values.
std::string pnpText(std::string s) {
  for (auto& c : s) c = c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

struct DriveIdentity {
  std::string diskPnp;
  std::string controllerId;
  std::string controllerName;
  bool associated = true;
  bool scsiAdapterClass = false;  // NVMe and UAS controllers; SATA AHCI controllers are not
  // Stays empty for SATA and USB drives unless the drive's "wmi" section has a "pcie" object.
  std::optional<PciLink> link;
  int64_t mediaType = 4;
};

// Picks defaults by drive kind, then lets the "wmi" section of the spec override them one by one.
// Any kind other than "nvme" or "sata" takes the USB branch. The drive number ends the default
// disk IDs, so two drives of the same model still get different ones.
DriveIdentity identityOf(const DriveSpec& s) {
  const nlohmann::json w = s.sections.value("wmi", nlohmann::json::object());
  DriveIdentity id;
  const std::string n = std::to_string(s.number);
  if (s.kind == "nvme") {
    id.diskPnp = "SCSI\\DISK&VEN_NVME&PROD_" + pnpText(s.product) + "\\5&1F2E3D4C&0&00000" + n;
    id.controllerId = "PCI\\VEN_1E4B&DEV_1202&SUBSYS_12021E4B&REV_01\\4&3A1B2C3D&0&00E" + n;
    id.controllerName = "Standard NVM Express Controller";
    id.scsiAdapterClass = true;
    id.link = PciLink{4, 4, 4, 4};
  } else if (s.kind == "sata") {
    id.diskPnp = "SCSI\\DISK&VEN_&PROD_" + pnpText(s.product) + "\\4&2B1A3C5D&0&00000" + n;
    // The same ID for every SATA drive, so by default they all share one controller.
    id.controllerId = "PCI\\VEN_8086&DEV_A352&SUBSYS_86941043&REV_10\\3&11583659&0&B8";
    id.controllerName = "Standard SATA AHCI Controller";
  } else {
    id.diskPnp = "SCSI\\DISK&VEN_" + pnpText(s.vendor) + "&PROD_" + pnpText(s.product) + "\\6&2A3B4C5D&0&00000" + n;
    // Without a serial the drive number keeps the ID distinct: drive 2 gets "00002".
    id.controllerId = "USB\\VID_174C&PID_55AA\\" + pnpText(s.serial.empty() ? "0000" + n : s.serial);
    id.controllerName = "USB Attached SCSI (UAS) Mass Storage Device";
    id.scsiAdapterClass = true;
    id.mediaType = 0;
  }
  id.mediaType = w.value("mediaType", id.mediaType);
  id.diskPnp = w.value("pnpDeviceId", id.diskPnp);
  id.controllerId = w.value("controllerDeviceId", id.controllerId);
  id.controllerName = w.value("controllerName", id.controllerName);
  id.associated = w.value("associated", true);
  // Three cases: no "pcie" key keeps the default of the kind, null removes the link, and an object
  // replaces the link as a whole. Nothing is merged, so an NVMe drive that gives only currentSpeed
  // gets 0 for the other three values, not the default 4.
  if (w.contains("pcie")) {
    const auto& p = w.at("pcie");
    if (p.is_null()) {
      id.link.reset();
    } else {
      PciLink l;
      const char* const names[] = {"currentSpeed", "currentWidth", "maxSpeed", "maxWidth"};
      // Must stay in the same order as the names above; the shared index also selects the bit in
      // absent.
      uint32_t* const fields[] = {&l.currentSpeed, &l.currentWidth, &l.maxSpeed, &l.maxWidth};
      for (int i = 0; i < 4; ++i) {
        // An explicit null marks the value as absent instead of zero: null for maxSpeed, at index
        // 2, sets bit value 4.
        if (p.contains(names[i]) && p.at(names[i]).is_null())
          l.absent |= static_cast<uint8_t>(1u << i);
        else
          *fields[i] = p.value(names[i], 0u);
      }
      id.link = l;
    }
  }
  return id;
}

WmiProperty str(const std::string& name, const std::string& v) {
  return {name, CimType::String, v};
}
WmiProperty num(const std::string& name, CimType t, int64_t v) {
  return {name, t, v};
}

// Returns the index of the object with this class and DeviceID, appending one if there is none. On
// a match props is dropped, so the first caller's properties stay. An index is returned because a
// later push_back may reallocate the vector and would invalidate a pointer.
size_t findOrAdd(WmiNamespace& ns, const std::string& cls, const std::string& deviceId,
                 std::vector<WmiProperty> props) {
  for (size_t i = 0; i < ns.objects.size(); ++i) {
    const WmiProperty* p = ns.objects[i].find("DeviceID");
    if (ns.objects[i].className == cls && p && std::get_if<std::string>(&p->value) &&
        std::get<std::string>(p->value) == deviceId)
      return i;
  }
  ns.objects.push_back({cls, std::move(props)});
  return ns.objects.size() - 1;
}

// The firmware, processors, mainboard and memory of the computer, as Windows describes them.
void addSystemBoard(WmiNamespace& ns, const SystemBoard& s) {
  ns.objects.push_back({"Win32_BIOS",
                        {str("Manufacturer", s.biosManufacturer), str("SMBIOSBIOSVersion", s.biosVersion),
                         str("Version", s.biosVersion), num("BIOSCharacteristics", CimType::UInt16, 0)}});
  for (size_t i = 0; i < s.processors.size(); ++i)
    ns.objects.push_back(
        {"Win32_Processor", {str("DeviceID", "CPU" + std::to_string(i)), str("Name", s.processors[i])}});
  ns.objects.push_back(
      {"Win32_BaseBoard",
       {str("Manufacturer", s.boardManufacturer), str("Product", s.boardProduct), str("Tag", "Base Board")}});
  for (size_t i = 0; i < s.memory.size(); ++i) {
    const MemoryModule& mm = s.memory[i];
    ns.objects.push_back(
        {"Win32_PhysicalMemory",
         {str("Tag", "Physical Memory " + std::to_string(i)), str("Manufacturer", mm.manufacturer),
          str("PartNumber", mm.partNumber), num("Capacity", CimType::UInt64, static_cast<int64_t>(mm.capacityBytes)),
          num("ConfiguredClockSpeed", CimType::UInt32, mm.configuredClockSpeed)}});
  }
}

}  // namespace

// Names compare without regard to case, and the first match wins. The pointer refers into
// properties and is valid only until that vector changes.
const WmiProperty* WmiObject::find(const std::string& name) const {
  for (const auto& p : properties)
    if (strcasecmp(p.name.c_str(), name.c_str()) == 0) return &p;
  return nullptr;
}

// Returns nullopt for an unknown namespace, which differs from a known one that has no objects.
// The name is compared exactly, so it must arrive in lower case with single backslashes.
std::optional<WmiNamespace> wmiNamespace(Machine& m, const std::string& ns) {
  WmiNamespace out;
  if (ns == "root\\microsoft\\windows\\storage") {
    for (Drive* d : m.drives()) {
      if (!d->present()) continue;
      const DriveSpec s = d->specSnapshot();
      out.objects.push_back({"MSFT_PhysicalDisk",
                             {str("DeviceId", std::to_string(s.number)), str("FriendlyName", s.product),
                              num("MediaType", CimType::UInt16, identityOf(s).mediaType),
                              num("BusType", CimType::UInt16, s.deviceBusType), str("SerialNumber", s.serial),
                              num("Size", CimType::UInt64, static_cast<int64_t>(s.capacityBytes))}});
    }
  } else if (ns == "root\\cimv2") {
    for (Drive* d : m.drives()) {
      if (!d->present()) continue;
      const DriveSpec s = d->specSnapshot();
      const DriveIdentity id = identityOf(s);
      const std::string interfaceType = s.kind == "nvme" ? "SCSI" : s.kind == "sata" ? "IDE" : "USB";
      // Taken before the push_back, so it is the index the new disk object will get.
      const size_t disk = out.objects.size();
      out.objects.push_back(
          {"Win32_DiskDrive",
           {str("DeviceID", "\\\\.\\PHYSICALDRIVE" + std::to_string(s.number)), str("PNPDeviceID", id.diskPnp),
            str("Model", s.product), str("Caption", s.product), num("Index", CimType::UInt32, s.number),
            str("InterfaceType", interfaceType),
            str("MediaType", s.removable ? "Removable Media" : "Fixed hard disk media"), str("SerialNumber", s.serial),
            str("FirmwareRevision", s.revision), num("Size", CimType::UInt64, static_cast<int64_t>(s.capacityBytes))}});
      // Such a drive keeps its Win32_DiskDrive object but adds no PnP entity, controller or
      // association.
      if (!id.associated) continue;
      const size_t entity = findOrAdd(out, "Win32_PnPEntity", id.diskPnp,
                                      {str("DeviceID", id.diskPnp), str("PNPDeviceID", id.diskPnp),
                                       str("Name", s.product), str("PNPClass", "DiskDrive")});
      const size_t controller = findOrAdd(out, "Win32_SCSIController", id.controllerId,
                                          {str("DeviceID", id.controllerId), str("PNPDeviceID", id.controllerId),
                                           str("Name", id.controllerName), str("Caption", id.controllerName)});
      // The controller is a PnP device too.
      findOrAdd(out, "Win32_PnPEntity", id.controllerId,
                {str("DeviceID", id.controllerId), str("PNPDeviceID", id.controllerId), str("Name", id.controllerName),
                 str("PNPClass", id.scsiAdapterClass ? "SCSIAdapter" : "hdc")});
      // Two default SATA drives show the sharing: the first adds disk 0, entity 1, controller 2
      // and the controller's own entity 3; the second adds disk 4 and entity 5 and finds
      // controller 2 again. The controller associations are then 2 to 1 and 2 to 5.
      out.associations.push_back({"Win32_PnPDevice", disk, entity});
      out.associations.push_back({"Win32_SCSIControllerDevice", controller, entity});
    }
    addSystemBoard(out, m.system());
  } else {
    return std::nullopt;
  }
  // Extra objects go last and are not checked for duplicates, so the indices in the associations
  // stay valid.
  for (const auto& [space, object] : m.wmi().extraObjects)
    if (space == ns) out.objects.push_back(object);
  return out;
}

// Lists one entry per controller ID; when drives share a controller, the link of the first one is
// kept. The associated flag is not consulted here.
std::vector<ScsiAdapterDevice> scsiAdapterDevices(Machine& m) {
  std::vector<ScsiAdapterDevice> out;
  for (Drive* d : m.drives()) {
    if (!d->present()) continue;
    const DriveIdentity id = identityOf(d->specSnapshot());
    if (!id.scsiAdapterClass) continue;
    if (std::any_of(out.begin(), out.end(),
                    [&](const ScsiAdapterDevice& a) { return a.instanceId == id.controllerId; }))
      continue;
    out.push_back({id.controllerId, id.link});
  }
  return out;
}

}  // namespace sim
