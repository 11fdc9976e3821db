// The storage layer's texts: raw-value display texts, bus-type names, attribute lines and
// tables, partition lines and the drive report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/DriveReport.h"
#include "cmn/CoreDataAttributeText.h"

using namespace StorageApi;

namespace {

sSmartAttribute attribute(uint16_t id, const std::string& name, uint32_t low, uint32_t high = 0) {
  sSmartAttribute a;
  a.ID = id;
  a.kind = id >> 8;
  a.name = name;
  a.rawLow = low;
  a.rawHigh = high;
  return a;
}

}  // namespace

TEST(SmartRawText, TableOfValues) {
  struct Case {
    uint16_t id;
    uint32_t low;
    uint32_t high;
    const char* text;
  } const cases[] = {
      // Data units: GB truncated to two decimals, TB from 1024 GB on.
      {377, 0, 0, "0.00 GB"},
      {377, 2097, 0, "0.99 GB"},
      {377, 2098, 0, "1.00 GB"},
      {378, 100000, 0, "47.68 GB"},
      {377, 2147483, 0, "1023.99 GB"},
      {377, 2147484, 0, "1.00 TB"},
      {378, 0, 1, "2000.00 TB"},  // 2^32 units
      // Composite temperature in kelvin.
      {382, 300, 0, "27 C"},
      {382, 0, 0, "-273 C"},
      // The sensors in kelvin too, as degrees; a sensor the drive does not have reads 0.
      {387, 310, 0, "37 C"},
      {394, 273, 0, "0 C"},
      {390, 0, 0, "N/A"},
      {409, 75, 0, "75 m"},
      // NVMe counters in full: host command counts pass 2^32.
      {379, 4294967295u, 0, "4294967295"},
      {410, 5, 1, "4294967301"},
      {411, 0, 2, "8589934592"},
      {407, 7, 0, "7"},
      {384, 4294967295u, 0, "4294967295"},
      // NVMe ids the health log does not fill keep the signed low half.
      {386, 4294967295u, 0, "-1"},
      // ATA values as real drives lay out their six raw bytes (least significant first); the
      // halves are bytes 0-3 and bytes 4-5.
      // Temperatures: the current byte alone; minimum and maximum sit in bytes 2-3 or 4-5.
      {194, 0x24, 0x3C, "36"},               // 24 00 00 00 3c 00
      {194, 0x00120024, 0x3C, "36"},         // 24 00 12 00 3c 00
      {190, 0x26250026, 0x4E28, "38"},       // 26 00 25 26 28 4e: current 38, min 37, max 38
      {190, 0xFF, 0, "255"},                 // the whole byte, unsigned
      // Power-on hours: 24 bits; vendors keep minutes or milliseconds above them.
      {9, 0x0000022C, 0xD696, "556"},        // 2c 02 00 00 96 d6
      {9, 0x2F0186A0, 0, "100000"},          // a0 86 01 2f 00 00: the third byte counts
      {9, 1, 0xFFFF0000u, "1"},
      // Spin-up time and the reallocation counts: 16 bits.
      {5, 0, 0x07D0, "0"},                   // 00 00 00 00 d0 07
      {5, 12, 0, "12"},
      {5, 0x0001FFFF, 0, "65535"},           // ff ff 01 00 00 00
      {3, 0x124B124B, 0, "4683"},            // 4b 12 4b 12 00 00: current, then the average
      {196, 0x00000002, 0x0064, "2"},        // 02 00 00 00 64 00
      // Every other ATA counter: unsigned, 48 bits.
      {241, 0x80000000u, 0, "2147483648"},
      {242, 0, 0x100, "1099511627776"},
      {12, 0x00010000, 0x0001, "4295032832"},
      {197, 0xFFFFFFFFu, 0xFFFFFFFFu, "281474976710655"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetSmartRawText(c.id, c.low, c.high), c.text) << c.id << " " << c.low << " " << c.high;
    EXPECT_EQ(FormatSmartRawValue(c.id, c.low, c.high), c.text);
  }
}

TEST(BusTypeToString, NamesAndTheirNumbers) {
  EXPECT_EQ(BusTypeToString(17), "BusTypeNvme(17)");
  EXPECT_EQ(BusTypeToString(0), "BusTypeUnknown(0)");
  EXPECT_EQ(BusTypeToString(7), "BusTypeUsb(7)");
  EXPECT_EQ(BusTypeToString(8), "BusTypeRAID(8)");
  EXPECT_EQ(BusTypeToString(11), "BusTypeSata(11)");
  EXPECT_EQ(BusTypeToString(20), "BusTypeMax(20)");
  EXPECT_EQ(BusTypeToString(127), "BusTypeMaxReserved(127)");
  EXPECT_EQ(BusTypeToString(21), "");
  EXPECT_EQ(BusTypeToString(126), "");
  EXPECT_EQ(BusTypeToString(0xFFFFFFFFu), "");
}

