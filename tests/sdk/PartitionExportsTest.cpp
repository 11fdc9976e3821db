// The partition layout and mode exports on simulated older-family devices whose LUN images are as
// large as their flash (64 MiB, units of 2048 sectors): a mode 21 device (CD-ROM LUN 0 at E:,
// secure LUN 1 at F:), a mode 7 device (secure LUN 0 at F:, public LUN 1 at E:) and one-LUN
// devices (mode 8 and 3 at E:).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "FormatTestSupport.h"
#include "MakerMachines.h"
#include "PasswordTestSupport.h"
#include "api/LibraryState.h"
#include "api/UdvExports.h"
#include "api/UdvRecords.h"
#include "device/DeviceSession.h"
#include "sim/Clock.h"
#include "sim/Fault.h"
#include "sim/SdkDevice.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"

namespace {

using namespace sdktest;

constexpr uint64_t kFlashBytes = 64ull << 20;
constexpr uint32_t kTotal = kFlashBytes / 512;  // 131072 sectors
constexpr uint32_t kUnit = 2048;
constexpr uint32_t kFirstDrive = 1;
constexpr uint32_t kSecondDrive = 2;
constexpr unsigned kA0 = 0xA0, kA1 = 0xA1;

nlohmann::json be32Patch(uint32_t at, uint32_t v, nlohmann::json into = nlohmann::json::object()) {
  for (uint32_t i = 0; i < 4; ++i) into[std::to_string(at + i)] = (v >> (8 * (3 - i))) & 0xFF;
  return into;
}

// The controller's fields: its flash, the first partition's size at INFO 508-511 (and a hidden
// area of `hidden` sectors), the sizes its LUNs report now, and `extra`.
nlohmann::json controller(uint32_t mode, uint32_t first, uint32_t hidden, const nlohmann::json& extra) {
  nlohmann::json info = be32Patch(508, first);
  if (hidden) {
    info["502"] = 'O';
    info["503"] = 'V';
    info = be32Patch(504, hidden, info);
  }
  nlohmann::json c = {
      {"family", "older"},
      {"mode", mode},
      {"rd", {{"layout", 0xB5}, {"unitSize", kUnit}, {"blockCount", kTotal / kUnit}, {"total", kTotal}}},
      {"areaSizes", {first, kTotal - hidden - first}},
      {"patches", {{"INFO", info}}}};
  for (const auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

// A FAT32 volume over the first `sectors` of `drive`, with no partition table: the builder
// formats a whole drive over its image, which here is the flash, while a LUN presents only its
// share of it.
void fitVolume(sim::Machine& m, uint32_t drive, uint64_t sectors) {
  std::string error;
  EXPECT_TRUE(sim::formatVolume({{m.drive(drive)->image().path(), 0, sectors * 512}}, "FAT32", "", &error)) << error;
}

// Mode 21: CD-ROM LUN 0 (drive 1, E:) of `cd` sectors, secure LUN 1 (drive 2, F:) behind it. The
// secure LUN's FAT32 volume fills what that LUN presents (the flash beside the CD-ROM LUN and the
// hidden area) in one partition, as the library's own format lays it out.
testsupport::ScopedMachine cdMachine(uint32_t cd = 8 * kUnit, uint32_t hidden = 0,
                                     const nlohmann::json& extra = nlohmann::json::object()) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    if (extra.contains("hid")) {
      // A user without the rights to pass commands through reaches the drive over HID only.
      b.system().osProductType = VER_NT_SERVER;
      b.system().administrator = false;
    }
    auto luns = sim::presets::sdkOlderDevice(kFirstDrive, 21, "cddev");
    for (auto& l : luns) l.capacityBytes = kFlashBytes;
    nlohmann::json first = luns[0].sections["sdk"];
    const nlohmann::json fields = controller(21, cd, hidden, extra);
    for (const auto& [k, v] : fields.items()) first[k] = v;
    luns[0].sections["sdk"] = first;
    luns[1].sections["sdk"]["secure"] = true;
    for (auto& l : luns) b.addDrive(l);
    constexpr uint32_t kPartitionStart = 2048;
    b.withLayout(kSecondDrive, {{"secure", "0x0C", kPartitionStart, kTotal - cd - hidden - kPartitionStart}}, false);
    sim::VolumeSpec cdrom;
    cdrom.partitions = {{kFirstDrive, 0}};
    cdrom.mountPoints = {"E:\\"};
    b.withVolume(cdrom);
    sim::VolumeSpec secure;
    secure.partitions = {{kSecondDrive, 1}};
    secure.fileSystem = "FAT32";
    secure.mountPoints = {"F:\\"};
    b.withVolume(secure);
  });
}

// Mode 7: secure LUN 0 (drive 1, F:), public LUN 1 (drive 2, E:) of `pub` sectors. Modes 8 and 3:
// one LUN (drive 1, E:). With `systemDisk` a disk of the machine's own at drive 0, where a scan of
// the drive numbers starts.
testsupport::ScopedMachine dataMachine(uint32_t mode, uint32_t pub = 16 * kUnit,
                                       const nlohmann::json& extra = nlohmann::json::object(),
                                       bool systemDisk = false) {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    if (systemDisk) b.addDrive(testsupport::small(sim::presets::sataDataSsd(0), 32ull << 20));
    auto luns = sim::presets::sdkOlderDevice(kFirstDrive, mode == 7 ? 7 : 3, "datadev");
    for (auto& l : luns) l.capacityBytes = kFlashBytes;
    nlohmann::json first = luns[0].sections["sdk"];
    const nlohmann::json fields = controller(mode, pub, 0, extra);
    for (const auto& [k, v] : fields.items()) first[k] = v;
    if (mode == 7) first["secure"] = true;
    luns[0].sections["sdk"] = first;
    for (auto& l : luns) b.addDrive(l);
    // Each LUN one volume over all it presents, as the maker's drives come.
    sim::VolumeSpec v;
    v.partitions = {{kFirstDrive, 0}};
    v.fileSystem = "FAT32";
    v.mountPoints = {mode == 7 ? "F:\\" : "E:\\"};
    b.withVolume(v);
    if (mode == 7) {
      v.partitions = {{kSecondDrive, 0}};
      v.mountPoints = {"E:\\"};
      b.withVolume(v);
    }
  });
}

// In mode 7 each LUN presents its share of the flash (the secure LUN the rest, the public LUN
// `pub`), and its volume holds no more than that.
void fitVolumes(sim::Machine& m, uint32_t pub = 16 * kUnit) {
  fitVolume(m, kFirstDrive, kTotal - pub);
  fitVolume(m, kSecondDrive, pub);
}

// Mode 3 with room for mode 7: public LUN 0 (drive 1, E:) and a LUN 1 (drive 2) that the drive
// shows only in a mode of two LUNs.
testsupport::ScopedMachine switchMachine() {
  return testsupport::ScopedMachine([&](sim::MachineBuilder& b) {
    auto luns = sim::presets::sdkOlderDevice(kFirstDrive, 7, "switchdev");
    for (auto& l : luns) l.capacityBytes = kFlashBytes;
    nlohmann::json first = luns[0].sections["sdk"];
    const nlohmann::json fields = controller(3, 0, 0, nlohmann::json::object());
    for (const auto& [k, v] : fields.items()) first[k] = v;
    first.erase("areaSizes");
    luns[0].sections["sdk"] = first;
    luns[1].sections["sdk"]["absent"] = true;
    for (auto& l : luns) b.addDrive(l);
    sim::VolumeSpec v;
    v.partitions = {{kFirstDrive, 0}};
    v.fileSystem = "FAT32";
    v.mountPoints = {"E:\\"};
    b.withVolume(v);
  });
}

// The tokens a fresh listing gives.
std::vector<UDV_TOKEN> listed() {
  UDV_CloseAPI();
  uint32_t version = 0;
  EXPECT_EQ(UDV_InitAPI(&version), 0u);
  std::vector<UDV_TOKEN> t(32);
  for (auto& k : t) k.size = sizeof(UDV_TOKEN);
  uint32_t count = 32;
  uint32_t none[1] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(UDV_ListTokens(reinterpret_cast<uint8_t*>(t.data()), &count, none, none, 0, 0), 0u);
  testing::internal::GetCapturedStdout();
  t.resize(count);
  return t;
}

