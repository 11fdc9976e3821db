// diskpart: a script (/s FILE) or the lines of standard input, with the commands the storage
// layer uses: rescan, list disk|volume|partition, select disk|volume|partition, online|offline
// disk, automount [enable|disable|scrub], exit. Output and exit codes as diskpart's: a failing
// command ends a script with its code unless the line ends with "noerr".
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "StandIn.h"
#include "platform/win32.h"
#include "sim/Machine.h"
#include "sim/PartitionTable.h"
#include "sim/Volume.h"

namespace standin {

namespace {

// diskpart's exit codes.
constexpr int kFatal = 1;
constexpr int kBadParameters = 2;
constexpr int kNoScript = 3;
constexpr int kServiceFailure = 4;
constexpr int kSyntax = 5;

const char* const kEfi = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* const kMsr = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* const kRecovery = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
const wchar_t* const kMountMgr = L"SYSTEM\\CurrentControlSet\\Services\\mountmgr";

// The unit makes the number at least 10 of it, as diskpart shows sizes ("7680 MB", "14 GB").
std::string sizeText(uint64_t bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  uint64_t v = bytes;
  while (u < 4 && v / 1024 >= 10) v /= 1024, ++u;
  return std::to_string(v) + " " + units[u];
}

// A row without the blanks its empty last columns leave.
std::string trimmed(std::string row) {
  while (!row.empty() && (row.back() == '\n' || row.back() == ' ')) row.pop_back();
  return row + "\n";
}

class DiskPart {
 public:
  explicit DiskPart(Context& ctx) : ctx_(ctx), m_(ctx.machine()) {}

  // 0, or the exit code of a failed command.
  int run(const std::string& rawLine) {
    std::istringstream in(rawLine);
    std::vector<std::string> words;
    std::string w;
    while (in >> w) words.push_back(lower(w));
    if (words.empty() || words[0] == "rem") return 0;
    const bool noErr = words.back() == "noerr";
    if (noErr) words.pop_back();
    const int rc = dispatch(words);
    return noErr ? 0 : rc;
  }
  bool leaving() const { return leaving_; }

 private:
  int dispatch(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    const std::string a = w.size() > 1 ? w[1] : "";
    if (c == "exit") {
      print("\nLeaving DiskPart...\n");
      leaving_ = true;
      return 0;
    }
    if (c == "rescan") {
      print(
          "\nPlease wait while DiskPart scans your configuration...\n\nDiskPart has finished scanning your "
          "configuration.\n");
      return 0;
    }
    if (c == "list" && a.rfind("dis", 0) == 0) return listDisks();
    if (c == "list" && a.rfind("vol", 0) == 0) return listVolumes();
    if (c == "list" && a.rfind("par", 0) == 0) return listPartitions();
    if (c == "select" && w.size() == 3 && a.rfind("dis", 0) == 0) return selectDisk(w[2]);
    if (c == "select" && w.size() == 3 && a.rfind("vol", 0) == 0) return selectVolume(w[2]);
    if (c == "select" && w.size() == 3 && a.rfind("par", 0) == 0) return selectPartition(w[2]);
    if ((c == "online" || c == "offline") && a.rfind("dis", 0) == 0) return setOnline(c == "online");
    if (c == "automount") return automount(a);
    print(
        "\nThe arguments specified for this command are not valid.\nFor more information on the command type: "
        "HELP " +
        (c.empty() ? std::string() : std::string(1, static_cast<char>(std::toupper(c[0]))) + c.substr(1)) + "\n");
    return kSyntax;
  }

  std::vector<sim::Drive*> disks() {
    std::vector<sim::Drive*> out;
    if (!m_) return out;
    for (auto* d : m_->drives())
      if (d->present()) out.push_back(d);
    return out;
  }
  sim::Drive* selected() {
    for (auto* d : disks())
      if (disk_ && d->number() == *disk_) return d;
    return nullptr;
  }
  bool table(sim::Drive* d, sim::PartitionTable& t) { return sim::readPartitionTable(d->image().path(), t); }

  int listDisks() {
    std::string out =
        "\n  Disk ###  Status         Size     Free     Dyn  Gpt\n  --------  -------------  -------  -------  ---  "
        "---\n";
    for (auto* d : disks()) {
      sim::PartitionTable t;
      const bool known = table(d, t);
      const uint64_t cap = d->spec().capacityBytes;
      uint64_t used = 0;
      for (const auto& p : t.partitions) used += p.sectors * 512;
      uint64_t usable = cap;
      if (known && t.style == sim::PartitionTable::Style::Gpt)
        usable = (t.lastUsableSector - t.firstUsableSector + 1) * 512;
      else if (known && t.style == sim::PartitionTable::Style::Mbr)
        usable = cap - 512;
      const uint64_t freeBytes = usable > used ? usable - used : 0;
      char line[160];
      std::snprintf(line, sizeof line, "%c Disk %-3u  %-13s  %7s  %7s  %3s  %3s\n",
                    disk_ && *disk_ == d->number() ? '*' : ' ', d->number(), d->spec().offline ? "Offline" : "Online",
                    sizeText(cap).c_str(), sizeText(freeBytes).c_str(), "",
                    known && t.style == sim::PartitionTable::Style::Gpt ? " * " : "");
      out += trimmed(line);
    }
    print(out);
    return 0;
  }

