// diskpart: a script (/s FILE) or the lines of standard input, with the commands the storage
// layer and the clone engine use: rescan, list disk|volume|partition, select disk|volume|partition,
// online|offline disk, attributes disk [set|clear] readonly, automount [enable|disable|scrub],
// clean [all], convert gpt|mbr, create partition primary|efi|msr [size=] [offset=] [id=],
// delete partition [override], format fs= [label=] [quick] [override], set id=, gpt attributes=,
// assign [letter=], remove [letter=], extend filesystem, exit. Output and exit codes as
// diskpart's: a failing command ends a script with its code unless the line ends with "noerr".
// Partitions are the slots of the disk's table (a new one takes the lowest free number), volumes
// and their letters live in volumes.json, and file systems are made by the real formatters.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "StandIn.h"
#include "platform/win32.h"
#include "sim/CommandFaults.h"
#include "sim/FileLock.h"
#include "sim/Machine.h"
#include "sim/PartitionTable.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"
#include "sim/VolumeMirror.h"

namespace standin {

namespace {

// diskpart's exit codes.
constexpr int kFatal = 1;
// Returned when a selection names something that does not exist, when setId is given a malformed
// type, and when the program's own arguments are wrong.
constexpr int kBadParameters = 2;
constexpr int kNoScript = 3;
// The code that goes with a "Virtual Disk Service error" text; vdsError prints and returns it, so
// most refusals by a disk's state end here.
constexpr int kServiceFailure = 4;
// Covers more than a misspelt command: a command that needs a disk, partition or volume and finds
// none selected returns this code too.
constexpr int kSyntax = 5;

// The type GUIDs are compared as plain text with typeGuid, so they must stay in upper case. Ids
// typed by the user are passed through upperText before they are written, for the same reason.
const char* const kEfi = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
const char* const kMsr = "E3C9E316-0B5C-4DB8-817D-F92DF00215AE";
const char* const kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
const char* const kRecovery = "DE94BBA4-06D1-4D40-A16A-BFD50179D6AC";
const wchar_t* const kMountMgr = L"SYSTEM\\CurrentControlSet\\Services\\mountmgr";

constexpr uint64_t kMiB = 1ull << 20;
// 2048 sectors. Sector numbers in this code count 512-byte sectors, while the extents of volumes
// are byte offsets, hence the many "* 512" where the two meet.
constexpr uint64_t kSectorsPerMiB = kMiB / 512;

// The Virtual Disk Service's refusals, as diskpart shows them.
const char* const kBootVolume =
    "The operation is not allowed on the current boot, system, pagefile, crashdump or hibernation volume.";
const char* const kWriteProtected = "The media is write protected.";
const char* const kOfflineDisk = "The operation cannot be performed because the disk is offline.";
const char* const kNoSpace = "There is not enough usable space for this operation.";

// The unit makes the number at least 10 of it, as diskpart shows sizes ("7680 MB", "14 GB").
std::string sizeText(uint64_t bytes) {
  static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
  int u = 0;
  // Integer division drops the remainder. 8053063680 bytes become 7864320 KB, then 7680 MB, and
  // stop there because 7680 / 1024 is 7, below 10. 14336 MB go on to "14 GB". The bound on u keeps
  // the index inside the five units.
  uint64_t v = bytes;
  while (u < 4 && v / 1024 >= 10) v /= 1024, ++u;
  return std::to_string(v) + " " + units[u];
}

// A row without the blanks its empty last columns leave.
std::string trimmed(std::string row) {
  while (!row.empty() && (row.back() == '\n' || row.back() == ' ')) row.pop_back();
  // The loop also took the row's own newline, so exactly one is put back.
  return row + "\n";
}

// One diskpart session. run splits a line and dispatch picks the handler. A handler that changes
// something finds its target, checks the arguments and the refusals, makes the change unless
// noEffect_ is set, and then reports. The selection is kept as numbers and a GUID rather than
// pointers, and disks, tables and volumes are looked up anew for each command, so a handler must
// expect that a selected object no longer exists.
class DiskPart {
 public:
  // The machine may be null. disks() and volumes() are then empty, nothing can be selected, and
  // the handlers return before they reach m_.
  explicit DiskPart(Context& ctx) : ctx_(ctx), m_(ctx.machine()) {}

  // 0, or the exit code of a failed command.
  int run(const std::string& rawLine) {
    std::istringstream in(rawLine);
    std::vector<std::string> words;
    std::string w;
    // Kept because the words below are lower-cased and split at blanks, which would spoil a label
    // such as "My Disk"; format reads the label from here.
    rawLine_ = rawLine;
    while (in >> w) {
      words.push_back(lower(w));
    }
    // Blank lines and remarks succeed. Returning here also keeps words.back() below from being
    // called on an empty vector.
    if (words.empty() || words[0] == "rem") return 0;
    // Counts only as the last word, and is taken off so that the handlers don't see it as an
    // argument. The failure's text is still printed; only the code becomes 0.
    const bool noErr = words.back() == "noerr";
    if (noErr) words.pop_back();
    const int rc = dispatch(words);
    return noErr ? 0 : rc;
  }
  bool leaving() const { return leaving_; }