// The letter of the drive's volume, 0 without one.
char letterOf(sim::Machine& m, uint32_t drive) {
  for (const auto& v : sim::listVolumes(m))
    if (v.extents.front().drive == drive) return v.letter();
  return 0;
}

UINT driveType(char letter) {
  const char root[4] = {letter, ':', '\\', 0};
  return GetDriveTypeA(root);
}

nlohmann::json sectionOf(sim::Machine& m) {
  return m.drives()[0]->spec().sections["sdk"];
}

std::vector<uint8_t> infoOf(char letter) {
  CSCSICommander c;
  c.SetTarget(static_cast<uint8_t>(letter), nullptr, 0);
  std::vector<uint8_t> p(528, 0);
  EXPECT_EQ(c.ReadInfoPage("INFO", p.data()), 0);
  return p;
}

uint32_t be32(const std::vector<uint8_t>& p, size_t at) {
  return (uint32_t(p[at]) << 24) | (uint32_t(p[at + 1]) << 16) | (uint32_t(p[at + 2]) << 8) | p[at + 3];
}

// The LUN's size in 512-byte sectors as READ CAPACITY(10) reports it.
uint64_t reportedSectors(char letter) {
  CSCSICommander c;
  c.SetTarget(static_cast<uint8_t>(letter), nullptr, 0);
  uint8_t r[8] = {};
  EXPECT_EQ(c.ReadCapacity10(r), 0);
  const uint64_t last = (uint64_t(r[0]) << 24) | (r[1] << 16) | (r[2] << 8) | r[3];
  const uint32_t block = (uint32_t(r[4]) << 24) | (r[5] << 16) | (r[6] << 8) | r[7];
  return (last + 1) * block / 512;
}

std::vector<sim::CommandRecord> commandsWith(sim::Machine& m, const std::string& prefix) {
  std::vector<sim::CommandRecord> out;
  for (const auto& r : m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT))
    if (hexOf(r.command).rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// The one resize command sent: its size and step count.
struct Resize {
  uint32_t size;
  uint8_t steps;
};
Resize resizeSent(sim::Machine& m) {
  const auto r = commandsWith(m, "0D 00 00 00 00 02");
  EXPECT_EQ(r.size(), 1u);
  if (r.empty()) return {0, 0};
  EXPECT_EQ(r[0].command[10], 0xA5);
  return {le32(r[0].command, 6), r[0].command[11]};
}

// The file system a flow wrote on the LUN's image, checked by fsck and lying within `sectors`.
void checkWithin(testsupport::ScopedMachine& m, uint32_t drive, uint32_t fileSystem, uint64_t sectors) {
  checkFileSystem(m, drive, fileSystem, sectors);
  const auto first = sectorsOf(*m, drive, 0, 1);
  if (fileSystem == 1)
    EXPECT_LE(uint64_t(le32(first, 454)) + le32(first, 458), sectors);
  else
    EXPECT_LE(le32(first, 72) | (uint64_t(le32(first, 76)) << 32), sectors);  // exFAT VolumeLength
}

void fill(sim::Machine& m, uint32_t drive, uint8_t value, uint32_t sectors = 256) {
  const std::vector<uint8_t> b(size_t(sectors) * 512, value);
  ASSERT_TRUE(m.drive(drive)->image().write(0, b.data(), b.size()));
}

bool allOf(const std::vector<uint8_t>& b, uint8_t v) {
  return std::all_of(b.begin(), b.end(), [&](uint8_t x) { return x == v; });
}

size_t indexOf(sim::Machine& m, const std::string& prefix, uint32_t drive = 0xFFFFFFFF) {
  const auto all = m.log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT);
  for (size_t i = 0; i < all.size(); ++i)
    if (hexOf(all[i].command).rfind(prefix, 0) == 0 && (drive == 0xFFFFFFFF || all[i].drive == drive)) return i;
  return SIZE_MAX;
}

// The requests the machine logs while the object lives, each with the time of the layer's
// virtual clock at which it came.
class Timeline {
 public:
  struct Stamp {
    sim::CommandRecord record;
    uint64_t ms;
  };
  explicit Timeline(sim::Machine& m) : m_(m) {
    m_.log().setObserver([this](const sim::CommandRecord& r) {
      stamps.push_back({r, sim::Clock::instance().nowMs()});
    });
  }
  ~Timeline() { m_.log().setObserver(nullptr); }
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  // The first request from `from` on whose command begins with `prefix` (on `drive`, when given).
  size_t find(const std::string& prefix, size_t from = 0, uint32_t drive = 0xFFFFFFFF) const {
    for (size_t i = from; i < stamps.size(); ++i)
      if (hexOf(stamps[i].record.command).rfind(prefix, 0) == 0 &&
          (drive == 0xFFFFFFFF || stamps[i].record.drive == drive))
        return i;
    return SIZE_MAX;
  }
  // The time that passed between request i and the one before it.
  uint64_t gapBefore(size_t i) const { return i > 0 && i < stamps.size() ? stamps[i].ms - stamps[i - 1].ms : 0; }
  uint64_t elapsed() const { return stamps.empty() ? 0 : stamps.back().ms - stamps.front().ms; }
  std::vector<Stamp> exchanges() const {
    std::vector<Stamp> out;
    for (const auto& s : stamps)
      if (s.record.note.rfind("HID exchange", 0) == 0) out.push_back(s);
    return out;
  }
  std::vector<Stamp> stamps;

 private:
  sim::Machine& m_;
};

class PartitionExports : public PasswordSuite {};

}  // namespace

TEST_F(PartitionExports, ArgumentsRefusedBeforeAnyCommand) {
  auto m = cdMachine();
  list();
  m->log().clear();
  const UDV_RESULT results[] = {
      UDV_ResizeCDPartition('E', 0, "CD", 1),
      UDV_ResizeCDPartition('E', kUnit, "CD", 3),
      UDV_ResizePublicPartition('E', 0, "P", "S", 1),
      UDV_ResizePublicPartition('E', kUnit, "P", nullptr, 1),
      UDV_ResizePublicPartition('E', kUnit, nullptr, "S", 1),
      UDV_ResizePublicPartition('E', kUnit, "P", "S", 3),
      UDV_ChangeMode('E', 5, kUnit, 0),
      UDV_ChangeMode('E', 7, 0, 0),
      UDV_ChangeMode_3_30('E', 7),
      UDV_SetDriveType('E', 2),
      UDV_ResizeHiddenArea('1', 1),
      UDV_SetDevice_MediaChanged('#'),
  };
  for (size_t i = 0; i < std::size(results); ++i) EXPECT_EQ(results[i], 20u) << i;
  EXPECT_EQ(m->log().forIoctl(IOCTL_SCSI_PASS_THROUGH_DIRECT).size(), 0u);
  UDV_CloseAPI();
  EXPECT_EQ(UDV_ResizeCDPartition('E', kUnit, "CD", 1), 75u);
  EXPECT_EQ(UDV_ChangeMode('E', 3, 0, 0), 75u);
}