  std::vector<sim::Volume> volumes() { return m_ ? sim::listVolumes(*m_) : std::vector<sim::Volume>{}; }

  std::string partitionType(sim::Drive* d, uint64_t offset) {
    sim::PartitionTable t;
    if (!table(d, t)) return "";
    for (const auto& p : t.partitions)
      if (p.startSector * 512 == offset) return p.typeGuid;
    return "";
  }

  int listVolumes() {
    std::string out =
        "\n  Volume ###  Ltr  Label        Fs     Type        Size     Status     Info\n"
        "  ----------  ---  -----------  -----  ----------  -------  ---------  --------\n";
    const auto all = volumes();
    for (size_t i = 0; i < all.size(); ++i) {
      const auto& v = all[i];
      sim::FileSystemInfo fs;
      const bool hasFs = sim::readFileSystem(*m_, v, fs);
      sim::Drive* d = v.extents.empty() ? nullptr : m_->drive(v.extents[0].drive);
      std::string type = v.extents.size() > 1 ? "Spanned" : d && d->spec().removable ? "Removable" : "Partition";
      std::string info;
      if (v.letter() == 'C')
        info = "Boot";
      else if (d && !v.extents.empty() && partitionType(d, v.extents[0].offset) == kEfi)
        info = "System";
      else if (!v.letter() && v.mountPoints.empty())
        info = "Hidden";
      char line[256];
      std::snprintf(line, sizeof line, "%c Volume %-3zu   %c   %-11s  %-5s  %-10s  %7s  %-9s  %-8s\n",
                    volume_ && *volume_ == v.guid ? '*' : ' ', i, v.letter() ? v.letter() : ' ',
                    hasFs ? fs.label.substr(0, 11).c_str() : "", hasFs ? fs.type.c_str() : "RAW", type.c_str(),
                    sizeText(v.size()).c_str(), "Healthy", info.c_str());
      out += trimmed(line);
    }
    print(out);
    return 0;
  }

  int listPartitions() {
    sim::Drive* d = selected();
    if (!d) {
      print("\nThere is no disk selected to list partitions.\n\nSelect a disk and try again.\n");
      return kSyntax;
    }
    sim::PartitionTable t;
    if (!table(d, t) || t.partitions.empty()) {
      print("\nThere are no partitions on this disk to show.\n");
      return 0;
    }
    std::string out =
        "\n  Partition ###  Type              Size     Offset\n  -------------  ----------------  -------  -------\n";
    for (const auto& p : t.partitions) {
      std::string type = "Unknown";
      if (t.style == sim::PartitionTable::Style::Gpt) {
        if (p.typeGuid == kEfi)
          type = "System";
        else if (p.typeGuid == kMsr)
          type = "Reserved";
        else if (p.typeGuid == kBasic)
          type = "Primary";
        else if (p.typeGuid == kRecovery)
          type = "Recovery";
      } else {
        type = p.mbrType == 0x05 || p.mbrType == 0x0F ? "Extended" : p.number > 4 ? "Logical" : "Primary";
      }
      char line[160];
      std::snprintf(line, sizeof line, "%c Partition %-3u  %-16s  %7s  %7s\n",
                    partition_ && *partition_ == p.number ? '*' : ' ', p.number, type.c_str(),
                    sizeText(p.sectors * 512).c_str(), sizeText(p.startSector * 512).c_str());
      out += trimmed(line);
    }
    print(out);
    return 0;
  }

  int selectDisk(const std::string& n) {
    for (auto* d : disks())
      if (n == std::to_string(d->number())) {
        disk_ = d->number();
        partition_.reset();
        print("\nDisk " + n + " is now the selected disk.\n");
        return 0;
      }
    disk_.reset();
    print("\nThe disk you specified is not valid.\n\nThere is no disk selected.\n");
    return kBadParameters;
  }

