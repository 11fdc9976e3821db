/*
 * Keeps one process-wide catalogue that maps S.M.A.R.T. attribute ids to a display name and a
 * reset kind, and report labels to a field index. The constructor fills both maps from the
 * constants here, and the lookups then reach them through instance(), which hands out a const
 * reference, so they need no lock. Each lookup reports an unknown key by returning false and
 * leaves the caller's output as it was. A separate helper at the end derives a number from a
 * letter in a model text and does not use the catalogue.
 */
#include <utility>

#include "cmn/CoreData.h"

namespace {

const char kResetAtPowerOn[] = "Reset at Power On";
const char kLifeCumulative[] = "Life Cumulative";

// Plain pointers and integers, so the array is constant-initialised and already filled if another
// file's static initialiser calls instance() first. The id needs 16 bits because the NVMe ids run
// past 255, up to 411.
struct CatalogueEntry {
  uint16_t id;
  const char* name;
  const char* resetKind;
};

// ATA attributes first, then the NVMe health-log fields under the ids the NVMe scan gives them.
const CatalogueEntry kCatalogue[] = {
    {1, "Raw_Read_Error_Rate", kResetAtPowerOn},
    {5, "Reallocated_Sector_Ct", ""},
    {9, "Power_On_Hours", kResetAtPowerOn},
    {12, "Power_Cycle_Count", kLifeCumulative},
    {168, "SATA_PHY_Error_Count", kLifeCumulative},
    {170, "Bad_Block_Count", kLifeCumulative},
    {173, "Erase_Count", ""},
    {192, "Sudden_Power_Lost_Count", kLifeCumulative},
    {194, "Temperature_Celsius", ""},
    {195, "Hardware_ECC_Recovered", ""},
    {196, "Reallocated_Event_Count", ""},
    {197, "Current_Pending_Sector_Count", ""},
    {198, "Offline_Uncorrectable", ""},
    {199, "UDMA_CRC_Error_Count", kLifeCumulative},
    {218, "Number_Of_CRC_Error", kLifeCumulative},
    {231, "Remaining_Life_Left", kLifeCumulative},
    {241, "Total_LBAs_Written", kLifeCumulative},
    {242, "Total_LBAs_Read", kLifeCumulative},
    {248, "Remaining_Life_Left", kLifeCumulative},
    {249, "Remaining_Spare_Block_Count", kLifeCumulative},
    {160, "Uncorrectable_Sector_Count", kResetAtPowerOn},
    {161, "Valid_Spare_Block", kLifeCumulative},
    {163, "Initial_Invalid_Block", ""},
    {164, "Total_Erase_Count", ""},
    {165, "Maximum_Erase_Count", ""},
    {166, "Minimum_Erase_Count", ""},
    {167, "Average_Erase_Count", ""},
    {181, "Total_Program_Fail", kLifeCumulative},
    {182, "Total_Erase_Fail", kLifeCumulative},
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

// Touches the catalogue during static initialisation, so that it is complete before main runs
// and no drive scan pays for building it.
const SmartAttributeTable& kBuiltBeforeMain = SmartAttributeTable::instance();

}  // namespace

// Takes the texts by value and moves them into the members; inside the parentheses the names mean
// the parameters, not the members.
SmartAttributeInfo::SmartAttributeInfo(std::string name, std::string resetKind, bool enabled)
    : enabled(enabled), name(std::move(name)), resetKind(std::move(resetKind)) {}

SmartAttributeTable::SmartAttributeTable() {
  buildAttributes();
  buildReportFields();
}

const SmartAttributeTable& SmartAttributeTable::instance() {
  // Built on the first call, and the language makes concurrent first calls wait for that one
  // construction.
  static const SmartAttributeTable table;
  return table;
}

void SmartAttributeTable::buildAttributes() {
  for (const CatalogueEntry& e : kCatalogue) {
    SmartAttributeInfo info(e.name, e.resetKind, true);
    // Every entry is built enabled just above, so the whole catalogue passes this test whatever
    // includeAll holds. Assigning through the index means that a later entry with a repeated id
    // would replace the earlier one.
    if (includeAll || info.enabled) attributes[e.id] = std::move(info);
  }
}

void SmartAttributeTable::buildReportFields() {
  // Unlike the assignment used for the attributes, emplace keeps the first index if a label is
  // repeated.
  reportFields.emplace("Device Model", 0);
  reportFields.emplace("Serial Number", 1);
  reportFields.emplace("Firmware Version", 2);
  reportFields.emplace("User Capacity", 3);
}

// Looks up by id because names are not unique: ids 9 and 380 are both Power_On_Hours, 231 and 248
// both Remaining_Life_Left.
bool SmartAttributeTable::getName(uint16_t id, std::string& name) {
  const auto& map = instance().attributes;
  const auto it = map.find(id);
  if (it == map.end()) return false;
  name = it->second.name;
  return true;
}

bool SmartAttributeTable::getResetKind(uint16_t id, std::string& resetKind) {
  const auto& map = instance().attributes;
  const auto it = map.find(id);
  if (it == map.end()) return false;
  resetKind = it->second.resetKind;
  return true;
}

// One search serves both outputs, so they come from the same entry and are either both set or both
// left alone. Id 9 gives "Power_On_Hours" and "Reset at Power On".
bool SmartAttributeTable::getNameAndResetKind(uint16_t id, std::string& name, std::string& resetKind) {
  const auto& map = instance().attributes;
  const auto it = map.find(id);
  if (it == map.end()) return false;
  name = it->second.name;
  resetKind = it->second.resetKind;
  return true;
}

bool SmartAttributeTable::getReportFieldIndex(const std::string& label, uint32_t& index) {
  const auto& map = instance().reportFields;
  const auto it = map.find(label);
  if (it == map.end()) return false;
  index = it->second;
  return true;
}

double modelSuffixValue(const std::string& text) {
  const size_t dash = text.rfind('-');
  // Fewer than six characters before the last dash would make dash - 6 wrap around, so such texts,
  // like those without a dash, take the default.
  if (dash == std::string::npos || dash < 6) return 3000.0;
  // Looks at the sixth character before the last dash, case-sensitively. "P12345-001" has its dash
  // at 6 and 'P' at 0, giving 60000; "P12345-0-1" has its last dash at 8 and '2' at 2, giving
  // 3000.
  return text[dash - 6] == 'P' ? 60000.0 : 3000.0;
}