TEST_F(PartitionExports, ResizeCdromAndFormatTheSecureLun) {
  // One sector above four units: five units for the CD-ROM LUN, the rest for the secure LUN.
  for (const uint32_t fileSystem : {1u, 2u, 0u}) {
    SCOPED_TRACE(fileSystem);
    auto m = cdMachine();
    list();
    fill(*m, kFirstDrive, 0x5C);
    m->log().clear();
    EXPECT_EQ(UDV_ResizeCDPartition('E', 4 * kUnit + 1, "NEWCD", fileSystem), 0u);
    const Resize r = resizeSent(*m);
    EXPECT_EQ(r.size, 5 * kUnit);
    EXPECT_EQ(r.steps, 8);  // the CD-ROM LUN's 8 units give the room
    const uint64_t secure = kTotal - 5 * kUnit;
    EXPECT_EQ(reportedSectors('E'), 5 * kUnit);
    EXPECT_EQ(reportedSectors('F'), secure);
    EXPECT_EQ(be32(infoOf('E'), 508), 5 * kUnit);
    // The CD-ROM LUN's start wiped over its former size (at most 128 sectors), in 2048-byte blocks.
    const auto wipes = commandsWith(*m, "2A");
    const auto cdWipe = std::find_if(wipes.begin(), wipes.end(), [](const auto& w) { return w.drive == kFirstDrive; });
    ASSERT_NE(cdWipe, wipes.end());
    EXPECT_EQ((cdWipe->command[7] << 8) | cdWipe->command[8], 32);
    EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 0, 128), 0));
    EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 128, 1), 0x5C));
    // Phase A emptied the secure LUN before the resize; the fresh file system follows it.
    EXPECT_LT(indexOf(*m, "2A", kSecondDrive), indexOf(*m, "0D 00 00 00 00 02"));
    EXPECT_LT(indexOf(*m, "0D 00 00 00 00 02"), indexOf(*m, "06 30"));
    if (fileSystem != 0) checkWithin(m, kSecondDrive, fileSystem, secure);
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ResizeCdromPauses) {
  // On a drive that is ready at once only the flow's own pauses pass: 1000 ms after phase A's
  // release, 2000 ms before a FAT format of the secure LUN, 1000 ms after the closing release and
  // 4000 ms after the media change.
  const struct {
    uint32_t fileSystem;
    uint64_t settle;
  } cases[] = {{1, 2000}, {2, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileSystem);
    auto m = cdMachine();
    list();
    Timeline t(*m);
    EXPECT_EQ(UDV_ResizeCDPartition('E', 4 * kUnit, "NEWCD", c.fileSystem), 0u);
    const size_t resize = t.find("0D 00 00 00 00 02");
    ASSERT_NE(resize, SIZE_MAX);
    EXPECT_EQ(t.gapBefore(resize), 1000u);
    EXPECT_EQ(t.stamps[resize - 1].record.drive, kSecondDrive);  // phase A's check and format
    // The readiness wait on the secure LUN after its lock, then its format.
    const size_t ready = t.find("00 00 00 00 00 00", resize, kSecondDrive);
    ASSERT_NE(ready, SIZE_MAX);
    const size_t format = t.find("", ready + 1, kSecondDrive);
    if (c.fileSystem == 0) {
      EXPECT_EQ(format, SIZE_MAX);
    } else {
      ASSERT_NE(format, SIZE_MAX);
      EXPECT_EQ(format, ready + 1);
      EXPECT_EQ(t.gapBefore(format), c.settle);
    }
    const size_t signal = t.find("06 30", resize);
    ASSERT_NE(signal, SIZE_MAX);
    EXPECT_EQ(t.gapBefore(signal), 1000u);
    ASSERT_LT(signal + 1, t.stamps.size());
    EXPECT_EQ(t.gapBefore(signal + 1), 4000u);
    EXPECT_EQ(hexOf(t.stamps[signal + 1].record.command).rfind("00 00 00 00 00 00", 0), 0u);
    EXPECT_EQ(t.elapsed(), 1000u + c.settle + 1000u + 4000u);
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ResizeCdromRoundsDownWhereTheSecureLunWouldVanish) {
  // A hidden area of 1000 sectors leaves room that is no multiple of the unit.
  auto m = cdMachine(8 * kUnit, 1000);
  list();
  const uint64_t room = kTotal - 1000;
  EXPECT_EQ(UDV_ResizeCDPartition('E', room - kUnit, "CD", 1), 0u);
  const Resize r = resizeSent(*m);
  EXPECT_EQ(r.size, (room - kUnit) / kUnit * kUnit);
  EXPECT_GE(room - r.size, kUnit);
  checkWithin(m, kSecondDrive, 1, room - r.size);
  // One sector more than room less a unit, and less than a unit, are refused before any resize.
  m->log().clear();
  EXPECT_EQ(UDV_ResizeCDPartition('E', room - kUnit + 1, "CD", 1), 20u);
  EXPECT_EQ(UDV_ResizeCDPartition('E', kUnit - 1, "CD", 1), 20u);
  EXPECT_EQ(countPrefix(*m, "0D 00 00 00 00 02"), 0u);
}

TEST_F(PartitionExports, ResizeCdromRefusals) {
  {
    SCOPED_TRACE("no CD-ROM LUN");
    auto m = dataMachine(7);
    list();
    EXPECT_EQ(UDV_ResizeCDPartition('E', kUnit, "CD", 1), 34u);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("a CD-ROM LUN without a secure LUN");
    auto m = cdMachine(8 * kUnit, 0, {{"mode", 30}});
    list();
    m->log().clear();
    EXPECT_EQ(UDV_ResizeCDPartition('E', kUnit, "CD", 1), 34u);
    EXPECT_EQ(countPrefix(*m, "0D"), 0u);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("a password");
    auto m = cdMachine(8 * kUnit, 0, {{"passwordState", kA1}});
    list();
    EXPECT_EQ(UDV_ResizeCDPartition('E', kUnit, "CD", 1), 49u);
    EXPECT_EQ(countPrefix(*m, "0D 00 00 00 00 02"), 0u);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("the drive refuses the resize");
    auto m = cdMachine(8 * kUnit, 0, {{"resizeRefused", true}});
    list();
    fill(*m, kSecondDrive, 0x77, 1);
    EXPECT_EQ(UDV_ResizeCDPartition('E', 4 * kUnit, "CD", 1), 78u);
    EXPECT_EQ(countPrefix(*m, "06 30"), 0u);
    EXPECT_EQ(reportedSectors('E'), 8 * kUnit);
    // The secure LUN is emptied before the drive is asked to resize: a refused resize finds none of
    // its old data left.
    EXPECT_EQ(sectorsOf(*m, kSecondDrive, 0, 1)[510], 0x55);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("the secure LUN's volume cannot be locked");
    auto m = cdMachine();
    list();
    fill(*m, kSecondDrive, 0x77, 1);
    failLocks(*m, kSecondDrive, 100);
    EXPECT_EQ(UDV_ResizeCDPartition('E', 4 * kUnit, "CD", 1), 50u);
    EXPECT_TRUE(allOf(sectorsOf(*m, kSecondDrive, 0, 1), 0x77));
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ResizesRefuseWhatTheyCannotFormatBeforeTheDriveChanges) {
  // The file system writers address 512-byte sectors: a resize whose data LUNs have 4096-byte
  // blocks is refused before the resize command and before any write, the division as it was.
  const struct {
    const char* what;
    std::function<testsupport::ScopedMachine()> machine;
    std::vector<uint32_t> dataDrives;
    std::function<UDV_RESULT()> call;
  } cases[] = {
      {"CD-ROM",
       [] { return cdMachine(); },
       {kSecondDrive},
       [] { return UDV_ResizeCDPartition('E', 4 * kUnit, "CD", 0); }},
      {"public in mode 7",
       [] { return dataMachine(7); },
       {kFirstDrive, kSecondDrive},
       [] { return UDV_ResizePublicPartition('E', 40000, "P", "S", 0); }},
      {"public in mode 8",
       [] { return dataMachine(8); },
       {kFirstDrive},
       [] { return UDV_ResizePublicPartition('E', 40000, "P", "S", 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = c.machine();
    for (const uint32_t drive : c.dataDrives) {
      m->drive(drive)->spec().sections["sdk"]["blockBytes"] = 4096;
      m->save(*m->drive(drive));
    }
    list();
    m->log().clear();
    EXPECT_EQ(c.call(), 81u);
    EXPECT_EQ(countPrefix(*m, "0D 00 00 00 00 02"), 0u);
    EXPECT_EQ(countPrefix(*m, "2A"), 0u);
    EXPECT_EQ(countPrefix(*m, "0E"), 0u);
    EXPECT_EQ(sectionOf(*m).value("passwordState", kA0), kA0);
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ResizesKeepTheDivisionWhereTheOldContentsCannotBeEmptied) {
  // The LUN that gives room is emptied before its extent moves; where that write fails the
  // resize is not sent and the failure is the answer, whatever file system follows.
  const struct {
    const char* what;
    std::function<testsupport::ScopedMachine()> machine;
    uint32_t emptied;
    std::function<UDV_RESULT()> call;
  } cases[] = {
      {"CD-ROM without a file system", [] { return cdMachine(); }, kSecondDrive,
       [] { return UDV_ResizeCDPartition('E', 4 * kUnit, "CD", 0); }},
      {"CD-ROM with FAT", [] { return cdMachine(); }, kSecondDrive,
       [] { return UDV_ResizeCDPartition('E', 4 * kUnit, "CD", 1); }},
      {"public in mode 7", [] { return dataMachine(7); }, kSecondDrive,
       [] { return UDV_ResizePublicPartition('E', 40000, "P", "S", 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = c.machine();
    list();
    sim::Fault f;
    f.kind = sim::Fault::Kind::CheckCondition;
    f.cdbPrefix = {0x2A};
    m->drive(c.emptied)->faults().add(f);
    m->log().clear();
    EXPECT_EQ(c.call(), 81u);
    EXPECT_EQ(countPrefix(*m, "0D 00 00 00 00 02"), 0u);
    EXPECT_EQ(countPrefix(*m, "06 30"), 0u);
    m->drive(c.emptied)->faults().clear();
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ResizeHiddenAreaWipesTheDataLuns) {
  auto m = dataMachine(7);
  list();
  fill(*m, kFirstDrive, 0x11);
  fill(*m, kSecondDrive, 0x22);
  EXPECT_EQ(UDV_ResizeHiddenArea('E', 1), 0u);
  const auto info = infoOf('E');
  EXPECT_EQ(bytesAt(info, 502, 2), "OV");
  EXPECT_EQ(be32(info, 504), kUnit);
  for (const uint32_t drive : {kFirstDrive, kSecondDrive}) {
    EXPECT_TRUE(allOf(sectorsOf(*m, drive, 0, 128), 0)) << drive;
    EXPECT_FALSE(allOf(sectorsOf(*m, drive, 128, 1), 0)) << drive;
  }
  // The hidden area may take what the public LUN leaves, and not a sector more.
  EXPECT_EQ(UDV_ResizeHiddenArea('E', kTotal - 16 * kUnit - kUnit + 1), 20u);
  UDV_CloseAPI();
}

TEST_F(PartitionExports, ResizeHiddenAreaKeepsItsSizeWhenTheWipeFails) {
  const struct {
    const char* what;
    nlohmann::json extra;
    bool lockFails;
    bool writeFails;
    UDV_RESULT result;
  } cases[] = {
      {"write-protected public LUN", nlohmann::json::object(), false, false, 84},
      {"the lock fails", nlohmann::json::object(), true, false, 50},
      {"the wipe fails", nlohmann::json::object(), false, true, 81},
      {"bound of the free flash", nlohmann::json::object(), false, false, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = dataMachine(7, 16 * kUnit, c.extra);
    if (c.result == 84) {
      m->drive(kSecondDrive)->spec().sections["sdk"]["writeProtect"] = true;
      m->save(*m->drive(kSecondDrive));
    }
    list();
    fill(*m, kSecondDrive, 0x22);
    if (c.lockFails) failLocks(*m, kSecondDrive, 100);
    if (c.writeFails)
      m->drive(kSecondDrive)->spec().sections["sdk"]["answers"] = nlohmann::json::array({failing("2A")});
    if (c.writeFails) m->save(*m->drive(kSecondDrive));
    const uint64_t size = c.result == 20 ? kTotal - 16 * kUnit + 1 : kUnit;
    EXPECT_EQ(UDV_ResizeHiddenArea('E', size), c.result);
    EXPECT_NE(bytesAt(infoOf('E'), 502, 2), "OV");
    if (c.result != 81) {
      EXPECT_TRUE(allOf(sectorsOf(*m, kSecondDrive, 0, 1), 0x22));
    }
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ResizePublicInModeSeven) {
  for (const uint32_t fileSystem : {1u, 2u, 0u}) {
    SCOPED_TRACE(fileSystem);
    auto m = dataMachine(7);
    list();
    fill(*m, kSecondDrive, 0x33);
    EXPECT_EQ(UDV_ResizePublicPartition('E', 40000, "PUBLIC", "SECURE", fileSystem), 0u);
    const Resize r = resizeSent(*m);
    EXPECT_EQ(r.size, 40960u);
    EXPECT_EQ(r.steps, 20);  // the secure LUN's 48 units
    const uint64_t secure = kTotal - 40960;
    EXPECT_EQ(reportedSectors('E'), 40960u);
    EXPECT_EQ(reportedSectors('F'), secure);
    if (fileSystem == 0) {
      EXPECT_TRUE(allOf(sectorsOf(*m, kSecondDrive, 0, 128), 0));
    } else {
      checkWithin(m, kSecondDrive, fileSystem, 40960);
      checkWithin(m, kFirstDrive, fileSystem, secure);
    }
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ResizePublicRefusals) {
  {
    SCOPED_TRACE("mode 3");
    auto m = dataMachine(3);
    list();
    EXPECT_EQ(UDV_ResizePublicPartition('E', kUnit, "P", "S", 1), 34u);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("the public volume cannot be locked");
    auto m = dataMachine(7);
    list();
    fill(*m, kSecondDrive, 0x33, 1);
    failLocks(*m, kSecondDrive, 100);
    EXPECT_EQ(UDV_ResizePublicPartition('E', 40000, "P", "S", 1), 50u);
    EXPECT_TRUE(allOf(sectorsOf(*m, kSecondDrive, 0, 1), 0x33));
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("above the flash less a unit");
    auto m = dataMachine(7);
    list();
    EXPECT_EQ(UDV_ResizePublicPartition('E', kTotal - kUnit + 1, "P", "S", 1), 20u);
    EXPECT_EQ(countPrefix(*m, "0D 00 00 00 00 02"), 0u);
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ResizePublicInModeEightUnderTheTemporaryPassword) {
  auto m = dataMachine(8);
  list();
  EXPECT_EQ(UDV_ResizePublicPartition('E', 40000, "PUBLIC", "SECURE", 1), 0u);
  const auto sets = commandsWith(*m, "0E 00 01");
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(bytesAt(sets[0].dataOut, 16, 4), "7193");  // set, then removed
  EXPECT_EQ(bytesAt(sets[1].dataOut, 0, 4), "7193");
  EXPECT_EQ(countPrefix(*m, "0E 00 00"), 3u);  // two login passes and the lock before the public area
  EXPECT_EQ(sectionOf(*m).value("passwordState", 0u), kA0);
  EXPECT_EQ(resizeSent(*m).size, 40960u);
  EXPECT_EQ(reportedSectors('E'), 40960u);
  checkWithin(m, kFirstDrive, 1, 40960);
}

TEST_F(PartitionExports, ModeEightRemovesTheTemporaryPasswordOnEveryWayOut) {
  const struct {
    const char* what;
    nlohmann::json extra;
    uint64_t size;
    nlohmann::json answers;
    UDV_RESULT result;
  } cases[] = {
      {"the size check", nlohmann::json::object(), kTotal, nlohmann::json::array(), 20},
      {"the drive refuses the resize", {{"resizeRefused", true}}, 40000, nlohmann::json::array(), 78},
      {"the status read before the resize", nlohmann::json::object(), 40000,
       nlohmann::json::array({failing("0D 00 00 00 08", 2, 1)}), 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = dataMachine(8, 16 * kUnit, c.extra);
    if (!c.answers.empty()) setAnswers(*m, c.answers);
    list();
    EXPECT_EQ(UDV_ResizePublicPartition('E', c.size, "P", "S", 1), c.result);
    EXPECT_EQ(sectionOf(*m).value("passwordState", 0u), kA0);
    EXPECT_EQ(sectionOf(*m).value("password", std::string()), "");
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, MediaChanged) {
  auto m = cdMachine();
  list();
  m->log().clear();
  EXPECT_EQ(UDV_SetDevice_MediaChanged('F'), 0u);
  EXPECT_EQ(countPrefix(*m, "06 30"), 1u);
  EXPECT_LT(indexOf(*m, "06 30"), indexOf(*m, "25"));
  // READ CAPACITY failing is not the export's concern; the media change failing is.
  setAnswers(*m, nlohmann::json::array({failing("25")}));
  EXPECT_EQ(UDV_SetDevice_MediaChanged('F'), 0u);
  setAnswers(*m, nlohmann::json::array({failing("06 30")}));
  EXPECT_EQ(UDV_SetDevice_MediaChanged('F'), 21u);
}

TEST_F(PartitionExports, MediaChangedOverHid) {
  // Over HID the LUN is the letter's place among the device's listed letters: neither a volume nor
  // the drive is asked for it.
  // The few exchanges' input reports come one each millisecond: well below this all together.
  constexpr uint64_t kReportsMs = 50;
  auto m = cdMachine(8 * kUnit, 0, {{"hid", {{"mode", 2}}}});
  list();
  ASSERT_EQ(sdk::state().hidMode, 1);
  for (const char letter : {'E', 'F', 'f'}) {
    SCOPED_TRACE(letter);
    Timeline t(*m);
    EXPECT_EQ(UDV_SetDevice_MediaChanged(static_cast<uint8_t>(letter)), 0u);
    const auto x = t.exchanges();
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(x[0].record.note, "HID exchange (INFO page)");  // the opening's family check
    EXPECT_EQ(hexOf(x[1].record.command).rfind("06 30 00 00", 0), 0u);
    EXPECT_EQ(hexOf(x[2].record.command).rfind("25 00 00 00", 0), 0u);
    // The pause, and nothing else waits: the input reports' polling intervals (1 ms each) come on
    // top.
    EXPECT_GE(x[2].ms - x[1].ms, 4000u);
    EXPECT_LT(x[2].ms - x[1].ms, 4000u + kReportsMs);
    EXPECT_GE(t.elapsed(), 4000u);
    EXPECT_LT(t.elapsed(), 4000u + kReportsMs);
    // Nothing goes through the pass-through road but the opening's INQUIRY.
    for (const auto& s : t.stamps)
      EXPECT_TRUE(s.record.ioctl != IOCTL_SCSI_PASS_THROUGH_DIRECT || s.record.command.at(0) == 0x12) << s.record.note;
  }
  {
    SCOPED_TRACE("a letter the device does not have");
    Timeline t(*m);
    EXPECT_EQ(UDV_SetDevice_MediaChanged('G'), 34u);
    EXPECT_TRUE(t.stamps.empty());
  }
  // The media change failing is reported over HID too; READ CAPACITY failing is not.
  setAnswers(*m, nlohmann::json::array({failing("25")}));
  EXPECT_EQ(UDV_SetDevice_MediaChanged('F'), 0u);
  setAnswers(*m, nlohmann::json::array({failing("06 30")}));
  {
    Timeline t(*m);
    EXPECT_EQ(UDV_SetDevice_MediaChanged('F'), 21u);
    const auto x = t.exchanges();
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(hexOf(x[1].record.command).rfind("06 30", 0), 0u);
    EXPECT_LT(t.elapsed(), kReportsMs);  // no pause
  }
}

TEST_F(PartitionExports, ChangeModeWritesTheInfoPage) {
  const struct {
    const char* what;
    uint32_t mode;
    uint64_t publicSize;
    uint64_t hiddenSize;
    UDV_RESULT result;
    uint64_t secureVolume = 0;  // the sectors of the secure LUN's volume (0: all the LUN presents)
  } cases[] = {
      {"mode 3 without a public size", 3, 0, 0, 0},
      // LUN 1 turns from the secure LUN into the public LUN of the new first-partition size.
      {"mode 7, sizes rounded up", 7, 3 * kUnit + 1, kUnit - 7, 0, 4 * kUnit},
      {"mode 7, LUN 1's volume a unit past its new size", 7, 3 * kUnit + 1, kUnit - 7, 20, 5 * kUnit},
      {"mode 7, LUN 1's volume over all it presents", 7, 3 * kUnit + 1, kUnit - 7, 20},
      {"mode 21 without a hidden area", 21, 8 * kUnit, 0, 0},
      {"mode 7 filling the flash", 7, kTotal - 2 * kUnit, kUnit, 20},
      {"mode 3, a hidden area leaving less than a unit", 3, 0, kTotal - kUnit + 1, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = cdMachine(8 * kUnit, 3 * kUnit);
    if (c.secureVolume) fitVolume(*m, kSecondDrive, c.secureVolume);
    list();
    fill(*m, kFirstDrive, 0x44);
    EXPECT_EQ(UDV_ChangeMode('E', c.mode, c.publicSize, c.hiddenSize), c.result);
    const auto info = infoOf('E');
    if (c.result != 0) {
      EXPECT_EQ(info[172], 21);
      EXPECT_EQ(be32(info, 504), 3 * kUnit);
      EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 0, 1), 0x44));
      UDV_CloseAPI();
      continue;
    }
    EXPECT_EQ(info[172], c.mode);
    EXPECT_EQ(info[304], 0xA0);
    EXPECT_EQ(info[305], 0xA0);
    EXPECT_EQ(be32(info, 508), c.mode == 3 ? 0 : (c.publicSize + kUnit - 1) / kUnit * kUnit);
    if (c.hiddenSize) {
      EXPECT_EQ(bytesAt(info, 502, 2), "OV");
      EXPECT_EQ(be32(info, 504), (c.hiddenSize + kUnit - 1) / kUnit * kUnit);
    } else {
      EXPECT_EQ(std::vector<uint8_t>(info.begin() + 502, info.begin() + 508), std::vector<uint8_t>(6, 0));
    }
    // The old layout's CD-ROM LUN is wiped.
    EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 0, 128), 0));
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, ChangeModeShowsTheNewLunsAfterTheMediaChange) {
  auto m = switchMachine();
  list();
  fill(*m, kFirstDrive, 0x5A, 512);
  EXPECT_FALSE(m->drive(kSecondDrive)->present());
  EXPECT_EQ(UDV_ChangeMode('E', 7, 16 * kUnit, kUnit), 0u);
  // The drive shows the new layout only once it is told its medium changed.
  EXPECT_FALSE(m->drive(kSecondDrive)->present());
  EXPECT_EQ(reportedSectors('E'), kTotal);
  EXPECT_EQ(UDV_SetDevice_MediaChanged('E'), 0u);
  ASSERT_TRUE(m->drive(kSecondDrive)->present());
  const char pub = letterOf(*m, kSecondDrive);
  ASSERT_NE(pub, 0);
  EXPECT_NE(pub, 'E');
  EXPECT_EQ(driveType(pub), static_cast<UINT>(DRIVE_REMOVABLE));
  // Mode 7: the secure LUN 0 after the public LUN 1 of the first partition and the hidden area.
  EXPECT_EQ(reportedSectors(pub), 16 * kUnit);
  EXPECT_EQ(reportedSectors('E'), kTotal - kUnit - 16 * kUnit);
  // The listing sees both LUNs in their roles.
  auto t = listed();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].lunCount, 2u);
  EXPECT_EQ(t[0].letters[0], 'E');
  EXPECT_EQ(t[0].letters[1], pub);
  EXPECT_EQ(t[0].secureLetter, 'E');
  EXPECT_EQ(t[0].publicLetter, pub);
  // LUN 0's data stayed in place (the mode change wipes only a CD-ROM LUN).
  EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 0, 512), 0x5A));

  // And back to mode 3: LUN 1 goes away with its volume; a handle open on it fails as on a removed
  // device.
  HANDLE h = CreateFileA("\\\\.\\PhysicalDrive2", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(UDV_ChangeMode('E', 3, 0, 0), 0u);
  EXPECT_TRUE(m->drive(kSecondDrive)->present());
  EXPECT_EQ(UDV_SetDevice_MediaChanged('E'), 0u);
  EXPECT_FALSE(m->drive(kSecondDrive)->present());
  GET_LENGTH_INFORMATION length{};
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  CloseHandle(h);
  EXPECT_EQ(driveType(pub), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  EXPECT_EQ(letterOf(*m, kSecondDrive), 0);
  EXPECT_EQ(reportedSectors('E'), kTotal);
  t = listed();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].lunCount, 1u);
  EXPECT_EQ(t[0].publicLetter, 'E');
  EXPECT_EQ(t[0].secureLetter, 0);
  EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 0, 512), 0x5A));
}

TEST_F(PartitionExports, ChangeModeTakenOverAtPowerOn) {
  auto m = switchMachine();
  // LUN 0 turns into the secure LUN of what the public LUN leaves: its volume holds no more.
  fitVolume(*m, kFirstDrive, kTotal - 16 * kUnit);
  list();
  EXPECT_EQ(UDV_ChangeMode('E', 7, 16 * kUnit, 0), 0u);
  UDV_CloseAPI();
  // Reopening the machine is no power cycle of the drive; the drive leaving and coming back is.
  m.reopen();
  EXPECT_FALSE(m->drive(kSecondDrive)->present());
  m->drive(kFirstDrive)->setPresent(false);
  m->drive(kFirstDrive)->setPresent(true);
  ASSERT_TRUE(m->drive(kSecondDrive)->present());
  const char pub = letterOf(*m, kSecondDrive);
  ASSERT_NE(pub, 0);
  EXPECT_EQ(reportedSectors(pub), 16 * kUnit);
  EXPECT_EQ(reportedSectors('E'), kTotal - 16 * kUnit);
  // The drive keeps showing its LUNs when the machine is opened again, and its letter returns.
  m.reopen();
  EXPECT_TRUE(m->drive(kSecondDrive)->present());
  EXPECT_EQ(letterOf(*m, kSecondDrive), pub);
  list();
  EXPECT_EQ(UDV_ChangeMode(pub, 3, 0, 0), 0u);
  UDV_CloseAPI();
  m->drive(kFirstDrive)->setPresent(false);
  m->drive(kFirstDrive)->setPresent(true);
  EXPECT_FALSE(m->drive(kSecondDrive)->present());
  m.reopen();
  EXPECT_FALSE(m->drive(kSecondDrive)->present());
  EXPECT_EQ(reportedSectors('E'), kTotal);
}

TEST_F(PartitionExports, ChangeModeBetweenPublicAndCdrom) {
  auto m = dataMachine(3, 0);
  list();
  EXPECT_EQ(UDV_ChangeMode_3_30('E', 30), 0u);
  auto info = infoOf('E');
  EXPECT_EQ(info[172], 30);
  EXPECT_EQ(be32(info, 508), kTotal);
  EXPECT_EQ(driveType('E'), static_cast<UINT>(DRIVE_REMOVABLE));
  // The page now names a CD-ROM LUN where the drive still presents a disk: refused.
  m->log().clear();
  EXPECT_EQ(UDV_ChangeMode_3_30('E', 3), 34u);
  EXPECT_EQ(countPrefix(*m, "06 06 01"), 0u);
  // Told of the media change, the drive presents its one LUN as a CD-ROM over the whole flash.
  EXPECT_EQ(UDV_SetDevice_MediaChanged('E'), 0u);
  EXPECT_EQ(driveType('E'), static_cast<UINT>(DRIVE_CDROM));
  EXPECT_EQ(reportedSectors('E'), kTotal);
  auto t = listed();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].cdromLetter, 'E');
  EXPECT_EQ(t[0].publicLetter, 0);
  // Now the way back to mode 3 is open; the CD-ROM LUN is wiped first.
  fill(*m, kFirstDrive, 0x3D, 256);
  EXPECT_EQ(UDV_ChangeMode_3_30('E', 3), 0u);
  EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 0, 128), 0));
  EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 128, 128), 0x3D));
  info = infoOf('E');
  EXPECT_EQ(info[172], 3);
  EXPECT_EQ(be32(info, 508), 0u);
  EXPECT_EQ(UDV_SetDevice_MediaChanged('E'), 0u);
  EXPECT_EQ(driveType('E'), static_cast<UINT>(DRIVE_REMOVABLE));
  EXPECT_EQ(reportedSectors('E'), kTotal);
  t = listed();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].publicLetter, 'E');
  EXPECT_EQ(t[0].cdromLetter, 0);
}

