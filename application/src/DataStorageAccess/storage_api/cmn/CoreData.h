// CoreData: the storage layer's ATA unit. It decodes IDENTIFY DEVICE data and the two S.M.A.R.T.
// answers of an ATA drive into its own drive record, copies that record into the layer's
// StorageApi::sDriveInfo, keeps the catalogue of S.M.A.R.T. attribute names, and prints the record.
//
// All operations are plain functions without state. Every IDENTIFY or S.M.A.R.T. block they take
// is 512 bytes; a word n is the little-endian 16-bit value at byte 2n, as the ATA standard counts.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>

#include "api/StorageTypes.h"
#include "platform/win32.h"

constexpr uint32_t kAtaBlockBytes = 512;

// Word n of an IDENTIFY DEVICE or S.M.A.R.T. block (n below 256).
inline uint16_t AtaWord(const uint8_t* block, int n) {
  return static_cast<uint16_t>(block[2 * n] | (block[2 * n + 1] << 8));
}

// ---- S.M.A.R.T. attribute catalogue ----------------------------------------------------------

struct SmartAttributeInfo {
  bool enabled = false;
  std::string name;
  std::string resetKind;  // "Reset at Power On", "Life Cumulative" or empty

  SmartAttributeInfo() = default;
  SmartAttributeInfo(std::string name, std::string resetKind, bool enabled);
};

// The program's one catalogue: ATA attribute ids and the NVMe health-log fields stored as
// attributes (ids 377 to 411). Built once before main runs and only read afterwards, so lookups
// from any thread take no lock. On a miss the lookups leave the caller's strings as they were.
class SmartAttributeTable {
 public:
  static bool getName(uint16_t id, std::string& name);
  static bool getResetKind(uint16_t id, std::string& resetKind);
  static bool getNameAndResetKind(uint16_t id, std::string& name, std::string& resetKind);
  static bool getReportFieldIndex(const std::string& label, uint32_t& index);

  static const SmartAttributeTable& instance();
  size_t size() const { return attributes.size(); }

 private:
  SmartAttributeTable();
  void buildAttributes();
  void buildReportFields();

  bool includeAll = false;  // when true, entries that are not enabled are catalogued too
  std::map<uint16_t, SmartAttributeInfo> attributes;
  std::map<std::string, uint32_t> reportFields;
};

// 60000.0 when the character six places before the text's last "-" is "P", else 3000.0.
double modelSuffixValue(const std::string& text);

// ---- Records ---------------------------------------------------------------------------------

// Security and feature fields of IDENTIFY DEVICE. Flags hold 0 or 1.
struct tATAFeatures {
  uint8_t security = 0;           // word 82 bit 1
  uint8_t password = 0;           // word 85 bit 1: a user password is set
  uint8_t locked = 0;             // word 128 bit 2
  uint8_t frozen = 0;             // word 128 bit 3
  uint8_t exceeded = 0;           // word 128 bit 4: password attempt counter exceeded
  uint8_t masterPw = 0;           // word 128 bit 8: master password capability, 1 maximum, 0 high
  uint16_t eraseTime = 0;         // word 89
  uint16_t enhancedTime = 0;      // word 90
  uint8_t downloadMicrocode = 0;  // word 83 bit 0
  uint8_t lba48Mode = 0;          // word 83 bit 10
  uint8_t selfTest = 0;           // word 84 bit 1
  uint8_t smart = 0;              // word 82 bit 0
  uint8_t dma = 0;                // word 49 bit 8
  uint8_t maxDmaMode = 0;         // 0x80 + Ultra DMA mode, or the multiword DMA mode
  uint8_t ataVersion = 0;         // highest set bit 15..4 of word 80
  uint8_t ncq = 0;                // word 76 bit 8
  uint8_t trim = 0;               // word 169 bit 0
  uint8_t overProvision = 0;      // word 168 bit 14

  void clear() { *this = tATAFeatures(); }
  // Eighteen "label: value" lines.
  std::string SecurityFeaturesToText() const;
};

