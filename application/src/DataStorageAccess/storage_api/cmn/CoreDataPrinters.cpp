// Text renderings of the ATA drive record: one-line ";" forms, the identity and attribute table
// block, the security and feature listing and the identity summary.
#include <cstdio>

#include "cmn/CoreData.h"
#include "cmn/Utility.h"

namespace {

constexpr uint32_t kSectorsPerGBShift = 21;  // 2^21 sectors of 512 bytes make one GB
const std::string kSeparatorLine(55, '-');

void line(std::string& out, const char* label, const std::string& value) {
  out += label;
  out += ": ";
  out += value;
  out += '\n';
}

std::string yesNo(uint8_t flag) {
  return flag ? "Yes" : "No";
}

// The attribute map is keyed by id; an entry filed under another key means the map was built
// wrongly. It is reported as the layer reports a failed assertion and the walk stops there.
bool keyMatches(uint8_t key, const tATASmartAttribute& attr, int sourceLine) {
  if (key == attr.ID) return true;
  char text[256];
  std::snprintf(text, sizeof text, "expr(%s)\n         file(%s)\n         line(%d)", "iter->first == attr.ID",
                "application\\src\\DataStorageAccess\\storage_api\\cmn\\CoreData.cpp", sourceLine);
  std::printf("[assert] %s\n", text);
  std::fflush(stdout);
  return false;
}

// Widths are minimums: a longer text or number is printed whole.
std::string rightAligned(const std::string& text, int width) {
  const size_t w = width > 0 ? size_t(width) : 0;
  return text.size() < w ? std::string(w - text.size(), ' ') + text : text;
}

std::string zeroPadded(uint32_t value, int width) {
  const std::string digits = std::to_string(value);
  const size_t w = width > 0 ? size_t(width) : 0;
  return digits.size() < w ? std::string(w - digits.size(), '0') + digits : digits;
}

TextColumns attributeColumns() {
  TextColumns columns;
  for (const TextColumns::Column& c :
       {TextColumns::Column{"ID", 3}, TextColumns::Column{"Name", 28}, TextColumns::Column{"LowRaw", 10},
        TextColumns::Column{"Val", 3}, TextColumns::Column{"Wor", 3}, TextColumns::Column{"Thr", 3}})
    columns.addColumn(c);
  return columns;
}

}  // namespace

std::string DriveIdentityToCsv(const tATAIdentifyData& id) {
  return id.name + ";" + id.model + ";" + id.serial + ";" + id.firmware + ";" + std::to_string(id.userCapacity) + ";";
}

std::string AttributeMapToCsv(const tATADriveData& record) {
  std::string out;
  for (const auto& [key, attr] : record.attributes) {
    if (!keyMatches(key, attr, __LINE__)) break;
    out += std::to_string(attr.ID) + ";" + attr.name + ";" + std::to_string(attr.rawLow) + ";" +
           std::to_string(attr.value) + ";" + std::to_string(attr.worst) + ";" + std::to_string(attr.threshold) + ";";
  }
  return out;
}

std::string DriveRecordToCsv(const tATADriveData& record) {
  // The serial number leads as the line's key and stands again in its own place.
  return record.identify.serial + ";" + DriveIdentityToCsv(record.identify) + AttributeMapToCsv(record);
}

std::string DriveIdentityToText(const tATAIdentifyData& id) {
  std::string out;
  line(out, "Name", id.name);
  line(out, "Model", id.model);
  line(out, "Serial", id.serial);
  line(out, "Version", id.firmware);
  line(out, "UserCap", std::to_string(id.userCapacity >> kSectorsPerGBShift) + " GB");
  return out;
}

std::string AttributeMapToTable(const tATADriveData& record) {
  const TextColumns columns = attributeColumns();
  std::string out;
  columns.headerLine(out, " ");
  out += '\n';
  for (const auto& [key, attr] : record.attributes) {
    if (!keyMatches(key, attr, __LINE__)) break;
    out += zeroPadded(attr.ID, columns.columnWidth(0)) + " " + rightAligned(attr.name, columns.columnWidth(1)) + " " +
           zeroPadded(attr.rawLow, columns.columnWidth(2)) + " " + zeroPadded(attr.value, columns.columnWidth(3)) +
           " " + zeroPadded(attr.worst, columns.columnWidth(4)) + " " +
           zeroPadded(attr.threshold, columns.columnWidth(5)) + " \n";
  }
  return out;
}

std::string DriveRecordToText(const tATADriveData& record) {
  return DriveIdentityToText(record.identify) + kSeparatorLine + "\n" + AttributeMapToTable(record) + kSeparatorLine +
         "\n";
}

std::string tATAFeatures::SecurityFeaturesToText() const {
  std::string out;
  line(out, "Security", yesNo(security));
  line(out, "Password", yesNo(password));
  line(out, "Locked", yesNo(locked));
  line(out, "Frozen", yesNo(frozen));
  line(out, "Exceeded", yesNo(exceeded));
  line(out, "MasterPw", yesNo(masterPw));
  line(out, "EraseTime", std::to_string(eraseTime));
  line(out, "EnhancedTime", std::to_string(enhancedTime));
  line(out, "Lba48Mode", yesNo(lba48Mode));
  line(out, "AtaVersion", std::to_string(ataVersion));
  line(out, "Dma", yesNo(dma));
  line(out, "MaxDmaMode", std::to_string(maxDmaMode));
  line(out, "Trim", yesNo(trim));
  line(out, "Smart", yesNo(smart));
  line(out, "Ncq", yesNo(ncq));
  line(out, "OverProvision", yesNo(overProvision));
  line(out, "SelfTest", yesNo(selfTest));
  line(out, "Download Microcode", yesNo(downloadMicrocode));
  return out;
}

std::string tATAIdentifyData::DriveSummaryToText() const {
  std::string out;
  line(out, "Model", model);
  line(out, "Serial", serial);
  line(out, "Capacity", std::to_string(userCapacity >> kSectorsPerGBShift) + "(GB)");
  line(out, "Firmware", firmware);
  return out;
}