TEST_F(PartitionExports, ChangeModeBetweenPublicAndCdromNeedsTheDeviceInTheScan) {
  {
    SCOPED_TRACE("the scan finds no device");
    auto m = dataMachine(3, 0);
    list();
    // A LUN position beyond the four a device has: the scan passes the drive by.
    nlohmann::json patches = sectionOf(*m)["patches"];
    patches["DEFAULT"] = {{"385", 4}};
    setSdkKey(*m, "patches", patches);
    m->log().clear();
    EXPECT_EQ(UDV_ChangeMode_3_30('E', 30), 19u);
    EXPECT_EQ(countPrefix(*m, "06 06 01"), 0u);
    EXPECT_EQ(infoOf('E')[172], 3);
    UDV_CloseAPI();
  }
  {
    SCOPED_TRACE("no device the scan finds holds the drive");
    // Listed and called in index mode the export is given the drive's number, which the scan of
    // the letters does not find.
    auto m = dataMachine(3, 0, nlohmann::json::object(), true);
    ASSERT_EQ(initAndList(1), 1u);
    m->log().clear();
    EXPECT_EQ(UDV_ChangeMode_3_30(kFirstDrive, 30), 20u);
    EXPECT_GT(countPrefix(*m, "06 05 49 4E 46 4F"), 0u);  // the device was opened and its page read
    EXPECT_EQ(countPrefix(*m, "06 06 01"), 0u);
    UDV_CloseAPI();
    EXPECT_EQ(infoOf('E')[172], 3);
  }
}

