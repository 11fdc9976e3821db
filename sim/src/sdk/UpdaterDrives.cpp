// The updater's side of the W35 drive and the W62 bridge, and the power tower (sim/UpdaterDrives.h).
#include "sim/UpdaterDrives.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "sdk/SdkDevice.h"
#include "sdk/UpdaterDriveHooks.h"
#include "sim/Controller7871.h"
#include "sim/JsonField.h"
#include "sim/MachineBuilder.h"
#include "sim/Machine.h"
#include "sim/NvmeController.h"
#include "sim/SdkDevice.h"
#include "sim/UsbBridge.h"
#include "sim/W62Security.h"

namespace sim {
namespace {

using transport::ScsiExchange;
using Dir = ScsiExchange::Direction;

// Plays the updater's counterpart for the simulated drives: it takes firmware downloads, serves a
// system page, a few tunnel sub-commands and firmware commits, and switches a drive's power
// through the tower. A command first meets updaterDriveExecute, which either finishes it or
// returns false so that other models go on, and updaterDriveAfter then edits replies already made.
// What lasts only from command to command lives in a Session under sessionMutex. What must last
// longer, such as the firmware version or the slot log, is written to the drive's spec and
// sections.
constexpr size_t kPage4k = 4096;
constexpr size_t kSlotLogBytes = 512;
// 16 MiB bounds what a host can make the Session's download buffer hold.
constexpr size_t kMaxDownloadBytes = 16u << 20;
constexpr uint8_t kWriteBuffer = 0x3B;
constexpr uint8_t kDownloadWithOffsets = 0x0E;
constexpr uint8_t kActivateDeferred = 0x0F;
constexpr uint8_t kBotSwitchPage = 0xB2;
constexpr uint8_t kBotSwitchLeadPages[2] = {0xB0, 0xB1};
constexpr size_t kFirmwareStateByte = 148;
constexpr uint8_t kFirmwareRunning = 3;
constexpr uint8_t kRdtRunning = 2;
constexpr size_t kCodeStateByte = 412;
constexpr uint16_t kNvmeInvalidField = 0x0002;
constexpr uint16_t kNvmeInvalidFirmwareImage = 0x0107;  // command specific, 07h
constexpr uint32_t kNvmeGetLogPage = 0x02FF;
constexpr uint8_t kFirmwareSlotLog = 0x03;
constexpr uint8_t kNameCheck = 0x85;
constexpr uint8_t kNameCheckOff = 0x12;
constexpr uint8_t kSram = 0xA0;

// The image header holds six little-endian 16-bit counts from byte 128, each in units of 512
// bytes. The sections themselves start at byte 512.
constexpr size_t kCodeSectionTableAt = 128;
constexpr size_t kCodeSectionsAt = 512;
constexpr size_t kCodeSections = 6;

// What the firmware keeps since power-on.
struct Session {
  // Set by tunnel sub-command 0x85 and not set back here. It reads false again once sessionOf
  // opens a new Session.
  bool nameCheckOff = false;
  // The pieces received so far, in order and without gaps. Its size is therefore the only non-zero
  // offset the next piece may have.
  std::vector<uint8_t> download;
  uint32_t tunnelCommand = 0;  // of the tunnel's last block, for its completion
};

// Guards the map and the Session a reference from sessionOf points to, so it must stay held as
// long as that reference is used.
std::mutex sessionMutex;
std::map<std::string, Session> sessions;

// The caller holds sessionMutex.
Session& sessionOf(Drive& d) {
  // The absence count is part of the key, so a changed count finds no entry and gets a default
  // Session: name check on, empty download, no tunnel command.
  return sessions[d.machine().stateDir().string() + "#" + std::to_string(d.number()) + "#" +
                  std::to_string(d.absences())];
}

// Read where it is kept: a section may carry large scripted answers, and every command asks it.
const nlohmann::json& sdkSection(const Drive& d) {
  // A drive without an "sdk" object reads as an empty one, so each caller's default applies. The
  // result refers into the drive's spec otherwise, not to a copy.
  static const nlohmann::json& none = *new nlohmann::json(nlohmann::json::object());  // outlives late threads
  const auto it = d.spec().sections.find("sdk");
  return it != d.spec().sections.end() && it->is_object() ? *it : none;
}

// A missing family gives an empty string, which matches neither isW35 nor isW62.
std::string family(const Drive& d) {
  return jsonField(sdkSection(d), "family", std::string());
}
// A section that names no link counts as "usb3", the same default the tunnel hooks below use.
std::string link(const Drive& d) {
  return jsonField(sdkSection(d), "link", std::string("usb3"));
}

bool isW35(const Drive& d) {
  return sdk::isDevice(d) && family(d) == "w35";
}
bool isW62(const Drive& d) {
  return sdk::isDevice(d) && family(d) == "w62";
}

// The drive's firmware runs (a drive that is not a 7871 drive always runs it).
bool firmwareRuns(Drive& d) {
  return c7871::mode(d) == c7871::Mode::Firmware;
}

// Sense 05/24/00 is ILLEGAL REQUEST, invalid field in CDB.
void invalidField(ScsiExchange& x) {
  transport::fixedSense(x, 0x05, 0x24, 0x00);
}

// Fits the answer to the host's buffer: a longer one is cut, a shorter one is followed by zeros.
// The whole buffer counts as transferred, so 512 bytes into a 4096-byte buffer still report 4096.
void reply(ScsiExchange& x, const std::vector<uint8_t>& bytes) {
  std::fill(x.data.begin(), x.data.end(), 0);
  const size_t n = std::min(bytes.size(), x.data.size());
  std::copy_n(bytes.begin(), n, x.data.begin());
  x.transferred = static_cast<uint32_t>(x.data.size());
}

// SCSI fields are big-endian: 01 80 00 gives 0x018000, or 98304.
uint32_t be24(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// The drive now runs a firmware that names itself `version`.
void runFirmware(Drive& d, const std::string& version) {
  // Indexing creates the section when it is missing, and one of another type is replaced, so the
  // write of "firmware" below cannot fail on it.
  nlohmann::json& sdk = d.spec().sections["sdk"];
  if (!sdk.is_object()) sdk = nlohmann::json::object();
  // The version is kept in two places, and both must change together or readers of one would still
  // see the old firmware. A machine without a state directory keeps the change in memory only.
  d.spec().revision = version;
  sdk["firmware"] = version;
  if (!d.machine().stateDir().empty()) d.machine().save(d);
}

// --- WRITE BUFFER ---

void writeBuffer(Drive& d, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  // The mode is the low five bits of byte 1. The offset is in bytes 3 to 5 and the length in bytes
  // 6 to 8.
  const uint8_t mode = c[1] & 0x1F;
  const uint32_t offset = be24(&c[3]);
  const uint32_t length = be24(&c[6]);
  char note[48];
  std::snprintf(note, sizeof note, "WRITE BUFFER %02X offset %u length %u", mode, offset, length);
  x.note = note;
  // Held until the function returns, also while runFirmware saves the drive. Nothing called from
  // here may lock sessionMutex again, as it is not recursive.
  std::lock_guard<std::mutex> lock(sessionMutex);
  Session& s = sessionOf(d);
  if (mode == kDownloadWithOffsets) {
    // An empty piece has no data to give it a direction, so length 0 with an empty buffer passes
    // as a write.
    const bool out = x.direction == Dir::Out || (length == 0 && x.data.empty());
    if (!out || x.data.size() != length) return invalidField(x);
    // The pieces follow on; one at offset 0 starts a new image.
    if (offset != 0 && offset != s.download.size()) return invalidField(x);
    // The sum is taken as size_t, and both parts are at most 24 bits wide, so it cannot wrap.
    if (size_t(offset) + length > kMaxDownloadBytes) return invalidField(x);
    // With pieces of 32768 bytes the offsets run 0, 32768, 65536. Coming back to 0 at any time
    // drops what was collected.
    if (offset == 0) s.download.clear();
    s.download.insert(s.download.end(), x.data.begin(), x.data.end());
    x.transferred = length;
    return;
  }
  if (mode == kActivateDeferred) {
    // Activation carries neither data nor offset; it works on the pieces already collected.
    if (!x.data.empty() || length != 0 || offset != 0) return invalidField(x);
    std::vector<uint8_t> image;
    // The swap empties the buffer before the image is judged, so a refused activation also uses up
    // the download and the host must send it again.
    image.swap(s.download);
    std::string version;
    // Only the W35's firmware checks the name of what it is given.
    const bool nameChecked = isW35(d) && !s.nameCheckOff;
    // With the name check on, the image is not even looked at. A W35 therefore accepts one only
    // after tunnel sub-command 0x85 has turned the check off, while a W62 needs no such step.
    if (!nameChecked && updater::isCodeImage(image, &version)) {
      x.note += " activated " + version;
      return runFirmware(d, version);
    }
    x.note += nameChecked ? " (name check on)" : " (not a code image)";
    return invalidField(x);
  }
  // Every other WRITE BUFFER mode is refused.
  invalidField(x);
}

// --- The W35's system page ---

uint8_t ceCount(const Drive& d) {
  // The "flash" section's "ces" wins over "ce" in the SDK section's "system" object. With neither,
  // the count is 1.
  const auto f = d.spec().sections.find("flash");
  if (f != d.spec().sections.end() && f->is_object() && f->contains("ces")) return jsonField(*f, "ces", uint8_t(1));
  const nlohmann::json sys = jsonField(sdkSection(d), "system", nlohmann::json::object());
  return jsonField(sys, "ce", uint8_t(1));
}

// --- The power tower ---

void powerTower(Drive& d, ScsiExchange& x) {
  const uint8_t* c = x.cdb.data();
  // The switch command is 06 F0 08 00 55 FF, then the power byte, then zeros through byte 15. The
  // power byte is left out of the match so that a bad value gets a different error from an unknown
  // command.
  const bool switchCommand = c[0] == 0x06 && c[1] == 0xF0 && c[2] == 0x08 && c[3] == 0x00 && c[4] == 0x55 &&
                             c[5] == 0xFF && std::all_of(c + 7, c + 16, [](uint8_t b) { return b == 0; });
  if (!switchCommand) {
    x.note = "refused by the power tower";
    return transport::fixedSense(x, 0x05, 0x20, 0x00);
  }
  const uint8_t p = c[6];
  x.note = p ? "power tower on" : "power tower off";
  // Only 00 (off) and FF (on) are accepted, and no data may come along.
  if (!x.data.empty() || (p != 0 && p != 0xFF)) return invalidField(x);
  const nlohmann::json tower = jsonField(d.spec().sections, "powerTower", nlohmann::json::object());
  Drive* powered = d.machine().drive(jsonField(tower, "drive", 0u));
  // A drive number that finds nothing, or that names the tower itself, answers with a hardware
  // error, sense 04/44/00. Without the second test the tower could switch itself off.
  if (!powered || powered == &d) return transport::fixedSense(x, 0x04, 0x44, 0x00);
  powered->setPresent(p != 0);
}

std::vector<uint8_t> defaultSlotLog(const nlohmann::json& s) {
  std::vector<uint8_t> log(kSlotLogBytes, 0);
  // Byte 0 of the NVMe firmware slot log has the active slot in bits 0 to 2 and the slot for the
  // next reset in bits 4 to 6, so 0x11 says slot 1 for both.
  log[0] = 0x11;
  const std::string fw = jsonField(s, "firmware", std::string("WL0A0102"));
  // Slot 1's revision takes bytes 8 to 15. A shorter text is padded with spaces and a longer one
  // is cut at eight characters.
  for (size_t i = 0; i < 8; ++i) log[8 + i] = i < fw.size() ? static_cast<uint8_t>(fw[i]) : ' ';
  return log;
}

std::vector<uint8_t> slotLogOf(const nlohmann::json& s) {
  // A stored log replaces the default entirely and is cut or zero-filled to 512 bytes, so callers
  // may index it without checking its size.
  const std::string hex = jsonField(s, "slotLog", std::string());
  if (hex.empty()) return defaultSlotLog(s);
  std::vector<uint8_t> log = transport::sdkdev::fromHex(hex);
  log.resize(kSlotLogBytes, 0);
  return log;
}

// The controller memory the W35's 0xA0 reads: a pattern of the address, with the word at
// kSramWordAddress as the drive sets it.
std::vector<uint8_t> sram(const nlohmann::json& s, uint32_t address, size_t bytes) {
  std::vector<uint8_t> v(bytes);
  // Each byte is the low byte of its own address: a read at 0x1FE starts FE FF 00 01.
  for (size_t i = 0; i < bytes; ++i) v[i] = static_cast<uint8_t>(address + i);
  const uint32_t word = jsonField(s, "a0Word", 0u);
  for (size_t i = 0; i < 4; ++i) {
    // The sums are 64-bit so that a range near the top of the 32-bit address space does not wrap.
    // Testing byte by byte also lets a read that covers only part of the word show just that part,
    // low byte first.
    const uint64_t at = uint64_t(updater::kSramWordAddress) + i;
    if (at >= address && at < uint64_t(address) + bytes) v[at - address] = static_cast<uint8_t>(word >> (8 * i));
  }
  return v;
}

// The tunnel's command word of a block as the completion faults name it: the long form's byte 48,
// the short form's byte 48, or its standard command word (byte 48 FFh, the opcode above it).
uint32_t commandWord(const std::vector<uint8_t>& b, bool shortForm) {
  // A block too short to hold byte 49 gives 0. In the short form, FF 02 at bytes 48 and 49 gives
  // 0x02FF, the value of kNvmeGetLogPage.
  if (b.size() < 50) return 0;
  return shortForm && b[48] == 0xFF ? uint32_t(b[48]) | uint32_t(b[49]) << 8 : b[48];
}

// The short form has B5 or A2 in front and the phase in byte 3; the long form is 06 FE with the
// phase in byte 2. `shortForm` is set on each call, also when the result is false.
bool tunnelPhase(const ScsiExchange& x, uint8_t phase, bool& shortForm) {
  const uint8_t* c = x.cdb.data();
  shortForm = (c[0] == 0xB5 || c[0] == 0xA2) && c[1] == 0xFE && c[2] == 0x00 && c[3] == phase;
  return shortForm || (c[0] == 0x06 && c[1] == 0xFE && c[2] == phase);
}

// Faults of the section before the models see the command: the block noted for its completion,
// the info block's byte 1524 left as the drive holds it ("infoBlockKeeps1524": false).
void beforeModels(Drive& d, ScsiExchange& x) {
  // Phase C0 brings the command block and C3 later fetches the completion, which does not name the
  // command. The word is kept here so that completionFault can look it up.
  bool shortForm = false;
  if (tunnelPhase(x, 0xC0, shortForm) && x.direction == Dir::Out) {
    std::lock_guard<std::mutex> lock(sessionMutex);
    sessionOf(d).tunnelCommand = commandWord(x.data, shortForm);
    return;
  }
  const uint8_t* c = x.cdb.data();
  if (isW35(d) && c[0] == 0x06 && c[1] == 0x06 && c[2] == 0x01 && x.direction == Dir::Out && x.data.size() > 1524 &&
      !jsonField(sdkSection(d), "infoBlockKeeps1524", true)) {
    const std::vector<uint8_t> held = transport::sdkFamilyInfoBlock(d);
    if (held.size() > 1524 && x.data[1524] != held[1524]) {
      // The bytes as the host sent them are saved before byte 1524 is overwritten, unless `sent`
      // is already filled.
      if (x.sent.empty()) x.sent = x.data;
      x.data[1524] = held[1524];
    }
  }
}

// "completionFaults": {"<command word>": "EE07" (bytes 14-15 EE 07) or "14" (byte 14 alone)}.
void completionFault(Drive& d, ScsiExchange& x) {
  bool shortForm = false;
  // Bytes 14 and 15 are written below, so a shorter completion is left alone.
  if (!tunnelPhase(x, 0xC3, shortForm) || x.transferred < 16) return;
  const nlohmann::json faults = jsonField(sdkSection(d), "completionFaults", nlohmann::json::object());
  if (!faults.is_object() || faults.empty()) return;
  uint32_t command = 0;
  {
    // The lock covers only the read of the noted word, not the lookup and the edit after it.
    std::lock_guard<std::mutex> lock(sessionMutex);
    command = sessionOf(d).tunnelCommand;
  }
  // The keys are decimal: a fault for 0x85 is listed under "133", one for 0x02FF under "767".
  const std::string kind = jsonField(faults, std::to_string(command).c_str(), std::string());
  if (kind == "EE07") {
    x.data[14] = 0xEE;
    x.data[15] = 0x07;
  } else if (kind == "14") {
    x.data[14] = 0x01;
    x.data[15] = 0x00;
  } else {
    return;
  }
  x.note += " (completion fault)";
}

}  // namespace

namespace updater {

// Asking about a drive with no Session yet creates one, and its default answers that the check is
// on.
bool nameCheckOn(Drive& d) {
  std::lock_guard<std::mutex> lock(sessionMutex);
  return !sessionOf(d).nameCheckOff;
}

// Hands out a copy, since the buffer may change as soon as the lock is released.
std::vector<uint8_t> downloadBuffer(Drive& d) {
  std::lock_guard<std::mutex> lock(sessionMutex);
  return sessionOf(d).download;
}

// Checks the least size first, then the mark, the section table and the version text. `version`
// may be null and is written only when the result is true.
bool isCodeImage(const std::vector<uint8_t>& image, std::string* version) {
  if (image.size() < kCodeSectionsAt + c7871::kCodeTrailerBytes) return false;
  if (!c7871::hasCodeMark(image)) return false;
  // Header and trailer count even with no sections. A table entry of 04 00 then adds 4 * 512 =
  // 2048 bytes.
  size_t bytes = kCodeSectionsAt + c7871::kCodeTrailerBytes;
  for (size_t i = 0; i < kCodeSections; ++i)
    bytes += size_t(image[kCodeSectionTableAt + 2 * i] | image[kCodeSectionTableAt + 2 * i + 1] << 8) * 512;
  // Padding may follow the image; a table that claims more than came is no image.
  if (bytes > image.size()) return false;
  const std::string v = c7871::codeVersion(image.data());
  if (v.empty()) return false;
  if (version) *version = v;
  return true;
}

std::vector<uint8_t> slotLog(Drive& d) {
  return slotLogOf(transport::sdkdev::lunSection(d));
}

namespace presets {

DriveSpec w62Bridge(uint32_t number, const std::string& link, const std::string& product) {
  DriveSpec s = sim::presets::makerNvmeBridge(number, product);
  s.sections["sdk"]["link"] = link;
  s.sections["sdk"]["secure"] = {{"controllerName", "ZI9452"}};
  // Only the "usb3" link gets this section, and it is left empty.
  if (link == "usb3") s.sections["controller7871"] = nlohmann::json::object();
  return s;
}

// Starts from an ordinary maker USB drive and changes its kind, which is what updaterDriveExecute
// tests. `powered` is the number of the drive that the tower switches.
DriveSpec powerTower(uint32_t number, uint32_t powered) {
  DriveSpec s = sim::presets::makerUsbDrive(number);
  s.kind = "power-tower";
  s.product = "Power Tower";
  s.serial = "PT0000000001";
  s.capacityBytes = 1u << 20;
  s.sections["powerTower"] = {{"drive", powered}};
  return s;
}

}  // namespace presets
}  // namespace updater

namespace transport {

bool updaterDriveExecute(Drive& d, ScsiExchange& x) {
  // The tower is settled first and answers every command here, so none of them reaches another
  // model.
  if (d.spec().kind == "power-tower") {
    x.status = kScsiStatusGood;
    x.sense.clear();
    x.transferred = 0;
    powerTower(d, x);
    return true;
  }
  const bool w35 = isW35(d);
  if (!w35 && !isW62(d)) return false;
  // Must run before the returns below: it prepares commands that this function then leaves to the
  // other models.
  beforeModels(d, x);
  const bool w62usb3 = !w35 && link(d) == "usb3";
  if (!w35 && !w62usb3) return false;
  const uint8_t* c = x.cdb.data();
  const bool direct80 = w35 && c[0] == 0x06 && c[1] == 0x00 && c[2] == 0x80;
  if (c[0] != kWriteBuffer && !direct80) return false;
  // While the drive is not in firmware mode, these commands are left to the models that follow.
  if (!firmwareRuns(d)) return false;
  x.status = kScsiStatusGood;
  x.sense.clear();
  x.transferred = 0;
  if (c[0] == kWriteBuffer) {
    writeBuffer(d, x);
    return true;
  }
  x.note = "06 00 80 system information";
  // A wrong direction or size is refused, but the command still counts as handled, hence true.
  if (x.direction != Dir::In || x.data.size() != kPage4k) return invalidField(x), true;
  reply(x, sdkFamilySystemPage(d));
  return true;
}

void updaterDriveAfter(Drive& d, ScsiExchange& x) {
  if (x.status != kScsiStatusGood || x.direction != Dir::In || !sdk::isDevice(d)) return;
  // Comes before the INQUIRY test, because a tunnel completion has another opcode and would
  // otherwise never get here.
  completionFault(d, x);
  if (x.cdb[0] != 0x12) return;
  const uint8_t* c = x.cdb.data();
  if (isW35(d) && c7871::isDrive(d) && (c[1] & 0x01) && c[2] == 0x00 && firmwareRuns(d) &&
      c7871::versionSwitch(d) != 0) {
    // The page list names the switch page while the drive waits for the switch.
    std::vector<uint8_t> b(x.data.begin(), x.data.begin() + std::min<size_t>(x.transferred, x.data.size()));
    if (b.size() < 4) return;
    // The firmware names the switch page as the fifth entry, byte 8: B0h and B1h come before it.
    const size_t listed = 4 + size_t(b[3]);
    std::vector<uint8_t> full = {b[0], 0x00, 0x00, static_cast<uint8_t>(b[3] + 3), 0x00, 0x80};
    full.resize(listed, 0);
    // The pages really listed replace the placeholders 00 and 80, which remain only where the
    // first reply was cut short.
    for (size_t i = 4; i < listed && i < b.size(); ++i) full[i] = b[i];
    full.insert(full.end(), {kBotSwitchLeadPages[0], kBotSwitchLeadPages[1], kBotSwitchPage});
    const size_t allocation = (size_t(c[3]) << 8) | c[4];
    // The reply is cut to the host's allocation length, but byte 3 keeps the full count, so the
    // host can see that more is there.
    full.resize(std::min(full.size(), std::min(allocation, x.data.size())));
    std::fill(x.data.begin(), x.data.end(), 0);
    std::copy(full.begin(), full.end(), x.data.begin());
    x.transferred = static_cast<uint32_t>(full.size());
    return;
  }
  // Bytes 8 to 15 of a standard INQUIRY are the vendor field, so at least 16 bytes must have come
  // back.
  if (isW62(d) && link(d) == "usb4" && !(c[1] & 0x01) && x.transferred >= 16)
    std::memcpy(&x.data[8], "NVMe    ", 8);
}

bool updaterTunnelCommand(Drive& d, const nlohmann::json& s, const uint8_t* block, uint8_t opcode, uint32_t command,
                          bool out, ScsiExchange& x, uint16_t& status) {
  status = 0;
  const bool w35 = jsonField(s, "family", std::string()) == "w35";
  if (w35 && command == kNameCheck) {
    x.note += " 0x85 name check";
    // A recognised command with wrong parameters still returns true; the refusal travels in
    // `status`. The same holds for the branches below.
    if (opcode != 0xD0 || block[49] != kNameCheckOff) return status = kNvmeInvalidField, true;
    std::lock_guard<std::mutex> lock(sessionMutex);
    sessionOf(d).nameCheckOff = true;
    return true;
  }
  if (w35 && command == kSram) {
    x.note += " 0xA0 memory";
    if (opcode != 0xD2 || out) return status = kNvmeInvalidField, true;
    // The address is little-endian in bytes 52 to 55, and the host's buffer size decides how much
    // is read.
    const uint32_t address = uint32_t(block[52]) | uint32_t(block[53]) << 8 | uint32_t(block[54]) << 16 |
                             uint32_t(block[55]) << 24;
    reply(x, sram(s, address, x.data.size()));
    return true;
  }
  if (!w35 && command == kNvmeGetLogPage) {
    x.note += " Get Log Page";
    if (opcode != 0xD2 || out || block[52] != kFirmwareSlotLog) return status = kNvmeInvalidField, true;
    const uint32_t offset = uint32_t(block[56]) | uint32_t(block[57]) << 8 | uint32_t(block[58]) << 16 |
                            uint32_t(block[59]) << 24;
    const std::vector<uint8_t> log = slotLogOf(s);
    // The end itself is refused too, since nothing is left there. Offset 500 of the 512-byte log
    // gives 12 bytes, and reply fills the rest with zeros.
    if (offset >= log.size()) return status = kNvmeInvalidField, true;
    reply(x, std::vector<uint8_t>(log.begin() + offset, log.end()));
    return true;
  }
  return false;
}

uint16_t updaterCommitImage(Drive& d, const nlohmann::json& s, const std::vector<uint8_t>& image, uint32_t dword13) {
  if (jsonField(s, "family", std::string()) != "w62" || jsonField(s, "link", std::string("usb3")) != "usb4")
    return kNvmeInvalidField;
  // The slot is bits 0 to 2 and the action bits 3 to 5, so the only accepted low six bits are
  // 0x09: slot 1, action 1.
  const uint8_t slot = dword13 & 0x07;
  const uint8_t action = (dword13 >> 3) & 0x07;
  if (slot != 1 || action != 1) return kNvmeInvalidField;
  std::string revision;
  if (!checkFirmwareImage(image, revision)) return kNvmeInvalidFirmwareImage;
  std::vector<uint8_t> log = slotLogOf(s);
  // Keeps the active slot and changes only the next one, as the new image is not running yet: 0x02
  // becomes 0x12.
  log[0] = static_cast<uint8_t>((log[0] & 0x07) | (slot << 4));
  for (size_t i = 0; i < 8; ++i) log[8 * slot + i] = i < revision.size() ? static_cast<uint8_t>(revision[i]) : ' ';
  // A scripted log, when given, replaces the one just worked out.
  const std::string after = jsonField(s, "slotLogAfterCommit", std::string());
  if (!after.empty()) {
    log = sdkdev::fromHex(after);
    log.resize(kSlotLogBytes, 0);
  }
  // Stored under the key slotLogOf reads first, so later log reads show the commit.
  sdkdev::storeSection(d, "slotLog", sdkdev::toHex(log.data(), log.size()));
  return 0;
}

void updaterSystemPage(Drive& d, const nlohmann::json& s, std::vector<uint8_t>& page) {
  const std::string fam = jsonField(s, "family", std::string());
  if (fam == "w35" && !page.empty()) page[0] = ceCount(d);
  // The size test on byte 412 covers the write to byte 148 as well.
  if (fam != "w62" || page.size() <= kCodeStateByte || jsonField(s, "link", std::string("usb3")) != "usb4") return;
  // Outside its firmware the bridge's code names itself over the firmware text.
  const std::string running = jsonField(s, "usb4Mode", std::string("firmware"));
  if (running == "firmware") {
    page[kFirmwareStateByte] = kFirmwareRunning;
  } else if (running == "rdt") {
    page[kFirmwareStateByte] = kRdtRunning;
  } else if (running == "bootcode" || running == "burner") {
    page[kFirmwareStateByte] = 0;
    page[kCodeStateByte] = running == "bootcode" ? 'R' : 'B';
  } else {
    // The default would have matched "firmware", so the key is present here and can be quoted in
    // the error.
    throw BadField("usb4Mode", s["usb4Mode"], "firmware, rdt, bootcode or burner");
  }
}

}  // namespace transport
}  // namespace sim