 private:
  int dispatch(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    // Empty when the command stands alone, so the comparisons below can be made without looking at
    // the size again.
    const std::string a = w.size() > 1 ? w[1] : "";
    // Cleared for each command, so a fault that suppresses one command's effect does not carry
    // over to the next.
    noEffect_ = false;
    if (c != "exit" && c != "rem") {
      // The text a fault is matched with is rebuilt from the words: lower case, single blanks, a
      // blank at the end and no "noerr". "FORMAT  FS=NTFS quick noerr" arrives as "format fs=ntfs
      // quick ".
      std::string line;
      for (const auto& x : w) line += x + " ";
      if (auto f = sim::takeCommandFault(ctx_.stateDir, "diskpart", line)) {
        // A fault of kind Fail ends the command before its handler runs. With any other kind the
        // handler still runs, so its checks and refusals apply as usual.
        if (f->kind == sim::CommandFault::Kind::Fail) return vdsError("The device is not ready.");
        noEffect_ = true;
      }
    }
    if (c == "exit") {
      print("\nLeaving DiskPart...\n");
      // Only a flag: the loops in diskpartMain test it before they take the next line.
      leaving_ = true;
      return 0;
    }
    if (c == "rescan") {
      print(
          "\nPlease wait while DiskPart scans your configuration...\n\nDiskPart has finished scanning your "
          "configuration.\n");
      return 0;
    }
    // rfind with position 0 is a test for a prefix, so "dis", "disk" and longer forms are all
    // accepted, much as diskpart accepts shortened words.
    if (c == "list" && a.rfind("dis", 0) == 0) return listDisks();
    if (c == "list" && a.rfind("vol", 0) == 0) return listVolumes();
    if (c == "list" && a.rfind("par", 0) == 0) return listPartitions();
    // Exactly three words are required. "select disk" without a number matches none of the
    // branches and ends in the syntax error at the bottom.
    if (c == "select" && w.size() == 3 && a.rfind("dis", 0) == 0) return selectDisk(w[2]);
    if (c == "select" && w.size() == 3 && a.rfind("vol", 0) == 0) return selectVolume(w[2]);
    if (c == "select" && w.size() == 3 && a.rfind("par", 0) == 0) return selectPartition(w[2]);
    if ((c == "online" || c == "offline") && a.rfind("dis", 0) == 0) return setOnline(c == "online");
    if (c == "automount") return automount(a);
    if (c == "attributes" && a.rfind("dis", 0) == 0) return diskAttributes(w);
    if (c == "clean") return clean(a == "all");
    if (c == "convert" && (a == "gpt" || a == "mbr")) return convert(a == "gpt");
    // The size test is what lets createPartition read w[2] unchecked.
    if (c == "create" && a.rfind("par", 0) == 0 && w.size() >= 3) return createPartition(w);
    if (c == "delete" && a.rfind("par", 0) == 0) return deletePartition(w);
    if (c == "format") return format(w);
    // The 3 is the length of "id=", and the 11 on the next line that of "attributes=". The values
    // come from lower-cased words.
    if (c == "set" && a.rfind("id=", 0) == 0) return setId(a.substr(3));
    if (c == "gpt" && a.rfind("attributes=", 0) == 0) return gptAttributes(a.substr(11));
    if (c == "assign") return assign(w);
    if (c == "remove") return remove(w);
    if (c == "extend" && a.rfind("file", 0) == 0) return extendFileSystem();
    // Reached when no branch took the command. The help hint shows its first word with a capital,
    // so "foo" gives "HELP Foo".
    print(
        "\nThe arguments specified for this command are not valid.\nFor more information on the command type: "
        "HELP " +
        (c.empty() ? std::string() : std::string(1, static_cast<char>(std::toupper(c[0]))) + c.substr(1)) + "\n");
    return kSyntax;
  }

  // Drives that are not present are left out, so a disk that goes away after it was selected is no
  // longer found by selected(), and the commands report that no disk is selected.
  std::vector<sim::Drive*> disks() {
    std::vector<sim::Drive*> out;
    if (!m_) return out;
    for (auto* d : m_->drives())
      if (d->present()) out.push_back(d);
    return out;
  }
  // Null when nothing is selected or the selected number is not among the present disks; the
  // callers test for it before they use the disk.
  sim::Drive* selected() {
    for (auto* d : disks())
      if (disk_ && d->number() == *disk_) return d;
    return nullptr;
  }
  // Reads from the disk's image on each call, so a command sees what the one before it wrote.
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
      // A GPT disk offers the sectors from first to last usable, both included, hence the + 1:
      // from 34 to 99 that is 66 sectors or 33792 bytes. An MBR disk loses only the sector of its
      // table. Without a known table the whole capacity counts.
      uint64_t usable = cap;
      if (known && t.style == sim::PartitionTable::Style::Gpt)
        usable = (t.lastUsableSector - t.firstUsableSector + 1) * 512;
      else if (known && t.style == sim::PartitionTable::Style::Mbr)
        usable = cap - 512;
      // The values are unsigned: without the test, partitions that add up to more than the usable
      // space would show as an enormous free size.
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

  // A volume's number on screen is its position in this list, which is made anew on each call and
  // can shift when partitions come or go. That is why the selection keeps the GUID instead.
  std::vector<sim::Volume> volumes() { return m_ ? sim::listVolumes(*m_) : std::vector<sim::Volume>{}; }

  // The offset is in bytes and must be the exact start of a partition. An unreadable table and an
  // offset without a partition both give an empty string.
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
      // Only the first extent is looked at, for the removable flag as for the partition type
      // below. The drive can be null, which the tests of d allow for.
      sim::Drive* d = v.extents.empty() ? nullptr : m_->drive(v.extents[0].drive);
      std::string type = v.extents.size() > 1 ? "Spanned" : d && d->spec().removable ? "Removable" : "Partition";
      // The column holds one word and the first match wins. A partition of type kEfi without a
      // letter is therefore shown as "System" and not as "Hidden", which is left for volumes with
      // neither a letter nor a mount point.
      std::string info;
      if (v.letter() == 'C')
        info = "Boot";
      else if (d && !v.extents.empty() && partitionType(d, v.extents[0].offset) == kEfi)
        info = "System";
      else if (!v.letter() && v.mountPoints.empty())
        info = "Hidden";
      char line[256];
      // A volume without a letter gets a blank, because a zero character would end the C string
      // and cut off the rest of the row. The label is cut to its 11 columns to keep the later ones
      // aligned.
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
    // An unreadable table and an empty one are reported alike, and as a success: unlike a missing
    // selection, this does not end a script.
    if (!table(d, t) || t.partitions.empty()) {
      print("\nThere are no partitions on this disk to show.\n");
      return 0;
    }
    std::string out =
        "\n  Partition ###  Type              Size     Offset\n  -------------  ----------------  -------  -------\n";
    for (const auto& p : t.partitions) {
      // Stays for a GPT partition whose type is none of the four GUIDs known here.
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
        // Types 0x05 and 0x0F are the extended containers. An MBR has four slots in its table, so
        // a number above 4 belongs to a logical partition inside such a container.
        type = p.mbrType == 0x05 || p.mbrType == 0x0F ? "Extended" : p.number > 4 ? "Logical" : "Primary";
      }
      char line[160];
      // The offset goes through sizeText like the size: a partition at sector 2048 starts at
      // 1048576 bytes and shows as "1024 KB", since 1 MB would be below 10 of its unit.
      std::snprintf(line, sizeof line, "%c Partition %-3u  %-16s  %7s  %7s\n",
                    partition_ && *partition_ == p.number ? '*' : ' ', p.number, type.c_str(),
                    sizeText(p.sectors * 512).c_str(), sizeText(p.startSector * 512).c_str());
      out += trimmed(line);
    }
    print(out);
    return 0;
  }