struct tATAIdentifyData {
  std::string name;  // device path the caller passed
  std::string vendor;
  std::string model;
  std::string serial;
  std::string firmware;
  std::string specVersion;
  std::string transferMode;
  uint64_t userCapacity = 0;  // 512-byte sectors
  uint8_t index = 0;          // set by the caller: drive number or position in a drive list
  tATAFeatures features;

  // Keeps vendor, specVersion and transferMode.
  void clear();
  // Model, serial, capacity in GB and firmware as "label: value" lines.
  std::string DriveSummaryToText() const;
};

struct tATASmartAttribute {
  uint8_t ID = 0;
  uint8_t value = 0;
  uint8_t worst = 0;
  uint8_t threshold = 0;
  uint32_t rawLow = 0;   // raw bytes 0..3
  uint32_t rawHigh = 0;  // raw bytes 4..5
  std::string name = "Reserved_Attribute";
  std::string note;

  void clear() { *this = tATASmartAttribute(); }
};

// Keyed by the attribute id; the key always equals the entry's ID.
using tATASmartAttributeMap = std::map<uint8_t, tATASmartAttribute>;

struct tATADriveData {
  tATASmartAttributeMap attributes;
  tATAIdentifyData identify;

  void clear() {
    attributes.clear();
    identify.clear();
  }
};

// ---- IDENTIFY DEVICE decoding ----------------------------------------------------------------

// Fills `out` from a 512-byte IDENTIFY DEVICE block. Never fails: any 512 bytes give a record.
void DecodeIdentify(const uint8_t* buffer, std::string path, tATAIdentifyData& out);
void GetAtaMajorVersionText(uint16_t word80, std::string& out);
void GetAtaMinorVersionText(uint16_t word81, std::string& out);
void GetTransferModeTexts(uint16_t word63, uint16_t word76, uint16_t word77, uint16_t word88, std::string& current,
                          std::string& supported);
void GetAtaMajorVersion(uint16_t word80, uint8_t& out);
void GetMaxDmaMode(uint16_t word63, uint16_t word88, uint8_t& out);
// Copies `words` 16-bit words; with `swap` set the two bytes of each word trade places, which
// turns ATA string order (first character in the high byte) into reading order.
void CopyIdentifyString(uint8_t* destination, const uint8_t* source, int words, uint8_t swap);
// 32 lines "RRRR | 16 hex bytes | 16 characters".
std::string IdentifyDumpText(const uint8_t* buffer);

// ---- S.M.A.R.T. attributes -------------------------------------------------------------------

// Adds the attributes of a SMART READ DATA answer, with the thresholds of the SMART READ
// THRESHOLDS answer at the same positions, to `map` (which is not cleared first).
void ParseSmartAttributes(const uint8_t* data, const uint8_t* thresholds, tATASmartAttributeMap& map);
// One 12-byte entry of each answer; false when the entry is empty or the two ids differ.
bool ParseSmartAttribute(const uint8_t* dataEntry, const uint8_t* thresholdEntry, tATASmartAttribute& out);
// Attribute 194 keeps only the current temperature byte of its raw value.
void NormalizeTemperatureRaw(tATASmartAttribute& attribute);
// The record's attributes into info.smartAttributes, then temperature, host reads and writes
// and life left from attributes 194, 242, 241 and 231.
void MergeSmartAttributes(const tATADriveData& record, StorageApi::sDriveInfo& info);
void ToSmartAttribute(const tATASmartAttribute& in, StorageApi::sSmartAttribute& out);

// Operations on StorageApi::sDriveInfo::smartAttributes, keyed by the low byte of the id.
bool GetSmartAttribute(const StorageApi::SmartAttributeMap& map, uint8_t key, StorageApi::sSmartAttribute& out);
StorageApi::sSmartAttribute& FindOrAddSmartAttribute(StorageApi::SmartAttributeMap& map, uint16_t id);
bool SetSmartAttributeRaw(StorageApi::SmartAttributeMap& map, uint16_t id, uint32_t low, uint32_t high);
bool GetSmartAttributeRaw(const StorageApi::SmartAttributeMap& map, uint8_t key, uint32_t& low, uint32_t& high);
bool GetSmartAttributeValue(const StorageApi::SmartAttributeMap& map, uint8_t key, uint8_t& value);