TEST_F(PartitionExports, SetDriveTypeByMode) {
  const struct {
    const char* what;
    uint32_t mode;
    uint32_t lun;
    uint32_t type;
    UDV_RESULT result;
    uint8_t b304, b305;
  } cases[] = {
      {"mode 3 removable", 3, 0, 1, 0, 0xA0, 0xA1},       {"mode 3 fixed", 3, 0, 0, 0, 0xA1, 0xA0},
      {"mode 7 LUN 1 removable", 7, 1, 1, 0, 0xA1, 0x00}, {"mode 7 LUN 0 fixed", 7, 0, 0, 0, 0x00, 0xA0},
      {"mode 7 LUN 2", 7, 2, 1, 34, 0x00, 0x00},          {"mode 17 unchanged", 17, 0, 1, 0, 0x00, 0x00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = dataMachine(3, 0, {{"mode", c.mode}});
    list();
    // The LUN the drive names in its default page (a LUN beyond mode 7's two only after listing).
    nlohmann::json patches = sectionOf(*m)["patches"];
    patches["DEFAULT"] = {{"385", c.lun}};
    setSdkKey(*m, "patches", patches);
    // A partition table with one partition on the drive's LUN.
    std::vector<uint8_t> mbr(512, 0);
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    mbr[458] = 0x10;
    ASSERT_TRUE(m->drive(kFirstDrive)->image().write(0, mbr.data(), mbr.size()));
    m->log().clear();
    EXPECT_EQ(UDV_SetDriveType('E', c.type), c.result);
    EXPECT_EQ(countPrefix(*m, "06 06 01"), c.result == 0 ? 1u : 0u);
    const auto info = infoOf('E');
    EXPECT_EQ(info[304], c.b304);
    EXPECT_EQ(info[305], c.b305);
    UDV_CloseAPI();
  }
}

TEST_F(PartitionExports, SetDriveTypeReadsSectorZero) {
  auto m = dataMachine(3, 0);
  list();
  std::vector<uint8_t> sector(512, 0);
  ASSERT_TRUE(m->drive(kFirstDrive)->image().write(0, sector.data(), sector.size()));
  EXPECT_EQ(UDV_SetDriveType('E', 1), 91u);
  sector[510] = 0x55;
  sector[511] = 0xAA;
  ASSERT_TRUE(m->drive(kFirstDrive)->image().write(0, sector.data(), sector.size()));
  EXPECT_EQ(UDV_SetDriveType('E', 1), 92u);
  EXPECT_EQ(countPrefix(*m, "06 06 01"), 0u);
}

TEST_F(PartitionExports, ChangeModeFromCdromAndSecureToCdromAlone) {
  // Mode 21 with a hidden area: the single CD-ROM LUN of mode 30 takes the flash outside it.
  auto m = cdMachine(8 * kUnit, 3 * kUnit);
  list();
  fill(*m, kFirstDrive, 0x2E, 256);
  EXPECT_EQ(UDV_ChangeMode_3_30('E', 30), 0u);
  const auto info = infoOf('E');
  EXPECT_EQ(info[172], 30);
  EXPECT_EQ(be32(info, 508), kTotal - 3 * kUnit);
  // The old CD-ROM LUN's start is wiped over its size, at most 128 sectors.
  EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 0, 128), 0));
  EXPECT_TRUE(allOf(sectorsOf(*m, kFirstDrive, 128, 128), 0x2E));
  EXPECT_TRUE(m->drive(kSecondDrive)->present());
  EXPECT_EQ(UDV_SetDevice_MediaChanged('E'), 0u);
  EXPECT_FALSE(m->drive(kSecondDrive)->present());
  EXPECT_EQ(driveType('F'), static_cast<UINT>(DRIVE_NO_ROOT_DIR));
  EXPECT_EQ(driveType('E'), static_cast<UINT>(DRIVE_CDROM));
  EXPECT_EQ(reportedSectors('E'), kTotal - 3 * kUnit);
  const auto t = listed();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].lunCount, 1u);
  EXPECT_EQ(t[0].cdromLetter, 'E');
  EXPECT_EQ(t[0].secureLetter, 0);
}

