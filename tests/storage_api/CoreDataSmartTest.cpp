// S.M.A.R.T. attributes of CoreData: the two ATA answers into the attribute map, the merge into
// the drive record with its derived values, and the single-value operations.
#include <gtest/gtest.h>

#include "AtaBlocks.h"
#include "TestMachine.h"
#include "cmn/CoreData.h"
#include "sim/AtaDevice.h"

using atablocks::SmartBlocks;
using atablocks::SmartEntry;

namespace {

// ParseSmartAttributes adds to the map it is given without clearing it, so this helper starts from
// a fresh one and its result holds entries of `b` only.
tATASmartAttributeMap parse(const SmartBlocks& b) {
  tATASmartAttributeMap map;
  ParseSmartAttributes(b.data.data(), b.thresholds.data(), map);
  return map;
}

constexpr uint64_t kSectorsPerGiB = 2097152;  // 2^21 sectors of 512 bytes

}  // namespace

TEST(CoreData, ParseJoinsThresholdsByPosition) {
  SmartBlocks b;
  // The initialiser gives id, value, worst, raw value, threshold and the id in the threshold
  // block, where 0 stands for the same id. The six raw bytes are split: the low 32 bits,
  // 0x99887766, go to rawLow and the next 16, 0xBBAA, to rawHigh.
  b.at(0, {5, 100, 99, 0x0000BBAA99887766ull, 10, 0});
  b.at(1, {9, 98, 97, 2741, 0, 12});  // the threshold entry at this position belongs to another id
  b.at(2, {12, 99, 99, 618, 0, 0});
  const auto map = parse(b);
  ASSERT_EQ(2u, map.size());
  const tATASmartAttribute& a = map.at(5);
  EXPECT_EQ(5, a.ID);
  EXPECT_EQ(100, a.value);
  EXPECT_EQ(99, a.worst);
  EXPECT_EQ(10, a.threshold);
  EXPECT_EQ(0x99887766u, a.rawLow);
  EXPECT_EQ(0xBBAAu, a.rawHigh);
  EXPECT_EQ("Reallocated_Sector_Ct", a.name);
  EXPECT_EQ("", a.note);
  // A threshold entry with another id drops the whole attribute instead of keeping it without a
  // threshold. The entry after it is still read.
  EXPECT_EQ(0u, map.count(9));
  EXPECT_EQ("Power_Cycle_Count", map.at(12).name);
}

TEST(CoreData, ParseSkipsEmptyEntriesAndVisitsAllThirty) {
  SmartBlocks b;
  // Positions 0 to 2 stay empty with id 0. The parse has to step over such gaps, not take the
  // first one as the end of the list.
  b.at(3, {1, 100, 100, 0, 0, 0});
  b.at(29, {199, 100, 100, 7, 0, 0});  // the last position
  const auto map = parse(b);
  ASSERT_EQ(2u, map.size());
  EXPECT_EQ(7u, map.at(199).rawLow);
  EXPECT_EQ(0u, map.count(0));
}

TEST(CoreData, ParseKeepsOnlyTheCurrentTemperatureByte) {
  SmartBlocks b;
  // Raw bytes 24h 00h 12h 00h 3Ch 00h: 36 now, 18 lowest, 60 highest.
  b.at(0, {194, 64, 40, 0x3C00120024ull, 0, 0});
  const auto map = parse(b);
  // The low half of the raw value is 0x00120024, and only its lowest byte, 0x24 = 36, is kept. The
  // high half is left alone, so the 60 in it survives as 0x3C.
  EXPECT_EQ(0x24u, map.at(194).rawLow);
  EXPECT_EQ(0x3Cu, map.at(194).rawHigh);

  // The same raw value under id 195 must pass through unchanged, because the rule applies to id
  // 194 alone.
  tATASmartAttribute other;
  other.ID = 195;
  other.rawLow = 0x00120024;
  NormalizeTemperatureRaw(other);
  EXPECT_EQ(0x00120024u, other.rawLow);
}

