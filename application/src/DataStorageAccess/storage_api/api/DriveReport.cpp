/*
 * Turns drive, adapter, partition and attribute records into text, building each string from
 * smaller ones: the report takes in the drive text, that the identify text, and that the feature
 * flags, with the identify and feature blocks each indented two blanks further. Partitions have a
 * narrow one-line form and a wide form that adds the name and an attached volume. The formatting
 * keeps no state between calls; DumpDrives alone scans the hardware and prints. Sizes arrive
 * partly in bytes and partly in 512-byte sectors, so each shift has to fit the unit of its field.
 */
#include "api/DriveReport.h"

#include <QString>

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "api/DriveScan.h"
#include "cmn/BufferDump.h"
#include "cmn/CoreDataAttributeText.h"
#include "cmn/FsUtil.h"

namespace StorageApi {

namespace {

constexpr uint32_t kSectorsPerGBShift = 21;  // 2^21 sectors of 512 bytes make 2^30 bytes

// The column titles are fixed text: when the width of the attribute rows changes, these two lines
// have to change with it.
const char* const kAtaHeader = "ID                 Attribute Name Val Wrs Thr      RawLo      RawHi Note";
const char* const kNvmeHeader = "                Attribute Name            Value   RawValue";

std::string blanks(uint32_t n) {
  return std::string(n, ' ');
}

// An empty value gives a heading such as "Identify: ", under which the caller places an indented
// block.
void line(std::string& out, uint32_t indent, const char* label, const std::string& value) {
  out += blanks(indent);
  out += label;
  out += ": ";
  out += value;
  out += '\n';
}

const char* yesNo(uint8_t flag) {
  return flag ? "Yes" : "No";
}

// Pads only; text longer than the width is kept whole, so a large number shifts its line instead
// of losing digits.
std::string rightAligned(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// Volume sizes in GB with two decimals, truncated.
double gigabytes(uint64_t bytes) {
  // Multiplying by 100 before the shift keeps two decimals in integer arithmetic: 1610612736 bytes
  // give 150, hence 1.5. The product fits 64 bits up to about 1.8e17 bytes.
  return static_cast<double>((bytes * 100) >> 30) / 100.0;
}

// The kind picks the layout: 0 is the ATA form, 1 the NVMe form. The fallback text ignores the
// separator.
std::string attributeLine(const sSmartAttribute& a, const char* separator) {
  if (a.kind == 0) return FormatAtaAttributeLine(a, separator);
  if (a.kind == 1) return FormatNvmeAttributeLine(a, separator);
  return "Unknown_Attribute_Type";
}

// Whether the record's temperature came from a reading: the scans set it from attribute 194 of an
// ATA drive, or from a non-zero composite temperature (382, kelvin) of an NVMe health log, and
// otherwise leave it at 0, which would read as 0 degrees.
bool hasTemperatureReading(const sDriveInfo& info) {
  const auto ata = info.smartAttributes.find(194);
  if (ata != info.smartAttributes.end() && ata->second.kind == 0) return true;
  // The NVMe temperature is looked up under the low byte of 382, which is 126. An ATA attribute
  // could have that id too, so the kind is tested as well.
  const auto nvme = info.smartAttributes.find(382 & 0xFF);
  return nvme != info.smartAttributes.end() && nvme->second.kind == 1 &&
         (nvme->second.rawLow != 0 || nvme->second.rawHigh != 0);
}

struct BusName {
  uint32_t value;
  const char* name;
};
constexpr BusName kBusNames[] = {
    {0, "BusTypeUnknown"}, {1, "BusTypeScsi"},          {2, "BusTypeAtapi"},    {3, "BusTypeAta"},
    {4, "BusType1394"},    {5, "BusTypeSsa"},           {6, "BusTypeFibre"},    {7, "BusTypeUsb"},
    {8, "BusTypeRAID"},    {9, "BusTypeiScsi"},         {10, "BusTypeSas"},     {11, "BusTypeSata"},
    {12, "BusTypeSd"},     {13, "BusTypeMmc"},          {14, "BusTypeVirtual"}, {15, "BusTypeFileBackedVirtual"},
    {16, "BusTypeSpaces"}, {17, "BusTypeNvme"},         {18, "BusTypeSCM"},     {19, "BusTypeUfs"},
    {20, "BusTypeMax"},    {127, "BusTypeMaxReserved"},
};

}  // namespace

std::string GetSmartRawText(uint16_t id, uint32_t rawLow, uint32_t rawHigh) {
  return FormatSmartRawValue(id, rawLow, rawHigh);
}

std::string BusTypeToString(uint32_t busType) {
  for (const BusName& b : kBusNames)
    if (b.value == busType) return std::string(b.name) + "(" + std::to_string(static_cast<int32_t>(busType)) + ")";
  // An unlisted value such as 21 ends here, and the log line then shows nothing after its label.
  return std::string();
}

std::string SmartAttributeToString(const sSmartAttribute& attribute) {
  return attributeLine(attribute, ";");
}

std::string SmartAttributeRowToString(const sSmartAttribute& attribute, uint32_t indent) {
  return blanks(indent) + attributeLine(attribute, " ");
}

std::string SmartAttributesToString(const SmartAttributeMap& attributes, bool withHeader, uint32_t indent) {
  std::string rows;
  for (const auto& entry : attributes) {
    rows += blanks(indent);
    // The indent was already added one line above, hence the 0; passing `indent` here would apply
    // it twice.
    rows += SmartAttributeRowToString(entry.second, 0);
    rows += '\n';
  }
  if (!withHeader) return rows;
  // 255 stands for "no entry", so an empty map gets the ATA header. A map of mixed kinds gets a
  // single header, that of its lowest key.
  const uint32_t firstKind = attributes.empty() ? 255 : attributes.begin()->second.kind;
  return blanks(indent) + (firstKind == 1 ? kNvmeHeader : kAtaHeader) + "\n" + rows;
}

std::string FeaturesToString(const sFeatures& f, uint32_t indent) {
  const std::string pad = blanks(indent);
  return pad + "TRIM Command: " + yesNo(f.trim) + "\n" + pad + "S.M.A.R.T.: " + yesNo(f.smart) + "\n" + pad +
         "Self Test: " + yesNo(f.selfTest) + "\n" + pad + "Secure Wipe: " + yesNo(f.secureWipe) + "\n" + pad +
         "Firmware Upgrade: " + yesNo(f.firmwareUpgrade);
}

std::string IdentifyToString(const sIdentifyInfo& identify, uint32_t indent) {
  std::string out;
  line(out, indent, "Model", identify.model);
  line(out, indent, "Serial", identify.serial);
  line(out, indent, "Firmware Version", identify.firmware);
  line(out, indent, "Configuration ID", identify.configId);
  // The capacity is a sector count: 1953525168 sectors shifted by 21 give 931, with the fraction
  // dropped.
  line(out, indent, "Capacity(GB)", std::to_string(identify.capacity >> kSectorsPerGBShift));
  line(out, indent, "Features", "");
  out += FeaturesToString(identify.features, indent + 2);
  // FeaturesToString leaves its last line open, so the line end is added here.
  out += '\n';
  return out;
}

std::string DriveInfoToString(const sDriveInfo& info, uint32_t indent) {
  std::string out;
  line(out, indent, "Physical Drive", info.name);
  line(out, indent, "Identify", "");
  out += IdentifyToString(info.identify, indent + 2);
  line(out, indent, "Temperature", hasTemperatureReading(info) ? std::to_string(info.temperature) : "N/A");
  line(out, indent, "Total Host Read", std::to_string(info.totalRead));
  line(out, indent, "Total Host Written", std::to_string(info.totalWritten));
  line(out, indent, "Life Left", std::to_string(info.lifeLeft));
  line(out, indent, "Bus Type", BusTypeToString(info.busType));
  line(out, indent, "MaxTransferSector", std::to_string(info.maxTransferSectors));
  return out;
}

std::string DriveReportToString(const sDriveInfo& info, uint32_t indent) {
  std::string out = DriveInfoToString(info, indent);
  line(out, indent, "Partitions", "");
  out += PartitionListToString(info.partitions, indent + 2);
  // The partition lines already end with a line end, so this one makes a blank line before the
  // attribute heading, also when there are no partitions.
  out += '\n';
  line(out, indent, "SMART Attributes", "");
  // The table starts at the left margin whatever indent the report has.
  out += SmartAttributesToString(info.smartAttributes, true, 0);
  out += '\n';
  return out;
}

std::string AdapterInfoToString(const sAdapterInfo& adapter, uint32_t indent) {
  std::string out;
  line(out, indent, "BusType", BusTypeToString(adapter.busType));
  line(out, indent, "MaxTransSector", std::to_string(adapter.maxTransferSectors));
  return out;
}

// The offset and length are in bytes and become sectors by the shift of 9, so an offset of 1048576
// prints as LBA 2048. The size is computed from `sectors`, which is a sector count already.
std::string PartitionToString(const sPartEntry& p, uint32_t indent) {
  return blanks(indent) + "Partition: Idx(" + std::to_string(p.number) + ") LBA(" +
         rightAligned(std::to_string(p.offset >> 9), 14) + ") Count(" +
         rightAligned(std::to_string(p.length >> 9), 14) + " sectors) Size(" +
         rightAligned(std::to_string(p.sectors >> kSectorsPerGBShift), 8) + " GB) ";
}

std::string PartitionListToString(const sPartInfo& partitions, uint32_t indent) {
  std::string out;
  // The indent counts twice here, once in front and once inside the line: called with 2, as a
  // report at indent 0 does, each partition starts after 2 + 4 = 6 blanks. The wide list below
  // follows the same pattern.
  for (const sPartEntry& p : partitions) out += blanks(indent) + PartitionToString(p, indent + 2) + "\n";
  return out;
}

std::wstring PartitionToWString(const sPartEntry& p, uint32_t indent) {
  std::wostringstream out;
  // setw holds for the next output only, so it is repeated before each padded column, while
  // std::right stays in force for the stream.
  out << std::wstring(indent, L' ') << L"Partition: Name(" << std::setw(30) << std::right << p.name << L") Idx("
      << p.number << L") LBA(" << std::setw(14) << (p.offset >> 9) << L") Count(" << std::setw(14) << (p.length >> 9)
      << L" sectors) Size(" << std::setw(8) << (p.sectors >> kSectorsPerGBShift) << L" GB) ";
  // The volume fields are printed only when a volume was attached.
  if (p.volume.present) {
    const sVolumeInfo& v = p.volume;
    // The letter goes through unsigned char so that a byte of 0x80 or more is not sign-extended,
    // and becomes wchar_t so that it prints as a character and not as a number.
    out << L"\n"
        << std::wstring(indent, L' ') << L"   Volume: Ltr "
        << static_cast<wchar_t>(static_cast<unsigned char>(v.letter)) << L", Name " << v.label << L", fsname "
        << v.fileSystem << L", Cap " << gigabytes(v.capacity) << L" GB, Used " << gigabytes(v.used) << L" GB, Free "
        << gigabytes(v.free) << L" GB";
  }
  return out.str();
}

std::wstring PartitionListToWString(const sPartInfo& partitions, uint32_t indent) {
  std::wstring out;
  for (const sPartEntry& p : partitions) out += std::wstring(indent, L' ') + PartitionToWString(p, indent + 2) + L"\n";
  return out;
}

std::string BufferToString(const uint8_t* buffer, uint32_t length) {
  std::string out;
  return DumpBuffer(out, buffer, length);
}

}  // namespace StorageApi

namespace FsUtil {

namespace {

template <typename T>
void field(std::wostringstream& out, const wchar_t* label, const T& value, int width) {
  // The width applies to the value alone, not to the label or the brackets, and is a minimum:
  // longer values are printed whole.
  out << label << L"(" << std::setw(width) << std::right << value << L") ";
}

std::string utf8(const std::wstring& text) {
  return QString::fromStdWString(text).toStdString();
}

}  // namespace

std::string DumpDrivesText(const std::vector<StorageApi::sDriveInfo>& drives) {
  std::string out;
  for (const StorageApi::sDriveInfo& d : drives) {
    out += "\nDrive: " + d.name;
    for (const StorageApi::sPartEntry& p : d.partitions) {
      // Each partition gets its own wide stream, converted to UTF-8 as a whole, because names and
      // labels are wide while the drive name is appended as narrow text.
      std::wostringstream w;
      w << L"\n  ";
      field(w, L"Name", p.name, 28);
      field(w, L"Index", p.number, 1);
      // 2048 sectors of 512 bytes make one MiB, so 2097152 sectors print as 1024.
      field(w, L"CapMB", p.sectors / 2048, 7);
      field(w, L"StartSec", p.offset, 12);
      field(w, L"CountSec", p.length, 12);
      if (p.volume.present) {
        w << L"\n    ";
        field(w, L"Letter", static_cast<wchar_t>(static_cast<unsigned char>(p.volume.letter)), 1);
        field(w, L"VlName", p.volume.label, 10);
        field(w, L"FsName", p.volume.fileSystem, 4);
        field(w, L"Total", p.volume.capacity, 12);
        field(w, L"Used", p.volume.used, 12);
        field(w, L"Free", p.volume.free, 12);
      }
      w << L"\n";
      out += utf8(w.str());
    }
  }
  return out;
}

int32_t DumpDrives() {
  std::vector<StorageApi::sDriveInfo> drives;
  // No progress record is passed, so this scan cannot be cancelled. Its result is not looked at:
  // an empty list simply prints as empty text.
  StorageApi::ScanDrive(drives, false, false, nullptr);
  AttachVolumesAll(drives);
  // One byte stream for both kinds of text: the wide parts go out as UTF-8.
  std::fputs(DumpDrivesText(drives).c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace FsUtil