  int selectDisk(const std::string& n) {
    // The number is compared as text, so "01" does not select disk 1.
    for (auto* d : disks())
      if (n == std::to_string(d->number())) {
        disk_ = d->number();
        // The partition number belongs to the table of the disk selected before. Kept, it would
        // point to whichever partition has that number on the new disk. The volume goes too, since
        // focusVolume would prefer it.
        partition_.reset();
        volume_.reset();
        print("\nDisk " + n + " is now the selected disk.\n");
        return 0;
      }
    // A failed selection also clears the old one, so the disk commands that follow find no disk
    // instead of changing the previous one.
    disk_.reset();
    print("\nThe disk you specified is not valid.\n\nThere is no disk selected.\n");
    return kBadParameters;
  }

  int selectVolume(const std::string& n) {
    const auto all = volumes();
    // Accepts "d", "d:" or the number from listVolumes. A single character counts as a letter only
    // if it is alphabetic, so "3" is a number.
    std::string which = n;
    if (which.size() == 2 && which[1] == ':') which.pop_back();
    for (size_t i = 0; i < all.size(); ++i) {
      const bool byLetter = which.size() == 1 && std::isalpha(static_cast<unsigned char>(which[0])) &&
                            std::toupper(static_cast<unsigned char>(which[0])) == all[i].letter();
      if (byLetter || which == std::to_string(i)) {
        volume_ = all[i].guid;
        // A volume of one partition gives its disk and partition the focus too.
        partition_.reset();
        // With several extents no single partition stands for the volume: partition_ stays empty
        // and disk_ keeps its value.
        if (all[i].extents.size() == 1) {
          disk_ = all[i].extents[0].drive;
          // The partition is found by its start: the extent's byte offset must equal startSector *
          // 512.
          sim::PartitionTable t;
          sim::Drive* d = m_->drive(*disk_);
          if (d && table(d, t))
            for (const auto& p : t.partitions)
              if (p.startSector * 512 == all[i].extents[0].offset) partition_ = p.number;
        }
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
          // focusVolume prefers a selected volume to the partition. If this were left set, a
          // format after "select partition" would erase the volume selected earlier.
          volume_.reset();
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
    // True when the disk already is in the wanted state: for "online", an offline flag of false
    // equals !online. Such a command is a failure and not a quiet success, so scripts that may
    // repeat it need "noerr".
    if (d->spec().offline == !online) {
      print(std::string("\nVirtual Disk Service error:\nThis disk is already ") + (online ? "online" : "offline") +
            ".\n");
      return kServiceFailure;
    }
    d->spec().offline = !online;
    if (!m_->save(*d)) {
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
    // Opens the key or creates it, so a registry without it is no error.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kMountMgr, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
      print("\nDiskPart has encountered an error: Access is denied.\n");
      return kFatal;
    }
    // A missing value, or one that is not a DWORD, counts as 0, which means that automatic
    // mounting is enabled.
    DWORD off = 0, size = sizeof off, type = 0;
    if (RegQueryValueExW(key, L"NoAutoMount", nullptr, &type, reinterpret_cast<BYTE*>(&off), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
      off = 0;
    // The result is collected here instead of returned from the branches, so that each of them
    // reaches RegCloseKey.
    int rc = 0;
    if (a.empty()) {
      print(off ? "\nAutomatic mounting of new volumes disabled.\n" : "\nAutomatic mounting of new volumes enabled.\n");
    } else if (a == "enable" || a == "disable") {
      // The value says "No": 1 switches automatic mounting off, so "disable" stores 1 and "enable"
      // stores 0.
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

  // Like the helpers below, prints the text and returns the matching code, so that a handler can
  // refuse with a single return statement.
  int vdsError(const std::string& text) {
    print("\nVirtual Disk Service error:\n" + text + "\n");
    return kServiceFailure;
  }
  int noDisk() {
    print("\nThere is no disk selected.\nPlease select a disk and try again.\n");
    return kSyntax;
  }
  int noPartition() {
    print("\nThere is no partition selected.\nPlease select a partition and try again.\n");
    return kSyntax;
  }
  int noVolume() {
    print("\nThere is no volume selected.\nPlease select a volume and try again.\n");
    return kSyntax;
  }
  int badArguments(const std::string& command) {
    print("\nThe arguments specified for this command are not valid.\nFor more information on the command type: HELP " +
          command + "\n");
    return kSyntax;
  }
  int ioError() {
    print(
        "\nDiskPart has encountered an error: The request could not be performed because of an I/O device "
        "error.\nSee the System Event Log for more information.\n");
    return kFatal;
  }

  // "key=value" of a command's words, with quotes dropped.
  static std::optional<std::string> option(const std::vector<std::string>& w, const std::string& key) {
    // The first match wins. "size=" without a value gives an empty string, which is not the same
    // as the option being absent. Since run split the line at blanks, a quoted value with blanks
    // in it is cut at the first one.
    for (const auto& x : w)
      if (x.rfind(key + "=", 0) == 0) {
        std::string v = x.substr(key.size() + 1);
        v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
        return v;
      }
    return std::nullopt;
  }
  static bool has(const std::vector<std::string>& w, const std::string& word) {
    // The search starts after the command's own word, so w must hold at least one word.
    return std::find(w.begin() + 1, w.end(), word) != w.end();
  }
  static bool number(const std::string& text, uint64_t& out) {
    // Signs are refused because only digits pass; stoull by itself would take "-5" and wrap it.
    // The limit of 15 digits prevents overflow here and in later products: 999999999999999 MiB are
    // about 2.05e18 sectors, which still fits in 64 bits.
    if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), ::isdigit)) return false;
    out = std::stoull(text);
    return true;
  }

  // The disk that holds the volume of the running Windows.
  bool isSystemDisk(sim::Drive* d) {
    // One extent is enough: if C spans several disks, each of them counts as a system disk and
    // clean refuses it.
    for (const auto& v : volumes())
      if (v.letter() == 'C')
        for (const auto& e : v.extents)
          if (e.drive == d->number()) return true;
    return false;
  }
  bool isBootVolume(const sim::Volume& v) { return v.letter() == 'C'; }

  std::optional<sim::PartitionEntry> selectedPartition(sim::Drive* d, sim::PartitionTable& t) {
    // Also fills t, which callers use afterwards for its style. When there is no disk or no
    // selected partition, t is left untouched. The entry is returned as a copy and does not depend
    // on t.
    if (!d || !partition_ || !table(d, t)) return std::nullopt;
    for (const auto& p : t.partitions)
      if (p.number == *partition_) return p;
    return std::nullopt;
  }

  // The volume that has the focus: the selected volume, or the one in the selected partition.
  std::optional<sim::Volume> focusVolume() {
    // volume_ is set only from the machine's own list, so m_ is not null when it has a value.
    if (volume_) return sim::findVolumeByGuid(*m_, *volume_);
    sim::PartitionTable t;
    sim::Drive* d = selected();
    const auto p = selectedPartition(d, t);
    if (!p) return std::nullopt;
    // Matches only a volume that lies wholly in the selected partition. One with several extents
    // can get the focus only through "select volume". When p has a value, d is not null.
    for (const auto& v : volumes())
      if (v.extents.size() == 1 && v.extents[0].drive == d->number() && v.extents[0].offset == p->startSector * 512)
        return v;
    return std::nullopt;
  }

  // Volume configuration changes, under the lock every process of the machine shares.
  template <typename Fn>
  bool editVolumeConfig(Fn&& fn) {
    // Held until the function returns, so loading, changing and saving are one step. If it covered
    // less, another process could save in between and its change would be overwritten. fn gets the
    // configuration as it was loaded under the lock.
    sim::FileLock lock(m_->stateDir() / "volumes.lock", true);
    auto cfg = sim::loadVolumeConfig(m_->stateDir());
    fn(cfg);
    return sim::saveVolumeConfig(m_->stateDir(), cfg);
  }

  // The volumes in a partition (or on the whole disk) are gone: their letters leave with them.
  bool forgetVolumes(uint32_t drive, std::optional<uint64_t> offset) {
    // The letters go first, while the list of volumes still gives their mount points. A mount
    // point of three characters is a drive root such as "D:\"; longer ones are folders and are
    // passed over. assign and remove pass true so that written data reaches the image first, but
    // here the volume itself is going away.
    for (const auto& v : volumes())
      for (const auto& e : v.extents)
        if (e.drive == drive && (!offset || e.offset == *offset))
          for (const auto& mp : v.mountPoints)
            if (mp.size() == 3) sim::dropLetter(*m_, mp[0], false);
    return editVolumeConfig([&](std::vector<sim::VolumeConfig>& cfg) {
      // One matching partition removes the whole entry, even if the volume has other extents
      // elsewhere. Without an offset, anything on the drive matches.
      cfg.erase(std::remove_if(cfg.begin(), cfg.end(),
                               [&](const sim::VolumeConfig& c) {
                                 return std::any_of(c.partitions.begin(), c.partitions.end(), [&](const auto& p) {
                                   return p.drive == drive && (!offset || p.offset == *offset);
                                 });
                               }),
                cfg.end());
    });
  }

  // Refusals every change of a disk meets first.
  std::optional<int> cannotChange(sim::Drive* d) {
    // When a value comes back the message has already been printed, so the caller only returns it.
    // Offline is tested before read-only, so a disk that is both reports that it is offline.
    if (d->spec().offline) return vdsError(kOfflineDisk);
    if (d->spec().readOnly) return vdsError(kWriteProtected);
    return std::nullopt;
  }

  int diskAttributes(const std::vector<std::string>& w) {
    sim::Drive* d = selected();
    if (!d) return noDisk();
    // "attributes disk" alone only shows the state.
    if (w.size() == 2) {
      const char* ro = d->spec().readOnly ? "Yes" : "No";
      print(std::string("\nCurrent Read-only State : ") + ro + "\nRead-only  : " + ro +
            "\nBoot Disk  : " + (isSystemDisk(d) ? "Yes" : "No") + "\n");
      return 0;
    }
    // The size is tested first, which makes w[2] and w[3] valid to read.
    if (w.size() != 4 || (w[2] != "set" && w[2] != "clear") || w[3] != "readonly") return badArguments("ATTRIBUTES");
    const bool set = w[2] == "set";
    // cannotChange is deliberately not asked: it refuses a read-only disk, and then "clear
    // readonly" could never succeed.
    if (!noEffect_) {
      d->spec().readOnly = set;
      if (!m_->save(*d)) return ioError();
    }
    print(set ? "\nDisk attributes set successfully.\n" : "\nDisk attributes cleared successfully.\n");
    return 0;
  }

  int clean(bool all) {
    sim::Drive* d = selected();
    if (!d) return noDisk();
    if (isSystemDisk(d))
      return vdsError(
          "Clean is not allowed on the disk containing the current boot, system, pagefile, crashdump or hibernation "
          "volume.");
    if (auto refused = cannotChange(d)) return *refused;
    if (!noEffect_) {
      // No offset: volumes anywhere on the disk lose their letters and their configuration.
      forgetVolumes(d->number(), std::nullopt);
      // The partition tables at both ends go; "all" zeroes every sector.
      const uint64_t cap = d->spec().capacityBytes;
      std::vector<uint8_t> zeros(kMiB, 0);
      // The blocks are 1 MiB long. With "all", a disk of 10.5 MiB gets them at 0, at 9.5 and at 1
      // to 9: the one at 9 overlaps the last one and no gap is left. Without "all", only the first
      // and the last are written.
      std::vector<uint64_t> at = {0, cap > kMiB ? cap - kMiB : 0};
      if (all)
        for (uint64_t o = kMiB; o + kMiB < cap; o += kMiB) at.push_back(o);
      for (uint64_t o : at) {
        uint32_t done = 0;
        // Shorter than 1 MiB only when the whole disk is; both offsets are then 0 and the write
        // stays within the capacity.
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kMiB, cap - o));
        if (d->write(o, zeros.data(), n, done) != ERROR_SUCCESS) return ioError();
      }
    }
    // Both pointed into the table that was cleared. The disk stays selected, so a script can go on
    // with convert or create.
    partition_.reset();
    volume_.reset();
    print(all ? "\n  100 percent completed\n\nDiskPart succeeded in cleaning the disk.\n"
              : "\nDiskPart succeeded in cleaning the disk.\n");
    return 0;
  }

  int convert(bool gpt) {
    sim::Drive* d = selected();
    if (!d) return noDisk();
    if (auto refused = cannotChange(d)) return *refused;
    sim::PartitionTable t;
    // The result is not tested: a disk without a table is the usual case here, and t then has
    // neither partitions nor the wanted style.
    table(d, t);
    const auto wanted = gpt ? sim::PartitionTable::Style::Gpt : sim::PartitionTable::Style::Mbr;
    // Any partition blocks the conversion, including the reserved one made below. A larger disk
    // that was just converted to GPT must therefore be cleaned before it can become MBR.
    if (!t.partitions.empty() || t.style == wanted)
      return vdsError(
          "The specified disk is not convertible. CDROMs and DVDs\nare examples of disks that are not "
          "convertible.");
    if (!noEffect_) {
      std::string error;
      // A GPT disk gets its Microsoft reserved partition right after the partition entries, ending
      // at 16 MiB.
      uint32_t n = 0;
      // The table must exist before a partition can be added, and the || skips the second step if
      // the first fails. The reserved partition starts at sector 34 and is 32768 - 34 = 32734
      // sectors long, so sector 32768 is the next free one. Disks of 64 MiB or less do without it.
      if (!sim::createEmptyTable(d->image().path(), gpt, &error) ||
          (gpt && d->spec().capacityBytes > 64 * kMiB &&
           !sim::addPartition(d->image().path(), 34, 16 * kSectorsPerMiB - 34, kMsr, n, &error))) {
        std::fprintf(stderr, "diskpart: %s\n", error.c_str());
        return ioError();
      }
    }
    partition_.reset();
    print(gpt ? "\nDiskPart successfully converted the selected disk to GPT format.\n"
              : "\nDiskPart successfully converted the selected disk to MBR format.\n");
    return 0;
  }

  int createPartition(const std::vector<std::string>& w) {
    sim::Drive* d = selected();
    if (!d) return noDisk();
    const std::string kind = w[2];
    if (kind != "primary" && kind != "efi" && kind != "msr") return badArguments("CREATE PARTITION");
    // The units differ, as in diskpart: size= is in MiB and offset= in KiB.
    uint64_t sizeMiB = 0, offsetKiB = 0;
    // Inside this method sizeText is the option's text and hides the function of the same name.
    const auto sizeText = option(w, "size"), offsetText = option(w, "offset"), id = option(w, "id");
    if ((sizeText && !number(*sizeText, sizeMiB)) || (offsetText && !number(*offsetText, offsetKiB)))
      return badArguments("CREATE PARTITION");
    if (auto refused = cannotChange(d)) return *refused;
    sim::PartitionTable t;
    table(d, t);
    if (t.style == sim::PartitionTable::Style::Raw) {
      // A disk without a table is initialised as MBR by its first partition.
      if (kind != "primary") return vdsError("The operation is not supported by the object.");
      // The table is read again so that t has its new style when gpt is worked out below.
      if (!sim::createEmptyTable(d->image().path(), false) || !table(d, t)) return ioError();
    }
    const bool gpt = t.style == sim::PartitionTable::Style::Gpt;
    if (kind != "primary" && !gpt) return vdsError("The operation is not supported by the object.");
    // The type that follows from the kind of partition; on an MBR disk only "primary" gets this
    // far. An id= replaces it for each kind.
    std::string type = kind == "efi" ? kEfi : kind == "msr" ? kMsr : gpt ? kBasic : "0x07";
    if (id) {
      // Only filled to check the format. What is passed on is the text itself, in upper case to
      // match the constants at the top.
      std::array<uint8_t, 16> g{};
      if (gpt && !sim::parseGuid(*id, g)) return badArguments("CREATE PARTITION");
      if (!gpt && (id->size() > 4 || id->empty() || !std::all_of(id->begin(), id->end(), ::isxdigit)))
        return badArguments("CREATE PARTITION");
      type = gpt ? upperText(*id) : "0x" + *id;
    }
    // Without size=, efi gets 100 MiB and msr 16 MiB. A primary partition keeps 0 here and later
    // takes the area it is placed in.
    if (!sizeText && kind == "efi") sizeMiB = 100;
    if (!sizeText && kind == "msr") sizeMiB = 16;

    // The free areas of the usable space, in order.
    const uint64_t first = gpt ? t.firstUsableSector : 1;
    const uint64_t last = gpt ? t.lastUsableSector : d->spec().capacityBytes / 512 - 1;
    std::vector<std::pair<uint64_t, uint64_t>> free;  // [start, end]
    // The first sector not yet known to be taken. With partitions at 34 (32734 sectors) and 32768
    // (204800 sectors) it moves from 34 to 32768 and 237568, and the only free area is from there
    // to last. The max below keeps it from moving back when partitions overlap, as logical ones do
    // with their extended container.
    uint64_t at = first;
    // A copy is sorted, because the sweep needs the order of the start sectors and t keeps that of
    // the table.
    auto parts = t.partitions;
    std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.startSector < b.startSector; });
    for (const auto& p : parts) {
      if (p.startSector > at) free.push_back({at, p.startSector - 1});
      at = std::max(at, p.startSector + p.sectors);
    }
    if (at <= last) free.push_back({at, last});