// ---- The ATA drive record and whole drives --------------------------------------------------

// Drives in the order they were enumerated.
using tATADriveList = std::list<tATADriveData>;
// Serial numbers, compared byte by byte; an empty filter selects every drive.
using tSerialFilter = std::set<std::string>;

// The record into the layer's drive record: device path, identity, feature flags, version and
// transfer-mode texts, then the attributes and the values derived from them. The drive number,
// partitions and bus fields are the caller's.
void CopyToDriveInfo(const tATADriveData& record, StorageApi::sDriveInfo& info);
void CopyIdentifyToDriveInfo(const tATAIdentifyData& identify, StorageApi::sIdentifyInfo& info);
void CopyFeaturesToDriveInfo(const tATAFeatures& features, StorageApi::sFeatures& flags);

// Identifies every physical drive that opens (and reads its S.M.A.R.T. data when `withSmart`);
// drives whose commands fail or whose serial the filter does not hold are left out. Returns 0
// when at least one drive is listed, 1 when drives were found but none listed, 2 when no drive
// could be opened.
uint8_t ListAtaDrives(tATADriveList& out, bool withSmart, const tSerialFilter& serials);
bool IsSerialSelected(const tSerialFilter& serials, const std::string& serial);
// Whether Windows reports TRIM enabled for the drive; false on any failure or short answer.
bool IsTrimEnabled(HANDLE drive);
// Opens a drive for reading and writing while refusing other writers.
bool OpenDeviceShareRead(const std::string& path, HANDLE& out);
// One 512-byte data-in ATA command (IDENTIFY DEVICE, SMART READ DATA, SMART READ THRESHOLDS) at
// LBA 0; false, with `block` untouched, when the request fails, the drive reports an error or the
// block fails its checksum (S.M.A.R.T. blocks are read a second time first).
bool ReadAtaBlock(HANDLE drive, uint32_t command, uint8_t* block);

// The unit's messages: 0 none, 1 drives skipped by the serial filter, 2 no administrator rights.
// The text goes to the layer's message sink, which discards it.
void ReportMessage(int code);
// The text ReportMessage hands on; null for 0 and for codes outside the table.
const char* ReportMessageText(int code);

// ---- ATA security state ----------------------------------------------------------------------

// The states of the ATA security state machine, one bit each so that they combine into masks of
// allowed states; and the two codes for drives outside it.
enum AtaSecurityState : uint32_t {
  SecurityInconsistent = 1,  // the security bits contradict each other, or IDENTIFY was not read
  SecurityNotSupported = 2,
  SEC1 = 0x20,   // disabled, not frozen
  SEC2 = 0x40,   // disabled, frozen
  SEC4 = 0x100,  // enabled, locked
  SEC5 = 0x200,  // enabled, unlocked, not frozen
  SEC6 = 0x400,  // enabled, unlocked, frozen
};

// IDENTIFY DEVICE of the drive at `path` into a 512-byte block.
bool ReadIdentify(const std::string& path, uint8_t* buffer);
AtaSecurityState GetSecurityState(const std::string& path);
AtaSecurityState GetSecurityState(const uint8_t* identify);
// From decoded fields, which lack word 128 bits 0 and 1 and so cannot show that contradiction.
AtaSecurityState GetSecurityState(const tATAFeatures& features);
// Whether a security command word (CmdCode) may be sent in `state`; when it may not because the
// drive is frozen or locked, `message` says so.
bool IsSecurityCommandAllowed(uint32_t state, uint32_t command, std::string& message);
// The security commands that send a 512-byte password block.
bool IsPasswordCommand(uint32_t command);

// ---- Printers --------------------------------------------------------------------------------

// ";" ends every field of the one-line forms.
std::string DriveRecordToCsv(const tATADriveData& record);
std::string DriveIdentityToCsv(const tATAIdentifyData& identify);
std::string AttributeMapToCsv(const tATADriveData& record);
// Identity lines and the attribute table, each closed by a line of 55 "-".
std::string DriveRecordToText(const tATADriveData& record);
std::string DriveIdentityToText(const tATAIdentifyData& identify);
std::string AttributeMapToTable(const tATADriveData& record);