TEST(CoreData, ParseDuplicatedIdLaterWinsAndMapIsNotCleared) {
  SmartBlocks b;
  b.at(0, {9, 90, 90, 100, 1, 0});
  b.at(1, {9, 80, 70, 200, 2, 0});
  tATASmartAttributeMap map;
  // An entry that was in the map before the call, under an id the blocks do not contain, shows
  // that parsing leaves it in place.
  tATASmartAttribute kept;
  kept.ID = 1;
  kept.rawLow = 77;
  map[1] = kept;
  ParseSmartAttributes(b.data.data(), b.thresholds.data(), map);
  ASSERT_EQ(2u, map.size());
  EXPECT_EQ(77u, map.at(1).rawLow);
  // All fields come from the second entry, its threshold included; nothing of the first is mixed
  // in.
  EXPECT_EQ(80, map.at(9).value);
  EXPECT_EQ(70, map.at(9).worst);
  EXPECT_EQ(2, map.at(9).threshold);
  EXPECT_EQ(200u, map.at(9).rawLow);
}

TEST(CoreData, ParseUnknownIdKeepsReservedName) {
  SmartBlocks b;
  b.at(0, {171, 100, 100, 0, 0, 0});
  const auto map = parse(b);
  EXPECT_EQ("Reserved_Attribute", map.at(171).name);

  tATADriveData record;
  record.attributes = map;
  StorageApi::sDriveInfo info;
  // The merge passes on an attribute with the reserved name like any other, so unknown ids are not
  // filtered out on the way to the drive info.
  MergeSmartAttributes(record, info);
  EXPECT_EQ("Reserved_Attribute", info.smartAttributes.at(171).name);
}

TEST(CoreData, ParseSingleEntry) {
  SmartBlocks b;
  b.at(0, {194, 60, 50, 0x3C00120024ull, 0, 0});
  b.at(1, {5, 100, 100, 0, 10, 9});
  tATASmartAttribute out;
  out.note = "stale";
  // In both blocks the entries start after a two-byte revision number and are 12 bytes long, so
  // positions 0, 1 and 2 lie at offsets 2, 14 and 26. Both pointers must refer to the same
  // position.
  ASSERT_TRUE(ParseSmartAttribute(b.data.data() + 2, b.thresholds.data() + 2, out));
  EXPECT_EQ(0x00120024u, out.rawLow);  // the temperature rule belongs to the whole-block parse
  EXPECT_EQ("Temperature_Celsius", out.name);
  EXPECT_EQ("", out.note);
  // The data entry has id 5 and the threshold entry id 9, so the pair does not belong together.
  EXPECT_FALSE(ParseSmartAttribute(b.data.data() + 14, b.thresholds.data() + 14, out));
  EXPECT_FALSE(ParseSmartAttribute(b.data.data() + 26, b.thresholds.data() + 26, out));  // id 0
}

TEST(CoreData, MergeDerivesTemperatureTotalsAndLifeLeft) {
  SmartBlocks b;
  b.at(0, {194, 64, 40, 0x3C00120024ull, 0, 0});
  // Normalised value and raw value differ on purpose, 97 against 95, so that the life-left check
  // shows which of the two is used.
  b.at(1, {231, 97, 97, 95, 10, 0});
  b.at(2, {241, 100, 100, 100, 0, 0});
  b.at(3, {242, 100, 100, 100, 0, 0});
  tATADriveData record;
  record.attributes = parse(b);
  StorageApi::sDriveInfo info;
  MergeSmartAttributes(record, info);
  EXPECT_EQ(36, info.temperature);
  EXPECT_EQ(95u, info.lifeLeft);  // the raw value, not the normalised 97
  // Host reads and writes are both counted in 512-byte sectors; the drive reports GiB.
  EXPECT_EQ(100 * kSectorsPerGiB, info.totalWritten);
  EXPECT_EQ(100 * kSectorsPerGiB, info.totalRead);
  EXPECT_EQ(209715200u, info.totalRead);
  ASSERT_EQ(4u, info.smartAttributes.size());
  const auto& t = info.smartAttributes.at(194);
  EXPECT_EQ(194, t.ID);
  // Attributes merged from ATA data have kind 0; the health fields added by SetSmartAttributeRaw
  // below have kind 1.
  EXPECT_EQ(0u, t.kind);
  EXPECT_EQ(64, t.value);
  EXPECT_EQ(40, t.worst);
  EXPECT_EQ(0x24u, t.rawLow);
  EXPECT_EQ(0x3Cu, t.rawHigh);
  EXPECT_EQ("Temperature_Celsius", t.name);
  EXPECT_EQ(10, info.smartAttributes.at(231).threshold);
}