    const uint64_t sectors = sizeMiB * kSectorsPerMiB;
    std::optional<std::pair<uint64_t, uint64_t>> place;  // start, sectors
    // The first area that fits is taken, not the largest one.
    for (const auto& [from, to] : free) {
      // An offset is used as given, two sectors per KiB. Otherwise the start is rounded up to a
      // whole MiB: 34 becomes (34 + 2047) / 2048 * 2048 = 2048.
      uint64_t start = offsetText ? offsetKiB * 2 : (from + kSectorsPerMiB - 1) / kSectorsPerMiB * kSectorsPerMiB;
      // With offset= only the area that contains that sector passes. After rounding, the start can
      // also lie beyond the end of a small area. The test keeps the subtraction below from
      // wrapping.
      if (start < from || start > to) continue;
      const uint64_t room = to - start + 1;
      // A primary partition without size= takes the whole MiBs that fit: a room of 5000 sectors
      // gives 4096. That is 0 if less than 1 MiB is left, and the area is then skipped.
      const uint64_t want = sizeText || kind != "primary" ? sectors : room / kSectorsPerMiB * kSectorsPerMiB;
      if (want == 0 || want > room) continue;
      place = std::make_pair(start, want);
      break;
    }
    if (!place) return vdsError(kNoSpace);
    uint32_t n = 0;
    if (!noEffect_) {
      // Whatever a removed partition left at this place is no volume of its own any more.
      forgetVolumes(d->number(), place->first * 512);
      if (!sim::addPartition(d->image().path(), place->first, place->second, type, n)) return vdsError(kNoSpace);
    }
    // The new partition gets the focus, and with volume_ cleared focusVolume looks there. This is
    // what lets "format" and "assign" follow "create partition" without a select in between.
    partition_ = n;
    volume_.reset();
    print("\nDiskPart succeeded in creating the specified partition.\n");
    return 0;
  }

  int deletePartition(const std::vector<std::string>& w) {
    sim::Drive* d = selected();
    if (!d) return noDisk();
    sim::PartitionTable t;
    // Fills t as well, whose style is needed for the test of the partition's type below.
    const auto p = selectedPartition(d, t);
    if (!p) return noPartition();
    if (auto refused = cannotChange(d)) return *refused;
    // Tests each extent, so a partition that holds only part of the volume at C is refused too.
    // "override" does not lift this.
    for (const auto& v : volumes())
      if (isBootVolume(v))
        for (const auto& e : v.extents)
          if (e.drive == d->number() && e.offset == p->startSector * 512) return vdsError(kBootVolume);
    // On an MBR disk any partition can be deleted. On GPT a type other than kBasic, including the
    // recovery type, needs "override".
    const bool basic = t.style != sim::PartitionTable::Style::Gpt || p->typeGuid == kBasic;
    if (!basic && !has(w, "override"))
      return vdsError("Cannot delete a protected partition without the force protected parameter set.");
    if (!noEffect_) {
      // Comes before the removal because forgetVolumes works from the list of volumes, and this
      // one has to be in it for its letter to be dropped.
      forgetVolumes(d->number(), p->startSector * 512);
      if (!sim::removePartition(d->image().path(), p->number)) return ioError();
    }
    partition_.reset();
    volume_.reset();
    print("\nDiskPart successfully deleted the selected partition.\n");
    return 0;
  }

  int format(const std::vector<std::string>& w) {
    const auto fsText = option(w, "fs");
    // Stays empty without fs=, and the command is then refused: no file system is chosen by
    // default.
    std::string fs;
    if (fsText) fs = lower(*fsText);
    const std::string type = fs == "ntfs"    ? "NTFS"
                             : fs == "fat32" ? "FAT32"
                             : fs == "exfat" ? "exFAT"
                             : fs == "fat"   ? "FAT"
                                             : "";
    if (type.empty()) return badArguments("FORMAT");
    const auto v = focusVolume();
    if (!v) return noVolume();
    if (isBootVolume(*v)) return vdsError(kBootVolume);
    // Formatting reaches each disk the volume lies on, so one that is offline or read-only is
    // enough to refuse, before anything is written.
    for (const auto& e : v->extents) {
      sim::Drive* d = m_->drive(e.drive);
      if (!d) return ioError();
      if (auto refused = cannotChange(d)) return *refused;
    }
    // The limit is 34359738368 bytes, and a volume of exactly 32 GiB still passes.
    if (type == "FAT32" && v->size() > 32ull * 1024 * kMiB) return vdsError("The volume size is too big.");
    if (!noEffect_) {
      std::string label;
      // The label keeps its case: it is taken from the line as written.
      // A quoted label runs to its closing quote, blanks included.
      const size_t at = lower(rawLine_).find("label=");
      if (at != std::string::npos) {
        const size_t from = at + 6;
        if (from < rawLine_.size() && rawLine_[from] == '"') {
          // For label="My Disk" quick the label is My Disk. If the closing quote is missing, the
          // rest of the line is taken.
          const size_t close = rawLine_.find('"', from + 1);
          label = rawLine_.substr(from + 1, close == std::string::npos ? std::string::npos : close - from - 1);
        } else {
          // When no blank follows, find_first_of gives npos and the count is huge; substr cuts it
          // to the end of the line. "label=" at the very end gives an empty label.
          label = rawLine_.substr(from, rawLine_.find_first_of(" \t\r\n", from) - from);
        }
      }
      std::string error;
      if (!sim::formatVolume(sim::imageExtents(*m_, *v), type, label, &error)) {
        // The detailed reason goes to standard error, so that standard output holds only what
        // diskpart itself would print.
        std::fprintf(stderr, "diskpart: %s\n", error.c_str());
        return vdsError(v->size() < 64 * 1024 ? "The volume size is too small."
                                              : "The format operation did not complete.");
      }
    }
    print("\n  100 percent completed\n\nDiskPart successfully formatted the volume.\n");
    return 0;
  }

  int setId(std::string id) {
    sim::Drive* d = selected();
    if (!d) return noDisk();
    sim::PartitionTable t;
    const auto p = selectedPartition(d, t);
    if (!p) return noPartition();
    id.erase(std::remove(id.begin(), id.end(), '"'), id.end());
    const bool gpt = t.style == sim::PartitionTable::Style::Gpt;
    std::array<uint8_t, 16> g{};
    // GPT takes a GUID and MBR one or two hex digits: "7" is passed on as "0x7" and "27" as
    // "0x27".
    const bool valid =
        gpt ? sim::parseGuid(id, g) : !id.empty() && id.size() <= 2 && std::all_of(id.begin(), id.end(), ::isxdigit);
    if (!valid) {
      print("\nThe specified type is not in the correct format.\nPlease use the correct format and try again.\n");
      return kBadParameters;
    }
    if (auto refused = cannotChange(d)) return *refused;
    if (!noEffect_ && !sim::setPartitionType(d->image().path(), p->number, gpt ? upperText(id) : "0x" + id))
      return ioError();
    print("\nDiskPart successfully set the partition ID.\n");
    return 0;
  }

  int gptAttributes(const std::string& text) {
    sim::Drive* d = selected();
    if (!d) return noDisk();
    sim::PartitionTable t;
    const auto p = selectedPartition(d, t);
    if (!p) return noPartition();
    if (t.style != sim::PartitionTable::Style::Gpt) return vdsError("The selected disk is not a GPT disk.");
    uint64_t attrs = 0;
    try {
      size_t used = 0;
      // Base 0 takes decimal as well as hex with 0x. stoull stops at the first character it can't
      // use, so used has to be compared with the length: "12ab" gives 2 of 4 and is refused. Empty
      // text and numbers above 64 bits throw and end in the same refusal.
      attrs = std::stoull(text, &used, 0);
      if (used != text.size()) throw std::invalid_argument(text);
    } catch (const std::exception&) {
      return badArguments("GPT");
    }
    if (auto refused = cannotChange(d)) return *refused;
    if (!noEffect_ && !sim::setPartitionAttributes(d->image().path(), p->number, attrs)) return ioError();
    print("\nDiskPart successfully assigned the attributes to the selected GPT partition.\n");
    return 0;
  }

  // Letters Windows gives: C to Z, none held by a volume.
  std::optional<char> firstFreeLetter() {
    // Fetched once for the whole search. With the 24 letters from C to Z taken, the result is
    // empty.
    const auto all = volumes();
    for (char c = 'C'; c <= 'Z'; ++c)
      if (std::none_of(all.begin(), all.end(), [c](const sim::Volume& v) { return v.letter() == c; })) return c;
    return std::nullopt;
  }

  int assign(const std::vector<std::string>& w) {
    const auto v = focusVolume();
    if (!v) return noVolume();
    // Only drive letters can be assigned; mounting in a folder is refused.
    if (has(w, "mount") || option(w, "mount")) return badArguments("ASSIGN");
    std::optional<char> letter;
    if (const auto l = option(w, "letter")) {
      std::string x = *l;
      if (x.size() == 2 && x[1] == ':') x.pop_back();
      if (x.size() != 1 || !std::isalpha(static_cast<unsigned char>(x[0]))) return badArguments("ASSIGN");
      letter = static_cast<char>(std::toupper(static_cast<unsigned char>(x[0])));
      if (sim::findVolumeByLetter(*m_, *letter))
        return vdsError("The specified drive letter is not free to be assigned.");
    } else {
      letter = firstFreeLetter();
      if (!letter) return vdsError("There are no more drive letters available.");
    }
    if (!noEffect_) {
      // The volume's own letter, which the new one replaces, hands what was written there to the
      // image first.
      if (v->letter()) sim::dropLetter(*m_, v->letter(), true);
      // Three characters, such as "E:\". The length is what tells a letter from a folder when the
      // old letter is erased below.
      const std::string mount = std::string(1, *letter) + ":\\";
      // A volume's entry is recognised by the drive and offset of its first extent.
      const auto first = v->extents.front();
      const bool saved = editVolumeConfig([&](std::vector<sim::VolumeConfig>& cfg) {
        // An existing entry is changed in place, so its folder mount points survive. The return
        // inside the loop leaves only the lambda, after which the configuration is saved.
        for (auto& c : cfg)
          if (!c.partitions.empty() && c.partitions[0].drive == first.drive && c.partitions[0].offset == first.offset) {
            // A volume has one drive letter: a new one replaces it.
            c.mountPoints.erase(std::remove_if(c.mountPoints.begin(), c.mountPoints.end(),
                                               [](const std::string& mp) { return mp.size() == 3; }),
                                c.mountPoints.end());
            // Put in front, so the letter comes before any folder mount points.
            c.mountPoints.insert(c.mountPoints.begin(), mount);
            return;
          }
        // No entry yet: the new one lists each extent, which keeps a volume over several
        // partitions in one piece.
        sim::VolumeConfig c;
        for (const auto& e : v->extents) c.partitions.push_back({e.drive, e.offset});
        c.mountPoints = {mount};
        cfg.push_back(c);
      });
      if (!saved) return ioError();
    }
    print("\nDiskPart successfully assigned the drive letter or mount point.\n");
    return 0;
  }

  int remove(const std::vector<std::string>& w) {
    const auto v = focusVolume();
    if (!v) return noVolume();
    std::optional<char> letter;
    if (const auto l = option(w, "letter")) {
      std::string x = *l;
      if (x.size() == 2 && x[1] == ':') x.pop_back();
      if (x.size() != 1) return badArguments("REMOVE");
      letter = static_cast<char>(std::toupper(static_cast<unsigned char>(x[0])));
    } else if (v->letter()) {
      // Without letter= the volume's own letter is meant.
      letter = v->letter();
    }
    // The letter must be the one this volume has. A volume without a letter ends here too, since
    // letter is then either empty or different from it.
    if (!letter || v->letter() != *letter) return vdsError("The drive letter or mount point is not valid.");
    if (isBootVolume(*v)) return vdsError(kBootVolume);
    if (!noEffect_) {
      // As in assign, what was written under the letter goes to the image before the letter is
      // taken away.
      sim::dropLetter(*m_, *letter, true);
      const std::string mount = std::string(1, *letter) + ":\\";
      const auto first = v->extents.front();
      // Only the letter leaves the entry; the entry itself and its folder mount points stay.
      const bool saved = editVolumeConfig([&](std::vector<sim::VolumeConfig>& cfg) {
        for (auto& c : cfg)
          if (!c.partitions.empty() && c.partitions[0].drive == first.drive && c.partitions[0].offset == first.offset)
            c.mountPoints.erase(std::remove_if(c.mountPoints.begin(), c.mountPoints.end(),
                                               [&](const std::string& mp) { return sameText(mp, mount); }),
                                c.mountPoints.end());
      });
      if (!saved) return ioError();
    }
    print("\nDiskPart successfully removed the drive letter or mount point.\n");
    return 0;
  }

  int extendFileSystem() {
    const auto v = focusVolume();
    if (!v) return noVolume();
    for (const auto& e : v->extents) {
      sim::Drive* d = m_->drive(e.drive);
      if (!d) return ioError();
      if (auto refused = cannotChange(d)) return *refused;
    }
    sim::FileSystemInfo fs;
    // The type decides below, so an unreadable file system has to be refused first.
    if (!sim::readFileSystem(*m_, *v, fs)) return vdsError("The volume does not contain a recognized file system.");
    if (fs.type != "NTFS")
      return vdsError("The volume cannot be extended because the file system does not support it.");
    std::string error;
    if (!noEffect_) {
      // What was written through the letter goes in first: the resize rewrites the volume.
      if (v->letter()) sim::pushLetter(*m_, v->letter());
      if (!sim::growFileSystem(sim::imageExtents(*m_, *v), &error)) {
        std::fprintf(stderr, "diskpart: %s\n", error.c_str());
        return vdsError("The volume cannot be extended because the file system does not support it.");
      }
    }
    print("\nDiskPart successfully extended the file system on the volume.\n");
    return 0;
  }

  static std::string upperText(std::string s) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes above 127 can be.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }

  Context& ctx_;
  std::shared_ptr<sim::Machine> m_;
  // The number of the selected disk, turned into a drive by selected().
  std::optional<uint32_t> disk_;
  // The GUID of the selected volume. It goes before partition_ in focusVolume, so code that moves
  // the focus to a partition has to clear it.
  std::optional<std::string> volume_;
  // A number within the table of the disk in disk_, and meaningless without it.
  std::optional<uint32_t> partition_;
  bool leaving_ = false;
  bool noEffect_ = false;  // the command reports success and changes nothing
  std::string rawLine_;    // the line as written
};

}  // namespace

