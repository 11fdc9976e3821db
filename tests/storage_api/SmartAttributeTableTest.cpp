// The S.M.A.R.T. attribute catalogue: names, reset kinds, report field labels.
#include <gtest/gtest.h>

#include <string>

#include "cmn/CoreData.h"

namespace {

// One expected row. An empty resetKind means that the id is known but has no reset kind, which
// differs from an unknown id, where the lookup returns false.
struct Entry {
  uint16_t id;
  const char* name;
  const char* resetKind;
};

const char R[] = "Reset at Power On";
const char L[] = "Life Cumulative";

// The order of the rows does not matter, since each is looked up by its id. Names may repeat: 231
// and 248 share one, as do 9 and 380, though the latter two differ in reset kind. An attribute
// added to the table needs a row here too, or the size check fails.
const Entry kCatalogue[] = {
    {1, "Raw_Read_Error_Rate", R},
    {5, "Reallocated_Sector_Ct", ""},
    {9, "Power_On_Hours", R},
    {12, "Power_Cycle_Count", L},
    {168, "SATA_PHY_Error_Count", L},
    {170, "Bad_Block_Count", L},
    {173, "Erase_Count", ""},
    {192, "Sudden_Power_Lost_Count", L},
    {194, "Temperature_Celsius", ""},
    {195, "Hardware_ECC_Recovered", ""},
    {196, "Reallocated_Event_Count", ""},
    {197, "Current_Pending_Sector_Count", ""},
    {198, "Offline_Uncorrectable", ""},
    {199, "UDMA_CRC_Error_Count", L},
    {218, "Number_Of_CRC_Error", L},
    {231, "Remaining_Life_Left", L},
    {241, "Total_LBAs_Written", L},
    {242, "Total_LBAs_Read", L},
    {248, "Remaining_Life_Left", L},
    {249, "Remaining_Spare_Block_Count", L},
    {160, "Uncorrectable_Sector_Count", R},
    {161, "Valid_Spare_Block", L},
    {163, "Initial_Invalid_Block", ""},
    {164, "Total_Erase_Count", ""},
    {165, "Maximum_Erase_Count", ""},
    {166, "Minimum_Erase_Count", ""},
    {167, "Average_Erase_Count", ""},
    {181, "Total_Program_Fail", L},
    {182, "Total_Erase_Fail", L},
    {387, "Temperature_Sensor1", ""},
    {388, "Temperature_Sensor2", ""},
    {389, "Temperature_Sensor3", ""},
    {390, "Temperature_Sensor4", ""},
    {391, "Temperature_Sensor5", ""},
    {392, "Temperature_Sensor6", ""},
    {393, "Temperature_Sensor7", ""},
    {394, "Temperature_Sensor8", ""},
    {397, "Warning_Composite_Temp_Time", ""},
    {398, "Critical_Composite_Temp_Time", ""},
    {407, "Media_Errors", ""},
    {408, "Error_Info_Log_Entry_Count", ""},
    {409, "Controller_Busy_Time", ""},
    {410, "Host_Read_Commands", ""},
    {411, "Host_Written_Commands", ""},
    {377, "Data_Unit_Read", ""},
    {378, "Data_Unit_Written", ""},
    {379, "Power_Cycle", ""},
    {380, "Power_On_Hours", ""},
    {381, "Unsafe_Shutdowns", ""},
    {382, "Composite_Temperature", ""},
    {383, "Available_Spare_Percentage", ""},
    {384, "Available_Spare_Threshold", ""},
    {385, "Percentage_Used", ""},
};

}  // namespace

TEST(SmartAttributeTable, EveryCatalogueEntry) {
  // The loop alone would only prove that the listed ids exist; equal sizes also rule out extra ids
  // in the table.
  EXPECT_EQ(std::size(kCatalogue), SmartAttributeTable::instance().size());
  for (const Entry& e : kCatalogue) {
    SCOPED_TRACE(e.id);
    // The prefilled "x" proves that the lookup writes its output even when the answer is empty:
    // for id 5 the reset kind must go from "x" to "".
    std::string name = "x";
    std::string reset = "x";
    ASSERT_TRUE(SmartAttributeTable::getName(e.id, name));
    EXPECT_EQ(e.name, name);
    ASSERT_TRUE(SmartAttributeTable::getResetKind(e.id, reset));
    EXPECT_EQ(e.resetKind, reset);
    // A different filler, so that the combined lookup cannot pass on texts left by the two single
    // ones.
    name = reset = "y";
    ASSERT_TRUE(SmartAttributeTable::getNameAndResetKind(e.id, name, reset));
    EXPECT_EQ(e.name, name);
    EXPECT_EQ(e.resetKind, reset);
  }
}

TEST(SmartAttributeTable, MissingIdsLeaveTheCallersText) {
  // Mostly neighbours of real ids: 376 lies just before 377, 386 between 385 and 387, 395 and 396
  // between 394 and 397, 412 just after 411. 256 does not fit in one byte and 0xFFFF is the
  // largest id the type can hold.
  for (uint16_t id : {0, 2, 121, 255, 256, 376, 386, 395, 396, 399, 406, 412, 0xFFFF}) {
    SCOPED_TRACE(id);
    // Callers can put a default here and ignore the return value, because a failed lookup must not
    // touch it.
    std::string name = "Reserved_Attribute";
    std::string reset = "before";
    EXPECT_FALSE(SmartAttributeTable::getName(id, name));
    EXPECT_FALSE(SmartAttributeTable::getResetKind(id, reset));
    EXPECT_FALSE(SmartAttributeTable::getNameAndResetKind(id, name, reset));
    EXPECT_EQ("Reserved_Attribute", name);
    EXPECT_EQ("before", reset);
  }
}

TEST(SmartAttributeTable, ReportFieldLabelsMatchExactly) {
  // The number is the expected index, and -1 marks a label that must not be found. Letter case and
  // a trailing blank both count.
  const std::pair<const char*, int> cases[] = {
      {"Device Model", 0},
      {"Serial Number", 1},
      {"Firmware Version", 2},
      {"User Capacity", 3},
      {"user capacity", -1},
      {"User Capacity ", -1},
      {"", -1},
      {"Model", -1},
  };
  for (const auto& [label, want] : cases) {
    SCOPED_TRACE(label);
    uint32_t index = 99;
    EXPECT_EQ(want >= 0, SmartAttributeTable::getReportFieldIndex(label, index));
    // On a miss the index keeps its starting 99, which is none of the valid results 0 to 3.
    EXPECT_EQ(want >= 0 ? uint32_t(want) : 99u, index);
  }
}

TEST(SmartAttributeTable, ModelSuffixValue) {
  // The value depends on the character six places before the last "-": "P" there gives 60000, all
  // else 3000. In "VSPAB123-01" that is 8 - 6 = 2, a "P"; in "VSCAB123-01" the same place holds
  // "C". In "P12345-" it is 6 - 6 = 0, while in "P-----" the last "-" is at 5 and no such place
  // exists.
  const std::pair<const char*, double> cases[] = {
      {"VSPAB123-01", 60000.0},  // last "-" at index 8, index 2 holds "P"
      {"VSCAB123-01", 3000.0},
      {"VSPAB12301", 3000.0},  // no "-"
      {"P-----", 3000.0},      // fewer than six characters before the last "-"
      {"P12345-", 60000.0},
      {"P-x-P12345-", 60000.0},  // only the last "-" counts
      {"", 3000.0},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(want, modelSuffixValue(text));
  }
}