TEST(DriveReport, AttributeLines) {
  sSmartAttribute ata = attribute(5, "Reallocated_Sector_Ct", 0x80000000u, 7);
  ata.value = 100;
  ata.worst = 99;
  ata.threshold = 10;
  ata.note = "n";
  EXPECT_EQ(SmartAttributeToString(ata), "05;         Reallocated_Sector_Ct;100; 99; 10;2147483648;0000000007;n");
  sSmartAttribute temp = attribute(194, "Temperature_Celsius", 36);
  EXPECT_EQ(SmartAttributeRowToString(temp, 2), "  C2            Temperature_Celsius   0   0   0 0000000036 0000000000 ");
  const sSmartAttribute nvme = attribute(382, "Composite_Temperature", 310);
  EXPECT_EQ(SmartAttributeToString(nvme), "         Composite_Temperature;            37 C;       310");
  const sSmartAttribute big = attribute(410, "Host_Read_Commands", 4000000000u, 1);
  EXPECT_EQ(SmartAttributeRowToString(big, 0), "            Host_Read_Commands       8294967296 4000000000");
  sSmartAttribute odd = attribute(5, "x", 0);
  odd.kind = 2;
  EXPECT_EQ(SmartAttributeToString(odd), "Unknown_Attribute_Type");
  EXPECT_EQ(SmartAttributeRowToString(odd, 3), "   Unknown_Attribute_Type");
  // A name longer than its column is printed whole.
  const std::string longName(3000, 'N');
  EXPECT_EQ(SmartAttributeToString(attribute(9, longName, 1)).size(), 3U + longName.size() + 1 + 3 * 4 + 11 * 2);
}

TEST(DriveReport, AttributeTableHeaders) {
  const std::string ataHeader = "ID                 Attribute Name Val Wrs Thr      RawLo      RawHi Note";
  const std::string nvmeHeader = "                Attribute Name            Value   RawValue";
  EXPECT_EQ(SmartAttributesToString({}, true, 0), ataHeader + "\n");
  EXPECT_EQ(SmartAttributesToString({}, false, 4), "");
  SmartAttributeMap mixed;
  mixed[382 & 0xFF] = attribute(382, "Composite_Temperature", 300);
  mixed[194] = attribute(194, "Temperature_Celsius", 30);
  EXPECT_EQ(SmartAttributesToString(mixed, true, 1), " " + nvmeHeader + "\n" + " " +
                                                         SmartAttributeRowToString(mixed[126], 0) + "\n" + " " +
                                                         SmartAttributeRowToString(mixed[194], 0) + "\n");
  // The header columns line up with the rows.
  EXPECT_EQ(ataHeader.find("Attribute Name") + 14, 2U + 1 + 30);
  EXPECT_EQ(nvmeHeader.find("Attribute Name") + 14, 30U);
}

TEST(DriveReport, AtaColumnsStayAlignedForTheWidestRawValues) {
  const std::string header = SmartAttributesToString({}, true, 0);
  const size_t rawLoEnd = header.find("RawLo") + 5;
  const size_t rawHiEnd = header.find("RawHi") + 5;
  for (uint32_t raw : {0u, 99999999u, 100000000u, 4294967295u}) {
    const std::string row = SmartAttributeRowToString(attribute(9, "Power_On_Hours", raw, raw), 0);
    SCOPED_TRACE(row);
    EXPECT_EQ(row.size(), rawHiEnd + 1);  // the empty note after one blank
    EXPECT_EQ(row[rawLoEnd], ' ');
    EXPECT_NE(row[rawLoEnd - 1], ' ');
    EXPECT_EQ(row[rawLoEnd - 11], ' ');  // ten digits, then the blank before them
    EXPECT_EQ(row.substr(rawHiEnd - 10, 10), row.substr(rawLoEnd - 10, 10));
  }
}

TEST(PartitionText, NarrowAndWide) {
  sPartEntry p;
  p.name = L"Basic data partition";
  p.number = 3;
  p.offset = 122683392;
  p.length = 499963170816;
  p.sectors = p.length >> 9;
  EXPECT_EQ(PartitionToString(p, 2),
            "  Partition: Idx(3) LBA(        239616) Count(     976490568 sectors) Size(     465 GB) ");
  EXPECT_EQ(PartitionToWString(p, 2),
            L"  Partition: Name(          Basic data partition) Idx(3) LBA(        239616) "
            L"Count(     976490568 sectors) Size(     465 GB) ");
  p.volume.present = 1;
  p.volume.letter = 'C';
  p.volume.label = L"Windows";
  p.volume.fileSystem = L"NTFS";
  p.volume.capacity = 499963170816;  // 465.62 GB
  p.volume.used = 13421772800;       // 12.5 GB
  p.volume.free = 0;
  EXPECT_EQ(PartitionToWString(p, 0),
            L"Partition: Name(          Basic data partition) Idx(3) LBA(        239616) "
            L"Count(     976490568 sectors) Size(     465 GB) \n"
            L"   Volume: Ltr C, Name Windows, fsname NTFS, Cap 465.62 GB, Used 12.5 GB, "
            L"Free 0 GB");
  sPartEntry mbr;
  mbr.name = L"MRB partition";
  mbr.number = 1;
  mbr.offset = 1048576;
  mbr.length = 1048576;
  mbr.sectors = 2048;
  EXPECT_EQ(PartitionListToString({mbr}, 1),
            "    Partition: Idx(1) LBA(          2048) Count(          2048 sectors) Size(       0 GB) \n");
  EXPECT_EQ(PartitionListToWString({mbr}, 1),
            L"    Partition: Name(                 MRB partition) Idx(1) LBA(          "
            L"2048) Count(          2048 sectors) Size(       0 GB) \n");
  EXPECT_EQ(PartitionListToString({}, 4), "");
}