  int selectVolume(const std::string& n) {
    const auto all = volumes();
    std::string which = n;
    if (which.size() == 2 && which[1] == ':') which.pop_back();
    for (size_t i = 0; i < all.size(); ++i) {
      const bool byLetter = which.size() == 1 && std::isalpha(static_cast<unsigned char>(which[0])) &&
                            std::toupper(static_cast<unsigned char>(which[0])) == all[i].letter();
      if (byLetter || which == std::to_string(i)) {
        volume_ = all[i].guid;
        print("\nVolume " + std::to_string(i) + " is the selected volume.\n");
        return 0;
      }
    }
    volume_.reset();
    print("\nThe volume you specified is not valid.\n\nThere is no volume selected.\n");
    return kBadParameters;
  }

  int selectPartition(const std::string& n) {
    sim::Drive* d = selected();
    if (!d) {
      print("\nThere is no disk selected to set the partition.\nSelect a disk and try again.\n");
      return kSyntax;
    }
    sim::PartitionTable t;
    if (table(d, t))
      for (const auto& p : t.partitions)
        if (n == std::to_string(p.number)) {
          partition_ = p.number;
          print("\nPartition " + n + " is now the selected partition.\n");
          return 0;
        }
    partition_.reset();
    print(
        "\nThe partition you specified is not valid.\nPlease select a valid partition.\n\nThere is no partition "
        "selected.\n");
    return kBadParameters;
  }

  int setOnline(bool online) {
    sim::Drive* d = selected();
    if (!d) {
      print("\nThere is no disk selected.\nPlease select a disk and try again.\n");
      return kSyntax;
    }
    if (d->spec().offline == !online) {
      print(std::string("\nVirtual Disk Service error:\nThis disk is already ") + (online ? "online" : "offline") +
            ".\n");
      return kServiceFailure;
    }
    d->spec().offline = !online;
    if (!m_->save()) {
      print(
          "\nDiskPart has encountered an error: The request could not be performed because of an I/O device "
          "error.\nSee the System Event Log for more information.\n");
      return kFatal;
    }
    print(std::string("\nDiskPart successfully ") + (online ? "onlined" : "offlined") + " the selected disk.\n");
    return 0;
  }

  // The mount manager's NoAutoMount value, as Windows keeps it.
  int automount(const std::string& a) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMountMgr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      print("\nDiskPart has encountered an error: Access is denied.\n");
      return kFatal;
    }
    DWORD off = 0, size = sizeof off, type = 0;
    if (RegQueryValueExW(key, L"NoAutoMount", nullptr, &type, reinterpret_cast<BYTE*>(&off), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      off = 0;
    int rc = 0;
    if (a.empty()) {
      print(off ? "\nAutomatic mounting of new volumes disabled.\n" : "\nAutomatic mounting of new volumes enabled.\n");
    } else if (a == "enable" || a == "disable") {
      const DWORD v = a == "disable";
      RegSetValueExW(key, L"NoAutoMount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      print(v ? "\nAutomatic mounting of new volumes disabled.\n" : "\nAutomatic mounting of new volumes enabled.\n");
    } else if (a == "scrub") {
      print("\nDiskPart successfully scrubbed the system.\n");
    } else {
      print(
          "\nThe arguments specified for this command are not valid.\nFor more information on the command type: "
          "HELP AUTOMOUNT\n");
      rc = kSyntax;
    }
    RegCloseKey(key);
    return rc;
  }

  Context& ctx_;
  std::shared_ptr<sim::Machine> m_;
  std::optional<uint32_t> disk_;
  std::optional<std::string> volume_;
  std::optional<uint32_t> partition_;
  bool leaving_ = false;
};

}  // namespace

int diskpartMain(Context& ctx) {
  std::string script;
  bool fromScript = false;
  for (size_t i = 0; i < ctx.args.size(); ++i) {
    if (sameText(ctx.args[i], "/s") && i + 1 < ctx.args.size()) {
      script = ctx.args[++i];
      fromScript = true;
    } else {
      print("\nThe parameters specified are not valid.\n", stdout);
      return kBadParameters;
    }
  }
  print(
      "\nMicrosoft DiskPart version 10.0.19041.3636\n\nCopyright (C) Microsoft Corporation.\nOn computer: "
      "QSTEN2-PC\n");
  DiskPart dp(ctx);
  if (fromScript) {
    std::ifstream in(ctx.hostPath(script), std::ios::binary);
    if (!in) {
      print("\nDiskPart was unable to open the script file.\n");
      return kNoScript;
    }
    std::stringstream text;
    text << in.rdbuf();
    ctx.recordScript(text.str());
    std::istringstream lines(text.str());
    std::string line;
    while (!dp.leaving() && std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (const int rc = dp.run(line); rc != 0) return rc;
    }
    return 0;
  }
  // Interactive: a prompt, then one command per line of standard input; a failing command does
  // not end the session.
  std::string line;
  print("\nDISKPART> ");
  while (!dp.leaving() && ctx.readLine(line)) {
    dp.run(line);
    if (!dp.leaving()) print("\nDISKPART> ");
  }
  return 0;
}

}  // namespace standin