int diskpartMain(Context& ctx) {
  std::string script;
  bool fromScript = false;
  for (size_t i = 0; i < ctx.args.size(); ++i) {
    // "/s" counts only with a name after it; alone it falls into the error branch. The ++i below
    // steps over the name so that it isn't taken for a parameter.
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
  // One object serves the whole run, so a selection made on one line holds for the next ones.
  DiskPart dp(ctx);
  if (fromScript) {
    std::ifstream in(ctx.hostPath(script), std::ios::binary);
    if (!in) {
      print("\nDiskPart was unable to open the script file.\n");
      return kNoScript;
    }
    std::stringstream text;
    text << in.rdbuf();
    // The script is read whole and recorded before its first command runs, so the record is
    // complete even if a command fails halfway.
    ctx.recordScript(text.str());
    std::istringstream lines(text.str());
    std::string line;
    while (!dp.leaving() && std::getline(lines, line)) {
      // The file is opened in binary mode and getline leaves the carriage return of a Windows line
      // ending in place.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The first failing command ends the script and gives the program its exit code. Lines with
      // "noerr" return 0 and so never stop it.
      if (const int rc = dp.run(line); rc != 0) return rc;
    }
    return 0;
  }
  // Interactive: a prompt, then one command per line of standard input; a failing command does
  // not end the session.
  std::string line;
  print("\nDISKPART> ");
  // leaving() is tested first, so no further line is read after "exit". The end of the input ends
  // the session as well.
  while (!dp.leaving() && ctx.readLine(line)) {
    dp.run(line);
    // No prompt follows the farewell text of "exit".
    if (!dp.leaving()) print("\nDISKPART> ");
  }
  return 0;
}

}  // namespace standin
