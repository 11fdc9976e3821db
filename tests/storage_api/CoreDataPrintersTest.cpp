// Text renderings of CoreData's drive record, compared with golden texts in tests/data/coredata.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "AtaBlocks.h"
#include "cmn/CoreData.h"

namespace {

// Binary mode keeps line ends as the file stores them. A file that cannot be opened is reported by
// name and read as empty text. The check is EXPECT because gtest's ASSERT macros return without a
// value and cannot stand in a function that returns a string.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QSTEN2_TEST_DATA_DIR) + "/coredata/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 55 is the width of a table row without its final blank: 3+1+28+1+10+1+3+1+3+1+3.
const std::string kSeparator(55, '-');
// Each title right-aligned in its width (3, 28, 10, 3, 3, 3) and followed by a blank.
const std::string kHeader = " ID " + std::string(24, ' ') + "Name " + "    LowRaw " + "Val Wor Thr \n";

}  // namespace

TEST(CoreData, PrintersMatchTheGoldenTexts) {
  const tATADriveData record = atablocks::decodedSataSsd("\\\\.\\PhysicalDrive0");
  // The CSV form ends without a line break while the golden file has one, so it is added here; the
  // text forms must match as they are.
  EXPECT_EQ(golden("drive_record.csv"), DriveRecordToCsv(record) + "\n");
  EXPECT_EQ(golden("drive_record.txt"), DriveRecordToText(record));
  EXPECT_EQ(golden("security_features.txt"), record.identify.features.SecurityFeaturesToText());
  EXPECT_EQ(golden("drive_summary.txt"), record.identify.DriveSummaryToText());
}

TEST(CoreData, AttributeRowsAndOneLineForms) {
  // Fields left unset, such as this entry's rawLow, must print as zero, so the expected rows also
  // rely on the defaults of the attribute type.
  tATADriveData record;
  tATASmartAttribute a;
  a.ID = 5;
  a.value = 100;
  a.worst = 100;
  a.threshold = 10;
  a.name = "Reallocated_Sector_Ct";
  record.attributes[5] = a;
  tATASmartAttribute wide;
  wide.ID = 200;
  wide.value = 7;
  // The largest 32-bit value has ten digits and fills the raw column exactly.
  wide.rawLow = 4294967295u;
  // At 42 characters this name overruns its 28 columns. It must be printed whole and push the
  // later columns 14 places to the right.
  wide.name = "A_Name_Longer_Than_Twenty_Eight_Characters";
  record.attributes[200] = wide;

  EXPECT_EQ(kHeader + "005 " + std::string(7, ' ') + "Reallocated_Sector_Ct 0000000000 100 100 010 \n" +
                "200 A_Name_Longer_Than_Twenty_Eight_Characters 4294967295 007 000 000 \n",
            AttributeMapToTable(record));
  EXPECT_EQ("5;Reallocated_Sector_Ct;0;100;100;10;200;A_Name_Longer_Than_Twenty_Eight_Characters;4294967295;7;0;0;",
            AttributeMapToCsv(record));
}

TEST(CoreData, IdentityLinesShowWholeGigabytes) {
  tATAIdentifyData id;
  id.name = "\\\\.\\PhysicalDrive1";
  id.model = "M";
  id.serial = "S";
  id.firmware = "F";
  // 1953525168 sectors / 2097152 sectors per GiB = 931.5, cut to 931. The CSV form prints the
  // sector count itself.
  id.userCapacity = 1953525168;
  EXPECT_EQ("Name: \\\\.\\PhysicalDrive1\nModel: M\nSerial: S\nVersion: F\nUserCap: 931 GB\n", DriveIdentityToText(id));
  EXPECT_EQ("Model: M\nSerial: S\nCapacity: 931(GB)\nFirmware: F\n", id.DriveSummaryToText());
  EXPECT_EQ("\\\\.\\PhysicalDrive1;M;S;F;1953525168;", DriveIdentityToCsv(id));
}

TEST(CoreData, EmptyRecordPrintsHeaderAndSeparators) {
  const tATADriveData empty;
  EXPECT_EQ("Name: \nModel: \nSerial: \nVersion: \nUserCap: 0 GB\n" + kSeparator + "\n" + kHeader + kSeparator + "\n",
            DriveRecordToText(empty));
  // One empty field more than the name, model, serial and firmware of DriveIdentityToCsv precede
  // the zero capacity.
  EXPECT_EQ(";;;;;0;", DriveRecordToCsv(empty));
}

// An entry filed under a key other than its id is reported once and ends the walk.
TEST(CoreData, PrintersStopAtABrokenKey) {
  tATADriveData record;
  tATASmartAttribute a;
  a.ID = 1;
  a.name = "Raw_Read_Error_Rate";
  record.attributes[1] = a;
  tATASmartAttribute misfiled;
  misfiled.ID = 9;
  // The map is walked in key order 1, 4, 12. Key 4 holds id 9, so the walk ends there and key 12
  // must not show up in either output.
  record.attributes[4] = misfiled;
  record.attributes[12] = a;

  // The report goes to standard output and not into the returned strings, so both printers run
  // inside one capture.
  testing::internal::CaptureStdout();
  const std::string table = AttributeMapToTable(record);
  const std::string csv = AttributeMapToCsv(record);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(kHeader + "001 " + std::string(9, ' ') + "Raw_Read_Error_Rate 0000000000 000 000 000 \n", table);
  EXPECT_EQ("1;Raw_Read_Error_Rate;0;0;0;0;", csv);
  EXPECT_EQ(0u, out.find("[assert] expr(iter->first == attr.ID)\n         file("));
  EXPECT_NE(std::string::npos, out.find("CoreData"));
  EXPECT_NE(std::string::npos, out.find("\n         line("));
  EXPECT_NE(out.find("[assert]"), out.rfind("[assert]")) << "one report per printer";
}
