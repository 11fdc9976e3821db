// Internal: the controller of the maker's SDK devices in its firmware stage, as the SCSI
// pass-through transport reaches it. A drive of kind "maker-usb" whose "sdk" section names a
// family ("older", "w35", "w62") is one; see sim/SdkDevice.h for the section's keys.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transport/UsbBridgeTarget.h"

namespace sim {
class Drive;

namespace transport {

// True when the drive is an SDK device and the command was one of its controller's (the outcome
// is then in `x`); false leaves the command to the bridge's standard commands.
bool sdkDeviceExecute(Drive& d, ScsiExchange& x);
// After any command of an SDK device: keeps its sense for REQUEST SENSE.
void sdkDeviceNoteOutcome(Drive& d, const ScsiExchange& x);

// Shared by the SDK device's controller and the families' own commands.
namespace sdkdev {
void fail(ScsiExchange& x, uint8_t key, uint8_t asc);
void reply(ScsiExchange& x, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> fromHex(std::string hex);
std::string toHex(const uint8_t* p, size_t n);
// The controller's section with this LUN's own keys, as the device holds it now.
nlohmann::json lunSection(Drive& d);
// Keeps controller state in the section of the device's controller LUN (machine.json).
void storeSection(Drive& d, const std::string& key, const nlohmann::json& value);
void applyPatches(const nlohmann::json& s, const char* page, std::vector<uint8_t>& bytes);
// The present LUNs of the device the drive is a LUN of (the drive itself among them).
std::vector<Drive*> lunsOf(Drive& d);
// The present LUN of the drive's device with that number, or null.
Drive* lunNumbered(Drive& d, uint32_t lun);
// Every LUN the device was built with, present or not, and the LUN number each one answers as.
std::vector<Drive*> allLunsOf(Drive& d);
uint32_t lunNumberOf(const Drive& d);
// The LUN whose section holds the controller's fields (the device's lowest LUN).
Drive& controllerOf(Drive& d);
// Keeps a key in the LUN's own section (machine.json); a null value removes it.
void storeLunKey(Drive& lun, const std::string& key, const nlohmann::json& value);
// The LUN refuses writes (lasting, temporary or the W35 switch), given its section.
bool lunWriteProtected(const Drive& d, const nlohmann::json& s);
// The INFO page as the host reads it now, and as the device was made (before any host write).
std::vector<uint8_t> infoPageOf(Drive& d);
std::vector<uint8_t> factoryInfoPageOf(Drive& d);
// Equal as written out: of the same types throughout (1, 1u and 1.0 are one value to json's ==,
// but not to the readers of the fields).
bool sameJson(const nlohmann::json& a, const nlohmann::json& b);
}  // namespace sdkdev

// The commands of the W35 model and of the W62 bridge (SdkFamilies.cpp): true when the command was
// one of them, its outcome in `x`.
bool sdkFamilyExecute(Drive& d, const nlohmann::json& s, ScsiExchange& x);
// The INQUIRY texts the family shows in place of the drive's own (W35: those of the identity
// table the drive last applied); false when the drive's own stand.
bool sdkFamilyInquiryTexts(Drive& d, const nlohmann::json& s, std::string& vendor, std::string& product,
                           std::string& revision);
// W35: the 6144-byte identity table (the info block) as 06 00 B1 answers it.
std::vector<uint8_t> sdkFamilyInfoBlock(Drive& d);
// W35: the 4096-byte system page as the tunnel's 0x80 reads it (byte 0 the CE count).
std::vector<uint8_t> sdkFamilySystemPage(Drive& d);
// W35: the USB strings of the identity table the drive last applied; false when the section's own
// stand.
bool sdkFamilyUsbStrings(const nlohmann::json& s, std::string& manufacturer, std::string& product, std::string& serial);
// W35: while the drive rebuilds its secure area (06 07 08 to 06 07 08 01), reads and writes
// through a LUN other than the secure one reach the secure LUN; null otherwise.
Drive* sdkFamilyRebuildTarget(Drive& d, const nlohmann::json& s);
// W35: the secure LUN has no medium while hidden; the older family's while locked.
bool sdkFamilyMediumHidden(Drive& d, const nlohmann::json& s);

// The W62 bridge's maintenance sub-commands (W62Maintenance.cpp, sim/W62Bridge.h): true when
// the pending command whose tunnel block is `block` was one of them, its outcome in `x`.
bool w62MaintenanceCommand(Drive& d, const nlohmann::json& s, const uint8_t* block, bool shortForm, bool out,
                           ScsiExchange& x);
// After the completion of the command of `block` has been read.
void w62AfterCompletion(Drive& d, const nlohmann::json& s, const uint8_t* block);
// The raw 0x99 command's data, for the bridge's record.
void w62NoteRaw99(Drive& d, const std::vector<uint8_t>& data);
// The older family's hidden area, vendor sector read, chunk write and LUN parameters
// (OlderStorage.cpp): true when the command was one of them.
bool olderStorageCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x);
// The older family's resize and hidden-area size (OlderPartition.cpp): true when the command was
// one of them.
bool olderPartitionCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x);
// The older family's controller takes over the division an INFO page write asked for (mode,
// first-partition and hidden-area sizes) when the host signals a media change and when it powers
// on: its LUNs appear, go or change their kind as the new mode's layout says.
void olderTakeOverLayout(Drive& d);
// The 512-byte sectors the controller (older or W35) gives the LUN since its last resize; 0
// before any.
uint64_t olderLunSectors(Drive& d, const nlohmann::json& s);
// The NAND health model's commands (NandHealth.cpp, sim/NandHealth.h): true when the section has
// a "nand" object and the command was one of its reads.
bool nandHealthCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x);
// The model's geometry bytes into the "DEFAULT", "INFO", "RD" or "DI" page.
void nandIntoPage(const nlohmann::json& s, const char* page, std::vector<uint8_t>& bytes);

// The older family's password commands (OlderPassword.cpp): true when the command was one of them.
bool olderPasswordCommand(Drive& d, const nlohmann::json& s, ScsiExchange& x);
// After the host's media-change signal 06 30.
void olderMediaChanged(Drive& d, const nlohmann::json& s);
// The controller's power-on: a password in force locks the secure area again.
void olderPasswordPoweredOn(Drive& d);
bool olderSecureHidden(const nlohmann::json& s);
// The hint the drive keeps, into the default page at `at`.
void olderHintIntoPage(const nlohmann::json& s, std::vector<uint8_t>& page, size_t at);

}  // namespace transport
}  // namespace sim