TEST(CoreData, MergeKeepsDerivedValuesOfAbsentKeysAndOtherEntries) {
  StorageApi::sDriveInfo info;
  // The merge below brings only id 9, none of the ids 194, 231, 241 and 242 that these four values
  // are derived from. They must keep what an earlier update left in them.
  info.temperature = 41;
  info.totalRead = 5;
  info.totalWritten = 6;
  info.lifeLeft = 88;
  StorageApi::sSmartAttribute earlier;
  earlier.ID = 9;
  earlier.kind = 1;
  // Values that differ from those of the new entry, so that a field the merge failed to overwrite
  // would be seen.
  earlier.value = 1;
  earlier.note = "earlier";
  info.smartAttributes[9] = earlier;
  StorageApi::sSmartAttribute other;
  other.ID = 12;
  other.rawLow = 618;
  info.smartAttributes[12] = other;

  SmartBlocks b;
  b.at(0, {9, 99, 99, 2741, 0, 0});
  tATADriveData record;
  record.attributes = parse(b);
  MergeSmartAttributes(record, info);

  EXPECT_EQ(41, info.temperature);
  EXPECT_EQ(5u, info.totalRead);
  EXPECT_EQ(6u, info.totalWritten);
  EXPECT_EQ(88u, info.lifeLeft);
  const auto& hours = info.smartAttributes.at(9);
  EXPECT_EQ(0u, hours.kind);  // every field of the key is overwritten
  EXPECT_EQ(99, hours.value);
  EXPECT_EQ(2741u, hours.rawLow);
  EXPECT_EQ("", hours.note);
  EXPECT_EQ("Power_On_Hours", hours.name);
  EXPECT_EQ(618u, info.smartAttributes.at(12).rawLow);
}

TEST(CoreData, MergeShowsAGarbageHostCounterAsTheLargestValue) {
  SmartBlocks b;
  // (2^48 - 1) * 2^21 does not fit into 64 bits, so the total is held at UINT64_MAX instead of
  // wrapping round to a plausible smaller number.
  b.at(0, {241, 100, 100, 0xFFFFFFFFFFFFull, 0, 0});
  // At 2^43 GiB the product would be exactly 2^64. One less gives 2^64 - 2^21, which still fits
  // and must come out exact, not capped.
  b.at(1, {242, 100, 100, (1ull << 43) - 1, 0, 0});
  tATADriveData record;
  record.attributes = parse(b);
  StorageApi::sDriveInfo info;
  MergeSmartAttributes(record, info);
  EXPECT_EQ(UINT64_MAX, info.totalWritten);
  EXPECT_EQ(((1ull << 43) - 1) * kSectorsPerGiB, info.totalRead);  // the largest count that fits
}

TEST(CoreData, ToSmartAttributeCopiesEveryField) {
  tATASmartAttribute in;
  in.ID = 173;
  in.value = 97;
  in.worst = 96;
  in.threshold = 5;
  in.rawLow = 46;
  in.rawHigh = 1;
  in.note = "n";
  in.name = "Erase_Count";
  StorageApi::sSmartAttribute out;
  // The output starts with other contents, since the copy has to replace every field, including
  // kind, which the ATA form does not supply.
  out.kind = 1;
  out.note = "old";
  ToSmartAttribute(in, out);
  EXPECT_EQ(173, out.ID);
  EXPECT_EQ(0u, out.kind);
  EXPECT_EQ(97, out.value);
  EXPECT_EQ(96, out.worst);
  EXPECT_EQ(5, out.threshold);
  EXPECT_EQ(46u, out.rawLow);
  EXPECT_EQ(1u, out.rawHigh);
  EXPECT_EQ("Erase_Count", out.name);
  EXPECT_EQ("n", out.note);
}

TEST(CoreData, FindOrAddAndSetRawOnHealthFields) {
  StorageApi::SmartAttributeMap map;
  // The map key is the low byte of the id: 377 - 256 = 121. The full id stays in the entry, which
  // is created here because the map is empty.
  EXPECT_TRUE(SetSmartAttributeRaw(map, 377, 10, 20));
  ASSERT_EQ(1u, map.count(121));
  EXPECT_EQ(377, map.at(121).ID);
  EXPECT_EQ(1u, map.at(121).kind);
  EXPECT_EQ("Data_Unit_Read", map.at(121).name);

  map.at(121).value = 7;
  // On an existing entry only the two raw halves change; the value set by hand above stays 7.
  EXPECT_TRUE(SetSmartAttributeRaw(map, 377, 11, 21));
  EXPECT_EQ(11u, map.at(121).rawLow);
  EXPECT_EQ(21u, map.at(121).rawHigh);
  EXPECT_EQ(7, map.at(121).value);

  // Not in the catalogue: the added field has no name.
  StorageApi::sSmartAttribute& unknown = FindOrAddSmartAttribute(map, 386);
  EXPECT_EQ(386, unknown.ID);
  EXPECT_EQ(1u, unknown.kind);
  EXPECT_EQ("", unknown.name);
  EXPECT_EQ(&unknown, &map.at(130));

  // An ATA attribute under the same key is found and changed, whatever its id.
  StorageApi::SmartAttributeMap ata;
  StorageApi::sSmartAttribute a121;
  a121.ID = 121;
  ata[121] = a121;
  // The lookup goes by key alone and does not compare ids or kinds. Health fields and ATA
  // attributes therefore collide when put into one map: this call changes the raw value of ATA
  // attribute 121 and adds nothing.
  EXPECT_TRUE(SetSmartAttributeRaw(ata, 377, 5, 0));
  EXPECT_EQ(121, ata.at(121).ID);
  EXPECT_EQ(5u, ata.at(121).rawLow);
}