TEST_F(PartitionExports, ResizeHiddenAreaWipesTheCdromLun) {
  auto m = cdMachine();
  list();
  fill(*m, kFirstDrive, 0x19, 256);
  fill(*m, kSecondDrive, 0x1A, 256);
  EXPECT_EQ(UDV_ResizeHiddenArea('F', kUnit), 0u);
  EXPECT_EQ(be32(infoOf('F'), 504), kUnit);
  for (const uint32_t drive : {kFirstDrive, kSecondDrive}) {
    EXPECT_TRUE(allOf(sectorsOf(*m, drive, 0, 128), 0)) << drive;
    EXPECT_FALSE(allOf(sectorsOf(*m, drive, 128, 1), 0)) << drive;
  }
  // The CD-ROM LUN in 2048-byte blocks.
  const auto wipes = commandsWith(*m, "2A");
  EXPECT_TRUE(std::any_of(wipes.begin(), wipes.end(), [](const auto& w) {
    return w.drive == kFirstDrive && ((w.command[7] << 8) | w.command[8]) == 32;
  }));
}

TEST_F(PartitionExports, SetDriveTypeRefusesACdromLetter) {
  auto m = cdMachine();
  list();
  m->log().clear();
  EXPECT_EQ(UDV_SetDriveType('E', 1), 20u);
  EXPECT_EQ(countPrefix(*m, "06 06 01"), 0u);
}

