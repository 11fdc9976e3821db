// Boot configuration data stores of the simulated machine: real hive files ("BCD") holding the
// boot manager and boot loader objects with their elements, as bcdboot writes them and bcdedit
// lists them. The system store is "\EFI\Microsoft\Boot\BCD" on the EFI system partition of the
// drive that holds C:, read from and written into that partition's image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sim/Hive.h"
#include "sim/Volume.h"

namespace sim {

class Machine;

namespace bcd {

constexpr const char* kBootManager = "{9dea862c-5cdd-4e70-acc1-f32b344d4795}";
constexpr const char* kGlobalSettings = "{7ea2e1ac-2e61-4728-aaa3-896d9d0a9f0e}";
constexpr const char* kLoaderSettings = "{6efb52bf-1766-41db-a6b3-0ee5eff72bd7}";
constexpr const char* kMemoryDiagnostic = "{b2721d73-1db4-4c62-bf78-c548a880142d}";

constexpr uint32_t kTypeBootManager = 0x10100002;
constexpr uint32_t kTypeOsLoader = 0x10200003;

// Element ids (the key names under "Elements", as eight hexadecimal digits).
constexpr uint32_t kDevice = 0x11000001;
constexpr uint32_t kPath = 0x12000002;
constexpr uint32_t kDescription = 0x12000004;
constexpr uint32_t kLocale = 0x12000005;
constexpr uint32_t kInherit = 0x14000006;
constexpr uint32_t kOsDevice = 0x21000001;
constexpr uint32_t kSystemRoot = 0x22000002;
constexpr uint32_t kDefault = 0x23000003;  // of the boot manager
constexpr uint32_t kDisplayOrder = 0x24000001;
constexpr uint32_t kToolsDisplayOrder = 0x24000010;
constexpr uint32_t kTimeout = 0x25000004;
constexpr uint32_t kNx = 0x25000020;
constexpr uint32_t kBootMenuPolicy = 0x250000c2;

// Device data of a partition, naming the volume by its GUID ("{...}"). The layout is the
// simulator's own: a header of the device kind and length, then the volume's GUID.
std::vector<uint8_t> partitionDevice(const std::string& volumeGuid);
// The volume GUID a device element names, lower case with braces; empty for another device.
std::string deviceVolume(const std::vector<uint8_t>& data);

// A store as bcdboot makes it: the boot manager on the EFI volume, one boot loader of the
// Windows volume (given its object GUID) as default and only entry, the settings it inherits.
HiveKey newStore(const std::string& efiVolumeGuid, const std::string& windowsVolumeGuid, const std::string& loaderGuid);
// Adds (or renews) the boot loader of a Windows volume in an existing store, first in the
// display order and default; the boot manager is made when missing.
void addLoader(HiveKey& store, const std::string& efiVolumeGuid, const std::string& windowsVolumeGuid,
               const std::string& loaderGuid);
bool hasBootManager(const HiveKey& store);
void removeBootManager(HiveKey& store);

// The store's boot manager and boot loaders as "bcdedit /enum" prints them (without Windows
// line ends). `currentVolume`: the volume GUID of the running Windows, whose loader is shown as
// {current}; empty for a store that is not the system's, where the default loader is {default}.
std::string enumerate(Machine& m, const HiveKey& store, const std::string& currentVolume);

// The EFI system partition of the drive that holds C:, and the system store on it.
std::optional<Volume> systemEfiVolume(Machine& m);
bool readSystemStore(Machine& m, HiveKey& store, std::string* error = nullptr);
bool writeSystemStore(Machine& m, const HiveKey& store, std::string* error = nullptr);
// The system store's file copied out of (or into) the EFI image as it stands.
bool exportSystemStore(Machine& m, const std::filesystem::path& hostFile, std::string* error = nullptr);
bool importSystemStore(Machine& m, const std::filesystem::path& hostFile, std::string* error = nullptr);

// What the machine builder does for a Windows volume at C: whose drive has an EFI system
// partition: the system store, as Windows setup leaves it. False when there is no such pair.
bool installSystemStore(Machine& m, std::string* error = nullptr);

// A new object GUID, "{...}" lower case.
std::string newGuid();

}  // namespace bcd
}  // namespace sim
