#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "sim/FileStamp.h"
#include "sim/FileWatch.h"
#include "sim/Machine.h"
#include "sim/PartitionTable.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"
#include "volume/ExtentDevice.h"
#include "volume/FileSystems.h"

namespace sim {

namespace {

constexpr const char* kConfigFile = "volumes.json";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// "{...}", lower case, from a GUID with or without braces.
std::string normalGuid(const std::string& g) {
  std::string s = lower(g);
  if (!s.empty() && s.front() == '{') s.erase(s.begin());
  if (!s.empty() && s.back() == '}') s.pop_back();
  return "{" + s + "}";
}

// Partition types that Windows does not mount: the Microsoft reserved partition, the LDM
// metadata and data partitions of dynamic disks (their volumes come from the configuration), and
// the empty, extended and LDM slots of an MBR.
bool mountable(const PartitionTable& t, const PartitionEntry& e) {
  if (t.style == PartitionTable::Style::Gpt) {
    static const char* const kHidden[] = {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE",
                                          "5808C8AA-7E8F-42E0-85D2-E1E90434CFB3",
                                          "AF9B60A0-1431-4F62-BC68-3311714A69AD"};
    return std::none_of(std::begin(kHidden), std::end(kHidden), [&e](const char* h) { return e.typeGuid == h; });
  }
  return e.mbrType != 0x00 && e.mbrType != 0x05 && e.mbrType != 0x0F && e.mbrType != 0x85 && e.mbrType != 0x42;
}

uint64_t fnv1a(const std::string& text, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// A GUID made from a text that names the partition, for volumes that have no GUID of their own.
std::string guidFromText(const std::string& text) {
  const uint64_t a = fnv1a(text, 0xCBF29CE484222325ull), b = fnv1a(text, 0x84222325CBF29CE4ull);
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08x-%04x-4%03x-%04x-%012llx}", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0x0FFF),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

struct Partition {
  uint32_t drive = 0;
  PartitionTable::Style style = PartitionTable::Style::Raw;
  std::string diskId;
  PartitionEntry entry;
  bool mountable = false;
  bool claimed = false;
  uint64_t offset() const { return entry.startSector * 512; }
};

// On GPT disks a basic volume is named after its partition's GUID, as Windows names it; on MBR
// disks after the disk signature and the partition's place.
std::string derivedGuid(const Partition& p) {
  if (p.style == PartitionTable::Style::Gpt && !p.entry.uuid.empty()) return normalGuid(p.entry.uuid);
  return guidFromText("mbr:" + p.diskId + ":" + std::to_string(p.drive) + ":" + std::to_string(p.offset()));
}

// A FAT or exFAT boot sector: a jump, a power-of-two sector size and the file system's name.
bool bootSector(const uint8_t* b) {
  if (b[510] != 0x55 || b[511] != 0xAA || (b[0] != 0xEB && b[0] != 0xE9)) return false;
  if (std::memcmp(b + 3, "EXFAT   ", 8) == 0) return true;
  const unsigned sector = b[11] | (b[12] << 8);
  if (sector < 512 || sector > 4096 || (sector & (sector - 1))) return false;
  return std::memcmp(b + 54, "FAT", 3) == 0 || std::memcmp(b + 82, "FAT32", 5) == 0;
}

bool bootSectorAtStart(Drive& d) {
  uint8_t b[512] = {};
  return d.image().size() >= sizeof b && d.image().read(0, b, sizeof b) && bootSector(b);
}

// Set by another process of the machine; read under the lock that its writer takes (a section
// read holds it), without a copy of the whole description at every volume look-up.
bool offlineNow(const Drive& d) {
  bool offline = false;
  d.readSection("", [&](const nlohmann::json*) { offline = d.spec().offline; });
  return offline;
}

std::vector<Partition> partitionsOf(Machine& m) {
  std::vector<Partition> out;
  m.refreshDiskStates();
  for (Drive* d : m.drives()) {
    // An offline disk's volumes are not mounted.
    if (!d->present() || offlineNow(*d)) continue;
    // Windows mounts removable media without a partition table, and discs, as one volume over
    // the whole drive.
    // A table kept from an earlier look gives the first sector too, unchanged since.
    const bool cdrom = sdk::isCdromLun(*d);
    PartitionTable t;
    uint8_t first[512];
    const bool kept = !cdrom && keptPartitionTable(d->image().path(), t, first);
    const bool wholeDrive = cdrom || (kept ? bootSector(first) : bootSectorAtStart(*d));
    const bool table = !wholeDrive && (kept || readPartitionTable(d->image().path(), t)) && !t.partitions.empty();
    // A LUN of the maker's devices is removable media too: blank or wiped, it is still one (raw)
    // volume over the whole drive and keeps its letter.
    if (!table && (wholeDrive || sdk::isDevice(*d))) {
      Partition p;
      p.drive = d->number();
      p.entry.number = 0;
      p.entry.startSector = 0;
      p.entry.sectors = d->image().size() / 512;
      p.mountable = true;
      out.push_back(std::move(p));
      continue;
    }
    if (!table) continue;
    for (const auto& e : t.partitions) {
      Partition p;
      p.drive = d->number();
      p.style = t.style;
      p.diskId = t.diskId;
      p.entry = e;
      p.mountable = mountable(t, e);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// "c:" or "c:\data" to "C:\DATA\" for comparing mount points.
std::string mountKey(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  if (path.empty() || path.back() != '\\') path.push_back('\\');
  return upper(path);
}

}  // namespace

std::string Volume::name() const {
  return "\\\\?\\Volume" + guid + "\\";
}

char Volume::letter() const {
  for (const auto& p : mountPoints)
    if (p.size() == 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\')
      return static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  return 0;
}

uint64_t Volume::size() const {
  uint64_t n = 0;
  for (const auto& e : extents) n += e.length;
  return n;
}

namespace {

// The bytes of the file open at `fd`, from its start.
bool readAll(int fd, std::string& text) {
  text.clear();
  char buf[16384];
  ssize_t n = 0;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) text.append(buf, static_cast<size_t>(n));
  return n == 0;
}

// A volume path is looked up at every open, and so is the configuration. Its parse is kept with
// the text it came from and given again only while the file holds that very text, read again
// unless the file's stamp shows it untouched since it was last compared (sim/FileStamp.h): a
// change by any process or tool is seen at the next look-up. The kept file stays open, so that the text is
// read again without opening it while the path still names that file (a file put in its place,
// as a save does, is another one, which is read afresh).
struct KeptConfig {
  std::string text;
  std::vector<VolumeConfig> volumes;
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  FileStamp stamp;  // the file's, when it was last found to hold the text
  int64_t stampAt = 0;
};
std::mutex keptConfigMutex;
std::map<std::string, KeptConfig> keptConfigs;
std::string keptConfigScratch;  // the text read again, under keptConfigMutex
constexpr size_t kKeptConfigs = 64;

void forgetConfigs() {
  for (auto& [path, kept] : keptConfigs)
    if (kept.fd >= 0) ::close(kept.fd);
  keptConfigs.clear();
}

// Whether the file at `path` is still the kept one and holds its very text. The caller holds
// keptConfigMutex.
bool stillKept(KeptConfig& k, const std::string& path) {
  const int64_t at = fileClockNow();
  struct stat st {};
  if (k.fd < 0 || ::stat(path.c_str(), &st) != 0 || st.st_dev != k.device || st.st_ino != k.inode ||
      static_cast<uint64_t>(st.st_size) != k.text.size())
    return false;
  const FileStamp stamp = FileStamp::of(st);
  if (settledSince(k.stamp, k.stampAt, stamp)) return true;
  // One byte more than the text: a file that grew since the look-up is not taken for it.
  std::string& now = keptConfigScratch;
  now.resize(k.text.size() + 1);
  if (::pread(k.fd, now.data(), now.size(), 0) != static_cast<ssize_t>(k.text.size()) ||
      std::memcmp(now.data(), k.text.data(), k.text.size()) != 0)
    return false;
  k.stamp = stamp;
  k.stampAt = at;
  return true;
}

}  // namespace

std::vector<VolumeConfig> loadVolumeConfig(const std::filesystem::path& stateDir, std::string* error) {
  std::vector<VolumeConfig> out;
  std::string text;
  // As the path's own joining makes it, without taking the folder apart at every look-up.
  std::string key = stateDir.native();
  if (!key.empty() && key.back() != '/') key += '/';
  key += kConfigFile;
  {
    std::lock_guard<std::mutex> lock(keptConfigMutex);
    const auto found = keptConfigs.find(key);
    if (found != keptConfigs.end() && stillKept(found->second, key)) return found->second.volumes;
  }
  // Opened before it is read: what is kept is the text of the file that stays open.
  KeptConfig kept;
  kept.fd = ::open(key.c_str(), O_RDONLY | O_CLOEXEC);
  kept.stampAt = fileClockNow();
  struct stat st {};
  if (kept.fd >= 0 && ::fstat(kept.fd, &st) == 0) {
    kept.device = st.st_dev;
    kept.inode = st.st_ino;
    kept.stamp = FileStamp::of(st);
  } else if (kept.fd >= 0) {
    ::close(kept.fd);
    kept.fd = -1;
  }
  if (kept.fd < 0 || !readAll(kept.fd, text)) {
    if (kept.fd >= 0) ::close(kept.fd);
    return out;  // only the volumes of its partitions
  }
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    for (const auto& vj : j.value("volumes", nlohmann::json::array())) {
      VolumeConfig v;
      for (const auto& pj : vj.at("partitions"))
        v.partitions.push_back({pj.at("drive").get<uint32_t>(), pj.at("offset").get<uint64_t>()});
      v.guid = vj.value("guid", std::string());
      v.mountPoints = vj.value("mountPoints", std::vector<std::string>());
      v.bitLocker = vj.value("bitLocker", kBitLockerOff);
      if (!v.partitions.empty()) out.push_back(std::move(v));
    }
  } catch (const std::exception& e) {
    ::close(kept.fd);
    if (error) *error = std::string("unreadable ") + kConfigFile + ": " + e.what();
    out.clear();
    return out;  // an unreadable file is read, and refused, again next time
  }
  kept.text = std::move(text);
  kept.volumes = out;
  std::lock_guard<std::mutex> lock(keptConfigMutex);
  if (const auto found = keptConfigs.find(key); found != keptConfigs.end()) {
    if (found->second.fd >= 0) ::close(found->second.fd);
    keptConfigs.erase(found);
  }
  if (keptConfigs.size() >= kKeptConfigs) forgetConfigs();
  keptConfigs.emplace(key, std::move(kept));
  return out;
}

bool saveVolumeConfig(const std::filesystem::path& stateDir, const std::vector<VolumeConfig>& volumes,
                      std::string* error) {
  nlohmann::json j;
  j["volumes"] = nlohmann::json::array();
  for (const auto& v : volumes) {
    nlohmann::json vj;
    vj["partitions"] = nlohmann::json::array();
    for (const auto& p : v.partitions) vj["partitions"].push_back({{"drive", p.drive}, {"offset", p.offset}});
    if (!v.guid.empty()) vj["guid"] = v.guid;
    vj["mountPoints"] = v.mountPoints;
    vj["bitLocker"] = v.bitLocker;
    j["volumes"].push_back(vj);
  }
  // Written beside and renamed, so that a reader never sees half a file.
  const auto tmp = stateDir / (std::string(kConfigFile) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << j.dump(2) << '\n';
    if (!out) {
      if (error) *error = "cannot write " + tmp.string();
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, stateDir / kConfigFile, ec);
  if (ec && error) *error = "cannot write " + (stateDir / kConfigFile).string();
  return !ec;
}

namespace {

std::vector<Volume> buildListing(Machine& m) {
  std::vector<Partition> parts = partitionsOf(m);
  std::vector<Volume> out;
  for (const auto& cfg : loadVolumeConfig(m.stateDir())) {
    Volume v;
    std::vector<Partition*> used;
    for (const auto& ref : cfg.partitions) {
      auto it = std::find_if(parts.begin(), parts.end(), [&ref](const Partition& p) {
        return !p.claimed && p.drive == ref.drive && p.offset() == ref.offset;
      });
      // A LUN of the maker's devices is removable media: its letter stays with it when a format
      // replaces its volume (a whole-drive volume given a partition table goes to its first
      // partition, a partition whose table was overwritten by a whole-drive file system to that).
      if (it == parts.end() && cfg.partitions.size() == 1)
        if (Drive* d = m.drive(ref.drive); d && sdk::isDevice(*d))
          it = std::find_if(parts.begin(), parts.end(),
                            [&ref](const Partition& p) { return !p.claimed && p.drive == ref.drive && p.mountable; });
      if (it == parts.end()) break;
      used.push_back(&*it);
      v.extents.push_back({it->drive, it->offset(), it->entry.sectors * 512});
    }
    if (used.size() != cfg.partitions.size()) continue;
    for (Partition* p : used) p->claimed = true;
    v.guid = cfg.guid.empty() ? derivedGuid(*used.front()) : normalGuid(cfg.guid);
    v.mountPoints = cfg.mountPoints;
    v.bitLocker = cfg.bitLocker;
    out.push_back(std::move(v));
  }
  for (const auto& p : parts) {
    if (p.claimed || !p.mountable) continue;
    Volume v;
    v.guid = derivedGuid(p);
    v.extents.push_back({p.drive, p.offset(), p.entry.sectors * 512});
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) {
    return std::make_pair(a.extents.front().drive, a.extents.front().offset) <
           std::make_pair(b.extents.front().drive, b.extents.front().offset);
  });
  // A copied partition table repeats its GUIDs; Windows would still name every volume apart.
  for (size_t i = 0; i < out.size(); ++i)
    for (size_t k = 0; k < i; ++k)
      if (out[k].guid == out[i].guid) {
        out[i].guid = guidFromText(out[i].guid + ":" + std::to_string(out[i].extents.front().drive) + ":" +
                                   std::to_string(out[i].extents.front().offset));
        k = static_cast<size_t>(-1);  // check the new name against all again
      }
  return out;
}

// What the listing takes from this process's own view of a drive rather than from a file.
struct DriveLook {
  const Drive* drive = nullptr;
  uint32_t number = 0;
  bool present = false, offline = false, device = false, cdrom = false;
  uint64_t imageSize = 0;
  int imageDescriptor = -1;
  std::string image;
  bool operator==(const DriveLook& o) const {
    return drive == o.drive && number == o.number && present == o.present && offline == o.offline &&
           device == o.device && cdrom == o.cdrom && imageSize == o.imageSize &&
           imageDescriptor == o.imageDescriptor && image == o.image;
  }
};

std::vector<DriveLook> looksOf(Machine& m) {
  std::vector<DriveLook> out;
  for (Drive* d : m.drives()) {
    DriveLook l;
    l.drive = d;
    l.number = d->number();
    l.present = d->present();
    l.offline = offlineNow(*d);
    l.device = sdk::isDevice(*d);
    l.cdrom = l.device && sdk::isCdromLun(*d);
    l.imageSize = d->image().size();
    l.imageDescriptor = d->image().descriptor();
    l.image = d->image().path().native();
    out.push_back(std::move(l));
  }
  return out;
}

// The volume list is looked up at every open of a volume (each command of a program that opens a
// drive by its letter), and building it looks at the machine description, the volume
// configuration and every drive's image. It is kept with the drives' looks it was built from and
// a watch over those files, set before they were read: it is given again while this process sees
// the drives as it did and no file changed since, and built afresh otherwise.
// One machine's (a process serves one at a time), so that a process holds one watch at most.
struct KeptListing {
  const Machine* machine = nullptr;
  std::string stateDir;
  std::vector<DriveLook> looks;
  std::vector<Volume> volumes;
  FileWatch watch;
};
std::mutex keptListingMutex;
// Never destroyed: a thread still running at exit may open a volume.
KeptListing& theKeptListing() {
  static KeptListing& kept = *new KeptListing;
  return kept;
}

// Calls `use` with the list of `m`'s volumes, under keptListingMutex: `use` copies what it needs
// and calls nothing of the simulator.
template <typename Use>
void withListing(Machine& m, Use&& use) {
  KeptListing& keptListing = theKeptListing();
  std::vector<DriveLook> looks = looksOf(m);
  KeptListing kept;
  bool watched = false;
  {
    std::lock_guard<std::mutex> lock(keptListingMutex);
    if (keptListing.machine == &m && keptListing.stateDir == m.stateDir().native() && keptListing.looks == looks) {
      if (keptListing.watch.unchanged()) {
        use(keptListing.volumes);
        return;
      }
      // Bytes written to the same files (a drive written through its volume): the watch goes
      // on, without being set again at every open.
      if (keptListing.watch.renew()) {
        kept.watch = std::move(keptListing.watch);
        watched = true;
      }
    }
  }
  // Built outside the lock: the build takes the drives' and the files' locks of its own.
  kept.machine = &m;
  kept.stateDir = m.stateDir().native();
  if (!watched) {
    std::vector<std::string> files = {(m.stateDir() / "machine.json").native(),
                                      (m.stateDir() / kConfigFile).native()};
    std::vector<int> descriptors;
    for (const DriveLook& l : looks) {
      files.push_back(l.image);
      if (l.imageDescriptor >= 0) descriptors.push_back(l.imageDescriptor);
    }
    watched = kept.watch.set(files, descriptors);
  }
  kept.volumes = buildListing(m);
  kept.looks = std::move(looks);
  std::lock_guard<std::mutex> lock(keptListingMutex);
  use(kept.volumes);
  if (watched) keptListing = std::move(kept);
}

}  // namespace

std::vector<Volume> listVolumes(Machine& m) {
  std::vector<Volume> out;
  withListing(m, [&](const std::vector<Volume>& all) { out = all; });
  return out;
}

std::optional<Volume> findVolumeByGuid(Machine& m, const std::string& guid) {
  const std::string key = normalGuid(guid);
  std::optional<Volume> found;
  withListing(m, [&](const std::vector<Volume>& all) {
    for (const auto& v : all)
      if (v.guid == key) {
        found = v;
        return;
      }
  });
  return found;
}

std::string volumeDeviceName(Machine& m, const std::string& guid) {
  const std::string key = normalGuid(guid);
  const auto volumes = listVolumes(m);
  for (size_t i = 0; i < volumes.size(); ++i)
    if (volumes[i].guid == key) return "\\Device\\HarddiskVolume" + std::to_string(i + 1);
  return {};
}

std::optional<Volume> findVolumeByLetter(Machine& m, char letter) {
  const char key = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  std::optional<Volume> found;
  if (key)
    withListing(m, [&](const std::vector<Volume>& all) {
      for (const auto& v : all)
        if (v.letter() == key) {
          found = v;
          return;
        }
    });
  return found;
}

std::optional<Volume> volumeForPath(Machine& m, const std::string& path, std::string* rest) {
  std::string below;
  std::optional<Volume> found;
  const std::string low = lower(path);
  if ((low.rfind("\\\\?\\volume{", 0) == 0 || low.rfind("\\\\.\\volume{", 0) == 0) && path.size() >= 48 &&
      path[47] == '}') {
    found = findVolumeByGuid(m, path.substr(10, 38));
    below = path.substr(48);
  } else if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':') {
    const std::string key = mountKey(path);
    size_t best = 0;
    for (auto& v : listVolumes(m))
      for (const auto& mp : v.mountPoints) {
        const std::string k = mountKey(mp);
        if (k.size() > best && key.compare(0, k.size(), k) == 0) {
          best = k.size();
          found = v;
          below = path.size() > k.size() ? path.substr(k.size()) : std::string();
        }
      }
  }
  if (found && rest) {
    std::replace(below.begin(), below.end(), '\\', '/');
    while (!below.empty() && below.front() == '/') below.erase(below.begin());
    while (!below.empty() && below.back() == '/') below.pop_back();
    *rest = below;
  }
  return found;
}

std::vector<ImageExtent> imageExtents(Machine& m, const Volume& v) {
  std::vector<ImageExtent> out;
  for (const auto& e : v.extents) {
    Drive* d = m.drive(e.drive);
    if (!d) return {};
    out.push_back({d->image().path(), e.offset, e.length});
  }
  return out;
}

bool readFileSystem(const std::vector<ImageExtent>& extents, FileSystemInfo& out) {
  volume::ExtentDevice dev(extents, false);
  if (!dev.ok()) return false;
  FileSystemInfo info;
  if (volume::readNtfs(dev, info) || volume::readExFat(dev, info) || volume::readFat(dev, info)) {
    out = info;
    return true;
  }
  return false;
}

bool readFileSystem(Machine& m, const Volume& v, FileSystemInfo& out) {
  const auto extents = imageExtents(m, v);
  return !extents.empty() && readFileSystem(extents, out);
}

}  // namespace sim
