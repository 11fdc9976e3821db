#include "cmn/DiskClonePrepare.h"

#include <QDebug>
#include <cstdio>
#include <sstream>

#include "api/StorageApi.h"
#include "cmn/DiskCloneLayout.h"
#include "cmn/ProcUtil.h"

using namespace DiskCloneUtil;

namespace {

constexpr StorageApi::eRetCode kCannotOpen = static_cast<StorageApi::eRetCode>(4);
constexpr StorageApi::eRetCode kSeekFailed = static_cast<StorageApi::eRetCode>(5);
constexpr StorageApi::eRetCode kVerifyFailed = static_cast<StorageApi::eRetCode>(10);

const char* const kRecoveryTypeId = "de94bba4-06d1-4d40-a16a-bfd50179d6ac";
// Hidden from the mount manager, required by the platform: what Windows gives its recovery partition.
const char* const kRecoveryAttributes = "0x8000000000000001";

// A piece of a clone trace line that goes on on the same line.
void tracePart(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The create line of a planned partition; empty for a kind that is not created.
std::string createLine(const sDcPartInfo& p, uint64_t sizeMiB, uint64_t offsetKiB) {
  const std::string where = " size=" + std::to_string(sizeMiB) + " offset=" + std::to_string(offsetKiB);
  const char* typeId = nullptr;
  switch (p.ptype) {
    case PART_BASIC_DATA:
      return "create partition primary" + where;
    case PART_EFI:
      return "create partition efi" + where;
    case PART_MSR:
      return "create partition msr" + where;
    case PART_UNUSED:
      typeId = "00000000-0000-0000-0000-000000000000";
      break;
    case PART_LDM_METADATA:
      typeId = "5808c8aa-7e8f-42e0-85d2-e1e90434cfb3";
      break;
    case PART_LDM_DATA:
      typeId = "af9b60a0-1431-4f62-bc68-3311714a69ad";
      break;
    case PART_RECOVERY:
      typeId = kRecoveryTypeId;
      break;
    case PART_EXFAT:
      return "create partition primary" + where;
    default:
      return IsFat32Volume(p) ? "create partition primary" + where : std::string();
  }
  return std::string("create partition primary id=") + typeId + where;
}

// The source's label as the format line's option, so that the copy carries it. A label that the
// script cannot hold as it is (a quote, a control or non-ASCII character) stays off the line: the
// copy is then unlabelled rather than given another label or another script.
std::string labelOption(const sDcPartInfo& p) {
  if (p.label.empty()) return {};
  std::string text;
  for (wchar_t c : p.label) {
    if (c < 0x20 || c > 0x7E || c == L'"') {
      qWarning() << "The label of partition" << p.pidx << "is not carried to its copy";
      return {};
    }
    text.push_back(static_cast<char>(c));
  }
  return " label=\"" + text + "\"";
}

// The format lines, each ended by a line break; empty when the copy gets no file system here.
std::string formatLines(const sDcPartInfo& p) {
  const std::string label = labelOption(p);
  if (IsRecoveryPartition(p))
    return "format fs=ntfs quick" + label + "\nset id=\"" + kRecoveryTypeId +
           "\"\ngpt attributes=" + kRecoveryAttributes + "\n";
  if (IsDataVolume(p) && !IsFat32Volume(p)) return "format fs=ntfs quick" + label + "\n";
  if (IsExFatPartition(p)) return "format fs=exfat quick" + label + "\n";
  if (IsFat32Volume(p)) return "format fs=fat32 quick" + label + "\n";
  return {};
}

// The decimal number at the start of the text, 0 when there is none.
uint32_t leadingNumber(const std::string& text) {
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

std::string GenScript_ListPart(uint32_t diskNumber) {
  return "select disk " + std::to_string(diskNumber) + "\nlist partition\n";
}

std::string GenScript_ClearReadOnly(uint32_t diskNumber) {
  return "rescan\nselect disk " + std::to_string(diskNumber) + "\nattributes disk clear readonly \n";
}

void listPartitionNumbers(const std::string& output, std::vector<uint32_t>& numbers) {
  static const std::string kWord = "Partition ";
  for (size_t at = output.find(kWord); at != std::string::npos; at = output.find(kWord, at)) {
    at += kWord.size();
    const size_t blank = output.find(' ', at);
    if (blank == std::string::npos) break;
    // The table's header names its column "Partition ###", which is no number.
    const uint32_t n = leadingNumber(output.substr(at, blank - at));
    if (n > 0) numbers.push_back(n);
  }
}

StorageApi::eRetCode GenScript_CreatePart(const sDcPartInfo& p, std::string& lines) {
  const uint64_t sizeMiB = (p.psize + (kTargetAlignment - 1)) / kTargetAlignment;
  const uint64_t offsetKiB = (p.start + 1023) / 1024;
  qDebug() << "GenScript_CreatePart "
           << "size_in_mb: " << sizeMiB << "offset_in_kb: " << offsetKiB;
  if (p.psize != p.targetSize) Trace("ERROR: invalid dst partition info");
  if (p.psize % kTargetAlignment != 0) Trace("ERROR: odd d.psize " + std::to_string(p.psize));
  if (p.start % 1024 != 0) Trace("ERROR: odd d.start " + std::to_string(p.start));

  std::string text = createLine(p, sizeMiB, offsetKiB);
  if (!text.empty()) {
    const std::string format = formatLines(p);
    if (!format.empty()) text += "\n" + format;
  }
  lines = text;
  return StorageApi::OK;
}

bool automountTurn(bool enable) {
  if (ProcUtil::ExecDiskPartScript(enable ? "automount enable\n" : "automount disable\n", 0, nullptr) != 0) {
    qDebug() << "cannot run automount";
    return false;
  }
  return true;
}

uint32_t onlineDisk(uint32_t diskNumber) {
  const std::string script = "select disk " + std::to_string(diskNumber) + "\nonline disk\n";
  return ProcUtil::ExecDiskPartScript(script, 0, nullptr) == 0 ? 0 : 0xFFFFFFFFu;
}

namespace DiskCloneUtil {

StorageApi::eRetCode RemovePartTable(uint32_t diskNumber) {
  HANDLE drive = INVALID_HANDLE_VALUE;
  if (StorageApi::OpenDevice(physicalDrivePath(diskNumber), drive) != StorageApi::OK) {
    qWarning() << "Cannot open device";
    return kCannotOpen;
  }
  const std::vector<uint8_t> zeros(kPartTableWipeBytes, 0);
  DWORD written = 0;
  LARGE_INTEGER at{};
  at.QuadPart = 0;
  if (!SetFilePointerEx(drive, at, nullptr, FILE_BEGIN)) {
    qWarning() << "Moves the file pointer of the specified file fail for Master table";
    CloseDeviceHandle(drive);
    return kSeekFailed;
  }
  // A write that fails goes unnoticed here: the create script's "clean" drops the tables anyway.
  WriteFile(drive, zeros.data(), kPartTableWipeBytes, &written, nullptr);
  at.QuadPart = -static_cast<LONGLONG>(kPartTableWipeBytes);
  if (!SetFilePointerEx(drive, at, nullptr, FILE_END)) {
    qWarning() << "Moves the file pointer of the specified file fail for Slave table";
    CloseDeviceHandle(drive);
    return kSeekFailed;
  }
  WriteFile(drive, zeros.data(), kPartTableWipeBytes, &written, nullptr);
  CloseDeviceHandle(drive);
  return StorageApi::OK;
}

StorageApi::eRetCode GenScript_RemovePart(const sDcDriveInfo& target, std::string& script) {
  script.clear();
  std::string output;
  // A listing that fails lists nothing: there is then nothing to delete before the disk is cleaned.
  ProcUtil::ExecDiskPartScript(GenScript_ListPart(target.index), 0, &output);
  qDebug() << output.c_str() << "Destination drive index" << target.index;
  std::vector<uint32_t> numbers;
  listPartitionNumbers(output, numbers);
  if (numbers.empty()) return StorageApi::OK;
  std::ostringstream s;
  s << "select disk " << target.index << "\n";
  for (uint32_t n : numbers)
    s << "select partition " << n << "\n"
      << "delete partition override\n";
  s << "exit\n";
  script = s.str();
  return StorageApi::OK;
}

StorageApi::eRetCode GenScript_CreatePart(const sDcDriveInfo& target, std::string& script) {
  std::ostringstream s;
  // "convert gpt" makes a reserved partition of its own; the plan brings its own.
  s << "rescan\n"
    << "select disk " << target.index << "\n"
    << "clean\n"
    << "convert gpt\n"
    << "select partition 1\n"
    << "delete partition override\n";
  for (const sDcPartInfo& p : target.partitions) {
    std::string lines;
    ::GenScript_CreatePart(p, lines);
    s << lines << "\n";
  }
  s << "exit\n";
  script = s.str();
  Trace("Create partition script: " + script);
  return StorageApi::OK;
}

StorageApi::eRetCode VerifyPartitions(uint32_t diskNumber, const sDcDriveInfo& plan) {
  sDcDriveInfo read;
  bool ok = false;
  if (GetDriveInfo(diskNumber, read) != StorageApi::OK) {
    qWarning() << "Can not get drive info";
    Trace("Cannot get driveinfo");
  } else if (read.index != plan.index) {
    qWarning() << "Drive index mismatched";
    Trace("drvidx mismatched");
  } else if (read.partitions.size() != plan.partitions.size()) {
    qWarning() << "drvcnt mismatched";
    Trace("drvcnt mismatched");
  } else {
    ok = true;
    for (size_t i = 0; i < plan.partitions.size() && ok; ++i) {
      const sDcPartInfo& r = read.partitions[i];
      const sDcPartInfo& e = plan.partitions[i];
      tracePart("VerifyPartition " + std::to_string(i) + ": ");
      const struct {
        const char* name;
        uint64_t read, expected;
      } fields[] = {{"pidx", r.pidx, e.pidx},
                    {"ptype", r.ptype, e.ptype},
                    {"start", r.start, e.start},
                    {"psize", r.psize, e.psize}};
      for (const auto& f : fields) {
        if (f.read == f.expected) continue;
        ok = false;
        Trace(std::string("Invalid ") + f.name + " val: " + std::to_string(f.read) +
              " exp: " + std::to_string(f.expected));
      }
      if (ok) Trace("OK");
    }
  }
  if (ok) return StorageApi::OK;
  qWarning() << "Verify partition failed";
  Trace("Verify partition failed");
  return kVerifyFailed;
}

}  // namespace DiskCloneUtil