TEST_F(PartitionExports, ResizesUnderEachFailedStep) {
  // Each device command of a sound resize fails in turn in each way. A resize answers 0 only
  // with the new division and the LUN that moved emptied; any other answer is a failure code,
  // with the division as it was, or moved with the old contents of the LUN that gave room gone
  // from its start.
  const struct {
    const char* what;
    std::function<testsupport::ScopedMachine()> machine;
    char letter;             // the LUN whose size the resize sets
    uint32_t moved;          // the drive of the LUN that gives room
    uint64_t before, after;  // the set LUN's sectors
    std::function<UDV_RESULT()> call;
  } cases[] = {
      {"CD-ROM", [] { return cdMachine(); }, 'E', kSecondDrive, 8 * kUnit, 5 * kUnit,
       [] { return UDV_ResizeCDPartition('E', 4 * kUnit + 1, "CD", 1); }},
      {"public in mode 7", [] { return dataMachine(7); }, 'E', kSecondDrive, 16 * kUnit, 40960,
       [] { return UDV_ResizePublicPartition('E', 40000, "P", "S", 1); }},
  };
  for (const auto& c : cases) {
    std::vector<Step> steps;
    {
      auto m = c.machine();
      list();
      m->log().clear();
      ASSERT_EQ(c.call(), 0u);
      steps = stepsOf(*m);
      UDV_CloseAPI();
    }
    ASSERT_GT(steps.size(), 10u);
    for (size_t k = 0; k < steps.size(); ++k) {
      for (const StepFault& how : stepFaults()) {
        SCOPED_TRACE(testing::Message() << c.what << ": command " << k << " (" << steps[k].note << ") " << how.how);
        auto m = c.machine();
        list();
        fill(*m, c.moved, 0x6B, 1);
        failStep(*m, steps[k], how);
        const UDV_RESULT result = c.call();
        m->drive(kFirstDrive)->faults().clear();
        m->drive(kSecondDrive)->faults().clear();
        const uint64_t now = reportedSectors(c.letter);
        const bool emptied = !allOf(sectorsOf(*m, c.moved, 0, 1), 0x6B);
        if (result == 0) {
          EXPECT_EQ(now, c.after);
          EXPECT_TRUE(emptied);
        } else {
          EXPECT_TRUE(now == c.before || (now == c.after && emptied)) << "result " << result << ", " << now;
        }
        UDV_CloseAPI();
      }
    }
  }
}

TEST_F(PartitionExports, ModeEightResizeUnderEachFailedStep) {
  // Each device command of a sound mode-8 resize fails in turn in each way. The drive holds no
  // password before the resize and none after it, whatever failed: the temporary password with
  // which the flow opens the secure area leaves it on every way out. 0 comes only with the new
  // size.
  std::vector<Step> steps;
  {
    auto m = dataMachine(8);
    list();
    m->log().clear();
    ASSERT_EQ(UDV_ResizePublicPartition('E', 40000, "P", "S", 1), 0u);
    steps = stepsOf(*m);
    UDV_CloseAPI();
  }
  ASSERT_GT(steps.size(), 10u);
  size_t runs = 0;
  for (size_t k = 0; k < steps.size(); ++k) {
    for (const StepFault& how : stepFaults()) {
      SCOPED_TRACE(testing::Message() << "command " << k << " (" << steps[k].note << ") " << how.how);
      auto m = dataMachine(8);
      list();
      failStep(*m, steps[k], how);
      const UDV_RESULT result = UDV_ResizePublicPartition('E', 40000, "P", "S", 1);
      m->drive(kFirstDrive)->faults().clear();
      UDV_CloseAPI();
      m->drive(kFirstDrive)->setPresent(false);
      m->drive(kFirstDrive)->setPresent(true);
      const unsigned state = sectionOf(*m).value("passwordState", kA0);
      EXPECT_TRUE(state == kA0 || state == 0xA3) << "result " << result << ", state " << std::hex << state;
      EXPECT_EQ(sectionOf(*m).value("password", std::string()), "") << "result " << result;
      if (result == 0) {
        EXPECT_EQ(reportedSectors('E'), 40960u);
      }
      ++runs;
    }
  }
  std::printf("mode 8 public resize: %zu commands, %zu runs\n", steps.size(), runs);
}

TEST_F(PartitionExports, ModeChangeUnderEachFailedStep) {
  // The mode and sizes the INFO page holds and whether the old CD-ROM LUN kept its data. A mode
  // change empties the CD-ROM LUN before it writes the page: a failed page write leaves the old
  // mode with that LUN emptied, which its code names.
  const auto state = [](sim::Machine& m) {
    const auto info = infoOf('E');
    return "mode " + std::to_string(info[172]) + " public " + std::to_string(be32(info, 508)) + " hidden " +
           std::to_string(be32(info, 504)) + " CD-ROM " +
           (allOf(sectorsOf(m, kFirstDrive, 0, 128), 0x44) ? "kept" : "emptied");
  };
  // Judged after a power cycle, at which the drive takes the new page over: LUN 1 turns from the
  // secure LUN into the public LUN of the new first-partition size, and a volume on it that would
  // reach past that is refused before anything changes.
  const SweepFlow flow{"mode 21 to 7",
                       nullptr,
                       nullptr,
                       [] { return UDV_ChangeMode('E', 7, 3 * kUnit + 1, kUnit - 7); },
                       state,
                       {{"mode 21 public 16384 hidden 6144 CD-ROM emptied", {UDV_ERR_CDROM_WRITE, UDV_ERR_SET_STRING}}},
                       {}};
  const auto marked = [](sim::Machine& m) { fill(m, kFirstDrive, 0x44); };
  const auto volumeOf = [](uint64_t sectors) {
    return [sectors](sim::Machine& m) { fitVolume(m, kSecondDrive, sectors); };
  };
  const auto machine = [] { return cdMachine(8 * kUnit, 3 * kUnit); };
  const SweepCount n = sweep(flow, {{"LUN 1's volume within its new size", machine, marked, Outcome::Succeeds,
                                     volumeOf(4 * kUnit)},
                                    {"LUN 1's volume past its new size", machine, marked, Outcome::Refuses,
                                     volumeOf(5 * kUnit)}});
  std::printf("%s: %zu set-ups, up to %zu commands, %zu runs, %zu failure codes (%s)\n", flow.what.c_str(), n.setups,
              n.steps, n.runs, n.failures, n.table.c_str());
}

