// S.M.A.R.T. attributes: the two 512-byte answers of an ATA drive into CoreData's attribute map,
// that map into the drive record, and the single-value operations of the NVMe and USB readers.
#include <limits>

#include "cmn/CoreData.h"

namespace {

constexpr int kAttributeEntries = 30;
constexpr int kAttributeEntryBytes = 12;
constexpr int kFirstEntryByte = 2;  // after the data structure revision

constexpr uint8_t kTemperatureId = 194;
constexpr uint8_t kLifeLeftId = 231;
constexpr uint8_t kHostWritesId = 241;
constexpr uint8_t kHostReadsId = 242;

// The drives count host writes (241) and host reads (242) in GiB. The drive record keeps both
// totals in 512-byte sectors, the unit of the NVMe and USB paths: 1 GiB is 2^21 sectors.
constexpr int kGiBToSectorsShift = 21;

uint64_t gibToSectors(uint64_t gib) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // A raw value of 48 bits can exceed what 64 bits of sectors hold; such a counter is garbage
  // and is shown as the largest value rather than wrapped to a small one.
  if (gib > (kMax >> kGiBToSectorsShift)) return kMax;
  return gib << kGiBToSectorsShift;
}

uint64_t rawValue(const StorageApi::sSmartAttribute& a) {
  return uint64_t(a.rawHigh) << 32 | a.rawLow;
}

}  // namespace

bool ParseSmartAttribute(const uint8_t* d, const uint8_t* t, tATASmartAttribute& out) {
  if (!d || !t || d[0] == 0 || d[0] != t[0]) return false;
  out = tATASmartAttribute();
  out.ID = d[0];
  out.value = d[3];
  out.worst = d[4];
  out.threshold = t[1];
  out.rawLow = uint32_t(d[5]) | uint32_t(d[6]) << 8 | uint32_t(d[7]) << 16 | uint32_t(d[8]) << 24;
  out.rawHigh = uint32_t(d[9]) | uint32_t(d[10]) << 8;
  SmartAttributeTable::getName(out.ID, out.name);
  return true;
}

void NormalizeTemperatureRaw(tATASmartAttribute& attribute) {
  // The other raw bytes hold the lowest and highest temperature seen, not the current one.
  if (attribute.ID == kTemperatureId) attribute.rawLow &= 0xFF;
}

void ParseSmartAttributes(const uint8_t* data, const uint8_t* thresholds, tATASmartAttributeMap& map) {
  if (!data || !thresholds) return;
  for (int i = 0; i < kAttributeEntries; ++i) {
    const int at = kFirstEntryByte + kAttributeEntryBytes * i;
    tATASmartAttribute a;
    // Thresholds are joined by position; an entry whose threshold id differs is dropped.
    if (!ParseSmartAttribute(data + at, thresholds + at, a)) continue;
    NormalizeTemperatureRaw(a);
    map[a.ID] = a;  // of two entries with one id, the later wins
  }
}

void ToSmartAttribute(const tATASmartAttribute& in, StorageApi::sSmartAttribute& out) {
  out = StorageApi::sSmartAttribute();
  out.kind = 0;
  out.ID = in.ID;
  out.value = in.value;
  out.worst = in.worst;
  out.threshold = in.threshold;
  out.rawLow = in.rawLow;
  out.rawHigh = in.rawHigh;
  out.name = in.name;
  out.note = in.note;
}

void MergeSmartAttributes(const tATADriveData& record, StorageApi::sDriveInfo& info) {
  auto& map = info.smartAttributes;
  for (const auto& [id, attribute] : record.attributes) ToSmartAttribute(attribute, map[id]);

  if (auto it = map.find(kTemperatureId); it != map.end()) info.temperature = it->second.rawLow;
  if (auto it = map.find(kHostReadsId); it != map.end()) info.totalRead = gibToSectors(rawValue(it->second));
  if (auto it = map.find(kHostWritesId); it != map.end()) info.totalWritten = gibToSectors(rawValue(it->second));
  if (auto it = map.find(kLifeLeftId); it != map.end()) info.lifeLeft = rawValue(it->second);
}

bool GetSmartAttribute(const StorageApi::SmartAttributeMap& map, uint8_t key, StorageApi::sSmartAttribute& out) {
  const auto it = map.find(key);
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

StorageApi::sSmartAttribute& FindOrAddSmartAttribute(StorageApi::SmartAttributeMap& map, uint16_t id) {
  const uint8_t key = static_cast<uint8_t>(id & 0xFF);
  const auto it = map.find(key);
  if (it != map.end()) return it->second;
  StorageApi::sSmartAttribute a;
  a.ID = id;
  a.kind = id >> 8;
  SmartAttributeTable::getName(id, a.name);
  return map.emplace(key, std::move(a)).first->second;
}

bool SetSmartAttributeRaw(StorageApi::SmartAttributeMap& map, uint16_t id, uint32_t low, uint32_t high) {
  StorageApi::sSmartAttribute& a = FindOrAddSmartAttribute(map, id);
  a.rawLow = low;
  a.rawHigh = high;
  return true;
}

bool GetSmartAttributeRaw(const StorageApi::SmartAttributeMap& map, uint8_t key, uint32_t& low, uint32_t& high) {
  const auto it = map.find(key);
  if (it == map.end()) return false;
  low = it->second.rawLow;
  high = it->second.rawHigh;
  return true;
}

bool GetSmartAttributeValue(const StorageApi::SmartAttributeMap& map, uint8_t key, uint8_t& value) {
  const auto it = map.find(key);
  if (it == map.end()) return false;
  value = it->second.value;
  return true;
}