// The record keeps 0 when a drive gave no temperature: the text says so rather than "0".
TEST(DriveReport, TemperatureWithoutAReadingIsNotAvailable) {
  struct Case {
    const char* what;
    std::vector<sSmartAttribute> attributes;
    int64_t temperature;
    const char* text;
  } const cases[] = {
      {"no attributes", {}, 0, "N/A"},
      {"ATA without 194", {attribute(9, "Power_On_Hours", 556)}, 0, "N/A"},
      {"ATA 194", {attribute(194, "Temperature_Celsius", 0)}, 0, "0"},
      {"ATA 194, warm", {attribute(194, "Temperature_Celsius", 36)}, 36, "36"},
      {"NVMe without a sensor (0 kelvin)", {attribute(382, "Composite_Temperature", 0)}, 0, "N/A"},
      {"NVMe 273 kelvin", {attribute(382, "Composite_Temperature", 273)}, 0, "0"},
      {"NVMe field sharing the key of ATA 126", {attribute(126, "x", 300)}, 0, "N/A"},
  };
  for (const Case& c : cases) {
    sDriveInfo info;
    for (const sSmartAttribute& a : c.attributes) info.smartAttributes[a.ID & 0xFF] = a;
    info.temperature = c.temperature;
    EXPECT_NE(DriveInfoToString(info, 0).find("\nTemperature: " + std::string(c.text) + "\n"), std::string::npos)
        << c.what;
  }
}

TEST(DriveReport, SectionsOfTheReport) {
  sDriveInfo info;
  info.name = "\\\\.\\PhysicalDrive1";
  info.identify.model = "M";
  info.identify.capacity = 3907029168;
  info.identify.features.trim = 1;
  info.identify.features.secureWipe = 5;
  info.temperature = -4;
  info.smartAttributes[382 & 0xFF] = attribute(382, "Composite_Temperature", 269);
  info.totalRead = 18446744073709551615ull;
  info.busType = 17;
  info.maxTransferSectors = 256;
  const std::string expected =
      "Physical Drive: \\\\.\\PhysicalDrive1\n"
      "Identify: \n"
      "  Model: M\n"
      "  Serial: \n"
      "  Firmware Version: \n"
      "  Configuration ID: \n"
      "  Capacity(GB): 1863\n"
      "  Features: \n"
      "    TRIM Command: Yes\n"
      "    S.M.A.R.T.: No\n"
      "    Self Test: No\n"
      "    Secure Wipe: Yes\n"
      "    Firmware Upgrade: No\n"
      "Temperature: -4\n"
      "Total Host Read: 18446744073709551615\n"
      "Total Host Written: 0\n"
      "Life Left: 0\n"
      "Bus Type: BusTypeNvme(17)\n"
      "MaxTransferSector: 256\n";
  EXPECT_EQ(DriveInfoToString(info, 0), expected);
  // No partitions: the heading, then an empty line.
  EXPECT_EQ(DriveReportToString(info, 0), expected + "Partitions: \n\nSMART Attributes: \n" +
                                              SmartAttributesToString(info.smartAttributes, true, 0) + "\n");
  // Without attributes: the ATA header alone (and no temperature reading).
  info.smartAttributes.clear();
  const std::string report = DriveReportToString(info, 0);
  EXPECT_NE(report.find("\nTemperature: N/A\n"), std::string::npos);
  EXPECT_EQ(report.substr(report.find("Partitions: ")),
            "Partitions: \n\nSMART Attributes: \n"
            "ID                 Attribute Name Val Wrs Thr      RawLo      RawHi Note\n\n");
  sAdapterInfo adapter;
  adapter.busType = 21;
  adapter.maxTransferSectors = 1;
  EXPECT_EQ(AdapterInfoToString(adapter, 2), "  BusType: \n  MaxTransSector: 1\n");
  const uint8_t bytes[4] = {0x41, 0x42, 0x00, 0xFF};
  EXPECT_FALSE(BufferToString(bytes, 4).empty());
}