namespace {

// The INFO page the controller keeps (empty: the one it was built with) and whether the first
// LUN's start kept its marked data.
std::string pageAndStart(sim::Machine& m, uint8_t marked) {
  return "page " + sectionOf(m).value("infoPage", std::string()) + " start " +
         (allOf(sectorsOf(m, kFirstDrive, 0, 128), marked) ? "kept" : "changed");
}

// A partition table with one partition on the LUN of E: (`drive`), marked after it.
void tableAndMark(sim::Machine& m, uint32_t drive = kFirstDrive) {
  fill(m, drive, 0x3D, 128);
  std::vector<uint8_t> mbr(512, 0x3D);
  std::fill(mbr.begin() + 446, mbr.end(), 0);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  mbr[450] = 0x0C;
  mbr[454] = 0x80;  // from sector 128, 16 sectors
  mbr[458] = 0x10;
  ASSERT_TRUE(m.drive(drive)->image().write(0, mbr.data(), mbr.size()));
}

}  // namespace

TEST_F(PartitionExports, ModeAndTypeChangesUnderEachFailedStep) {
  // Each device command of a sound mode change between CD-ROM and public and of a sound drive
  // type change fails in turn, over the drives each reaches; each run is judged after a power
  // cycle (at which the drive takes over a rewritten page) by the page the controller keeps, the
  // layout its LUNs then show and the first LUN's start. 0 only with the new page; a failure
  // leaves the old page, the old CD-ROM LUN's start wiped at most (the mode change wipes it before
  // it writes the page); a drive whose sector 0 holds no partition table is refused untouched.
  const auto marked = [](sim::Machine& m) { fill(m, kFirstDrive, 0x3D, 128); };
  const SweepFlow toCdrom{"mode 3 or 21 to 30",
                          nullptr,
                          nullptr,
                          [] { return UDV_ChangeMode_3_30('E', 30); },
                          [](sim::Machine& m) { return pageAndStart(m, 0x3D); },
                          {},
                          {}};
  const SweepFlow removable{"drive type removable",
                            nullptr,
                            nullptr,
                            [] { return UDV_SetDriveType('E', 1); },
                            [](sim::Machine& m) { return pageAndStart(m, 0x3D); },
                            {},
                            {}};
  const struct {
    const SweepFlow& flow;
    std::vector<SweepSetup> table;
  } sweeps[] = {
      {toCdrom, {{"mode 3", [] { return dataMachine(3, 0); }, marked, Outcome::Succeeds}}},
      {removable,
       {{"mode 3, a partition table", [] { return dataMachine(3, 0); }, [](sim::Machine& m) { tableAndMark(m); },
         Outcome::Succeeds},
        {"mode 7, a partition table", [] { return dataMachine(7); },
         [](sim::Machine& m) { tableAndMark(m, kSecondDrive); }, Outcome::Succeeds,
         [](sim::Machine& m) { fitVolumes(m); }},
        {"mode 3, no partition table", [] { return dataMachine(3, 0); }, marked, Outcome::Refuses}}},
  };
  for (const auto& s : sweeps) {
    const SweepCount n = sweep(s.flow, s.table);
    std::printf("%s: %zu set-ups, up to %zu commands, %zu runs, %zu failure codes (%s)\n", s.flow.what.c_str(),
                n.setups, n.steps, n.runs, n.failures, n.table.c_str());
  }
}

namespace {

// The mode-8 resize sweep, one case a file system: each case runs minutes.
class ModeEightResize : public PartitionExports, public testing::WithParamInterface<uint32_t> {};

}  // namespace

TEST_P(ModeEightResize, OverDrivesUnderEachFailedStep) {
  // Each device command of a sound mode-8 public resize fails in turn, over drives of each file
  // system, of 512 and 4096-byte blocks, holding the owner's password, and answering the password
  // status in full with nonsense; each run judged after a power cycle by the division the drive
  // holds and whether it holds a password. 0 only with the new division; a failure leaves the old
  // one or the new one (the resize command went through), and never a password: the temporary one
  // the flow opens the secure area with leaves on every way out. A drive the resize can judge
  // first is refused untouched.
  const auto state = [](sim::Machine& m) {
    const nlohmann::json s = sectionOf(m);
    const std::string p = s.value("password", std::string());
    return "public " + std::to_string(be32(infoOf('E'), 508)) + " areas " +
           (s.contains("areaSizes") ? s["areaSizes"].dump() : std::string("[]")) +
           (p.empty()                     ? " no password"
            : p == padded("Secret-7", 16) ? " the owner's password"
                                          : " another password");
  };
  const std::string divided = "public 40960 areas [40960," + std::to_string(kTotal - 40960) + "] no password";
  const auto drive = [](const std::string& what, Outcome outcome, const nlohmann::json& answers, uint32_t block,
                        bool owner) {
    return SweepSetup{what, [] { return dataMachine(8); },
                      [answers, block, owner](sim::Machine& m) {
                        if (block != 512) {
                          m.drive(kFirstDrive)->spec().sections["sdk"]["blockBytes"] = block;
                          m.save(*m.drive(kFirstDrive));
                        }
                        if (owner) {
                          setSdkKey(m, "password", padded("Secret-7", 16));
                          setSdkKey(m, "passwordState", kA1);
                        }
                        if (!answers.empty()) setAnswers(m, answers);
                      },
                      outcome,
                      // The public area's volume fits what the LUN shows while it is locked.
                      [](sim::Machine& m) { fitVolume(m, kFirstDrive, 16 * kUnit); },
                      false};
  };
  const nlohmann::json none = nlohmann::json::array();
  const nlohmann::json zeros8 = {{{"cdb", "0D 00 00 00 08"}, {"data", "00 00 00 00 00 00 00 00"}}};
  const nlohmann::json ones8 = {{{"cdb", "0D 00 00 00 08"}, {"data", "FF FF FF FF FF FF FF FF"}}};
  const uint32_t fileSystem = GetParam();
  std::vector<SweepSetup> table = {drive("512-byte blocks", Outcome::Succeeds, none, 512, false)};
  if (fileSystem == 1) {
    // The drives the resize can judge first, refused alike whatever the file system.
    table.push_back(drive("4096-byte blocks", Outcome::Refuses, none, 4096, false));
    table.push_back(drive("the owner's password", Outcome::Refuses, none, 512, true));
    table.push_back(drive("status all 0x00", Outcome::Refuses, zeros8, 512, false));
    table.push_back(drive("status all 0xFF", Outcome::Refuses, ones8, 512, false));
  }
  const SweepFlow flow{"mode 8 public resize, file system " + std::to_string(fileSystem),
                       nullptr,
                       nullptr,
                       [fileSystem] { return UDV_ResizePublicPartition('E', 40000, "P", "S", fileSystem); },
                       state,
                       {{divided, {}}},
                       {}};
  const SweepCount n = sweep(flow, table);
  std::printf("%s: %zu set-ups, up to %zu commands, %zu runs, %zu failure codes (%s)\n", flow.what.c_str(), n.setups,
              n.steps, n.runs, n.failures, n.table.c_str());
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ModeEightResize, testing::Values(0u, 1u, 2u));