TEST(CoreData, GettersReportAbsenceAndLeaveOutputs) {
  StorageApi::SmartAttributeMap map;
  SetSmartAttributeRaw(map, 382, 310, 0);
  map.at(126).value = 42;

  StorageApi::sSmartAttribute got;
  // The getters take the map key, 126 = 382 - 256, and not the full id that SetSmartAttributeRaw
  // was given.
  ASSERT_TRUE(GetSmartAttribute(map, 126, got));
  EXPECT_EQ(382, got.ID);
  EXPECT_EQ(1u, got.kind);
  EXPECT_EQ("Composite_Temperature", got.name);
  uint32_t low = 1, high = 2;
  ASSERT_TRUE(GetSmartAttributeRaw(map, 126, low, high));
  EXPECT_EQ(310u, low);
  EXPECT_EQ(0u, high);
  uint8_t value = 0;
  ASSERT_TRUE(GetSmartAttributeValue(map, 126, value));
  EXPECT_EQ(42, value);

  // Outputs are loaded with recognisable values before each failing call, because a caller may
  // keep its defaults when a key is absent.
  StorageApi::sSmartAttribute untouched;
  untouched.name = "keep";
  EXPECT_FALSE(GetSmartAttribute(map, 127, untouched));
  EXPECT_EQ("keep", untouched.name);
  low = 1;
  high = 2;
  EXPECT_FALSE(GetSmartAttributeRaw(map, 127, low, high));
  EXPECT_EQ(1u, low);
  EXPECT_EQ(2u, high);
  value = 9;
  EXPECT_FALSE(GetSmartAttributeValue(map, 127, value));
  EXPECT_EQ(9, value);
}

// The answers of a simulated SATA SSD parse into its attributes.
TEST(CoreData, ParsesTheSimulatedDrivesSmartAnswers) {
  testsupport::ScopedMachine m(
      [](sim::MachineBuilder& b) { b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0))); });
  sim::AtaDevice* dev = m->drive(0)->ata();
  const auto data = dev->smartData();
  const auto thresholds = dev->smartThresholds();
  tATADriveData record;
  ParseSmartAttributes(data.data(), thresholds.data(), record.attributes);
  // Equal sizes mean that no entry was dropped for an id mismatch and that no two share an id.
  EXPECT_EQ(dev->config().attributes.size(), record.attributes.size());
  for (const auto& a : dev->config().attributes) {
    SCOPED_TRACE(int(a.id));
    ASSERT_EQ(1u, record.attributes.count(a.id));
    const auto& got = record.attributes.at(a.id);
    EXPECT_EQ(a.value, got.value);
    EXPECT_EQ(a.worst, got.worst);
    EXPECT_EQ(a.threshold, got.threshold);
    // Mirrors the parser: the temperature keeps its lowest byte, any other attribute the low 32
    // bits of its raw value.
    EXPECT_EQ(a.id == 194 ? (a.raw & 0xFF) : (a.raw & 0xFFFFFFFF), got.rawLow);
  }
  StorageApi::sDriveInfo info;
  MergeSmartAttributes(record, info);
  // These figures follow from the attributes of the sataSystemSsd preset and change with it. The
  // totals are its GiB counts converted to sectors.
  EXPECT_EQ(35, info.temperature);
  EXPECT_EQ(97u, info.lifeLeft);
  EXPECT_EQ(5524 * kSectorsPerGiB, info.totalWritten);
  EXPECT_EQ(8233 * kSectorsPerGiB, info.totalRead);
}
