// The volumes of the simulated machine: which partitions are volumes, their names and mount
// points, and their file systems as the host's own tools read them from the images.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "TestMachine.h"
#include "VolumeMachine.h"
#include "sim/FileStamp.h"
#include "sim/FileWatch.h"
#include "sim/PartitionTable.h"
#include "sim/Volume.h"
#include "sim/VolumeFiles.h"

using testsupport::ScopedMachine;

namespace {

std::optional<sim::Volume> volumeAt(sim::Machine& m, uint32_t drive, uint32_t partition) {
  sim::PartitionTable t;
  if (!sim::readPartitionTable(m.drive(drive)->image().path(), t)) return std::nullopt;
  for (const auto& p : t.partitions)
    if (p.number == partition)
      for (auto& v : sim::listVolumes(m))
        if (v.extents.front().drive == drive && v.extents.front().offset == p.startSector * 512) return v;
  return std::nullopt;
}

// Zeros over the first 34 and the last 33 sectors, as a raw write of a wipe leaves them; the
// status of the tool. One command a call: only the first of a list gets the host's PATH.
int wipeTableEnds(const std::string& image) {
  int status = -1;
  const auto size = std::filesystem::file_size(image);
  testsupport::runCommand("dd if=/dev/zero of='" + image + "' bs=512 count=34 conv=notrunc status=none", &status);
  if (status == 0)
    testsupport::runCommand("dd if=/dev/zero of='" + image + "' bs=512 count=33 seek=" +
                                std::to_string(size / 512 - 33) + " conv=notrunc status=none",
                            &status);
  return status;
}

std::string textOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(SimVolume, PartitionsBecomeVolumesWithTheirConfiguredNamesAndMountPoints) {
  ScopedMachine m(testsupport::volumeMachine);
  const auto volumes = sim::listVolumes(*m);
  // Nine volumes: the reserved partition is none, the spanned volume is one of two partitions.
  ASSERT_EQ(volumes.size(), 9u);

  sim::PartitionTable t0;
  ASSERT_TRUE(sim::readPartitionTable(m->drive(0)->image().path(), t0));
  // A GPT volume is named after its partition's GUID, as Windows names basic volumes.
  EXPECT_EQ(
      volumes[0].guid, "{" + [&] {
        std::string g = t0.partitions[0].uuid;
        std::transform(g.begin(), g.end(), g.begin(), ::tolower);
        return g;
      }() + "}");
  EXPECT_EQ(volumes[0].name(), "\\\\?\\Volume" + volumes[0].guid + "\\");

  const auto media = volumeAt(*m, 0, 4);
  ASSERT_TRUE(media);
  EXPECT_EQ(media->mountPoints, (std::vector<std::string>{"C:\\Media\\", "M:\\"}));
  EXPECT_EQ(media->letter(), 'M');
  EXPECT_EQ(media->bitLocker, 3);

  const auto span = volumeAt(*m, 1, 1);
  ASSERT_TRUE(span);
  ASSERT_EQ(span->extents.size(), 2u);
  EXPECT_EQ(span->extents[1].drive, 2u);
  EXPECT_EQ(span->extents[0].length + span->extents[1].length, 64ull << 20);
  EXPECT_EQ(span->letter(), 'S');

  // An unconfigured partition is a volume without mount points and with protection off.
  const auto spare = volumeAt(*m, 1, 3);
  ASSERT_TRUE(spare);
  EXPECT_TRUE(spare->mountPoints.empty());
  EXPECT_EQ(spare->bitLocker, sim::kBitLockerOff);

  // Names stay the same from one listing to the next, and every one is different.
  const auto again = sim::listVolumes(*m);
  for (size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(again[i].guid, volumes[i].guid);
    for (size_t k = 0; k < i; ++k) EXPECT_NE(volumes[k].guid, volumes[i].guid);
  }
}

TEST(SimVolume, MbrVolumesSkipTheExtendedPartitionAndVanishWithTheirDrive) {
  ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
    b.withLayout(0, {{"", "0x07", 0, 8 * 2048}, {"", "0x0c", 0, 8 * 2048}, {"", "0x05", 0, 0}}, false);
  });
  ASSERT_TRUE(m.ptr());
  const auto volumes = sim::listVolumes(*m);
  // The two primary partitions; the extended container is no volume.
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_NE(volumes[0].guid, volumes[1].guid);
  EXPECT_EQ(volumes[0].guid.size(), 38u);
  EXPECT_EQ(sim::listVolumes(*m)[1].guid, volumes[1].guid);

  m->drive(0)->setPresent(false);
  EXPECT_TRUE(sim::listVolumes(*m).empty());
}

TEST(SimVolume, PathsReachTheVolumeOfTheDeepestMountPoint) {
  ScopedMachine m(testsupport::volumeMachine);
  const auto c = sim::findVolumeByLetter(*m, 'c');
  const auto media = sim::findVolumeByLetter(*m, 'M');
  ASSERT_TRUE(c && media);
  struct Case {
    std::string path;
    std::string guid;
    std::string rest;
  } cases[] = {
      {"C:\\Windows\\System32", c->guid, "Windows/System32"},
      {"c:\\media\\Songs\\a.mp3", media->guid, "Songs/a.mp3"},
      {"C:\\Media", media->guid, ""},
      {"C:\\MediaPlayer\\x", c->guid, "MediaPlayer/x"},
      {"M:\\", media->guid, ""},
      {c->name() + "Users", c->guid, "Users"},
  };
  for (const auto& k : cases) {
    std::string rest = "unset";
    const auto v = sim::volumeForPath(*m, k.path, &rest);
    ASSERT_TRUE(v) << k.path;
    EXPECT_EQ(v->guid, k.guid) << k.path;
    EXPECT_EQ(rest, k.rest) << k.path;
  }
  EXPECT_FALSE(sim::volumeForPath(*m, "Z:\\x"));
  EXPECT_FALSE(sim::volumeForPath(*m, "\\\\?\\Volume{00000000-0000-0000-0000-000000000000}\\"));
}

TEST(SimVolume, FileSystemsReadAsTheHostToolsReadThem) {
  ScopedMachine m(testsupport::volumeMachine);
  struct Case {
    char letterOrDrive;  // a letter, or '0' for the EFI partition of drive 0
    const char* type;
    const char* label;
    const char* tool;  // %s is the extracted volume
    const char* totalKey;
    const char* freeKey;
  } cases[] = {
      {'C', "NTFS", "Windows", "ntfsinfo -m %s", "Volume Size in Clusters:", "Free Clusters:"},
      {'S', "NTFS", "Span", "ntfsinfo -m %s", "Volume Size in Clusters:", "Free Clusters:"},
      {'M', "exFAT", "Media", "dump.exfat %s", "Total Clusters:", "Free Clusters:"},
      {'0', "FAT32", "", "fsck.fat -n -v %s", "", ""},
  };
  for (const auto& k : cases) {
    const auto v = k.letterOrDrive == '0' ? volumeAt(*m, 0, 1) : sim::findVolumeByLetter(*m, k.letterOrDrive);
    ASSERT_TRUE(v) << k.type;
    sim::FileSystemInfo fs;
    ASSERT_TRUE(sim::readFileSystem(*m, *v, fs)) << k.type;
    EXPECT_EQ(fs.type, k.type);
    EXPECT_EQ(fs.label, k.label);

    const auto file = testsupport::extractVolume(*m, *v, m.dir() / "volume.img");
    ASSERT_FALSE(file.empty());
    char command[512];
    std::snprintf(command, sizeof command, k.tool, file.c_str());
    const std::string out = testsupport::runCommand(command);
    if (std::string(k.type) == "FAT32") {
      // "N files, used/total clusters"
      const size_t slash = out.find('/', out.find(" files, "));
      ASSERT_NE(slash, std::string::npos) << out;
      const int64_t used = testsupport::numberAfter(out, " files, ");
      const int64_t total = testsupport::numberAfter(out.substr(slash), "/");
      EXPECT_EQ(fs.totalClusters, static_cast<uint64_t>(total)) << out;
      EXPECT_EQ(fs.freeClusters, static_cast<uint64_t>(total - used)) << out;
    } else {
      EXPECT_EQ(fs.totalClusters, static_cast<uint64_t>(testsupport::numberAfter(out, k.totalKey))) << out;
      EXPECT_EQ(fs.freeClusters, static_cast<uint64_t>(testsupport::numberAfter(out, k.freeKey))) << out;
    }
    EXPECT_GT(fs.freeClusters, 0u);
    EXPECT_LT(fs.freeClusters, fs.totalClusters);
  }
  // Unformatted partitions hold no file system.
  sim::FileSystemInfo raw;
  EXPECT_FALSE(sim::readFileSystem(*m, *sim::findVolumeByLetter(*m, 'R'), raw));
}

TEST(SimVolume, CopiedFilesAreReadBackByTheHostTools) {
  ScopedMachine m(testsupport::volumeMachine);
  const auto host = m.dir() / "note.txt";
  std::ofstream(host) << "written by the program\n";

  const auto c = sim::findVolumeByLetter(*m, 'C');
  std::string error;
  ASSERT_TRUE(sim::copyFileToVolume(sim::imageExtents(*m, *c), "Users\\Public\\note.txt", host, &error)) << error;
  const auto ntfs = testsupport::extractVolume(*m, *c, m.dir() / "c.img");
  EXPECT_EQ(testsupport::runCommand("ntfscat " + ntfs.string() + " /Users/Public/note.txt"),
            "written by the program\n");
  int status = -1;
  testsupport::runCommand("ntfsfix -n " + ntfs.string(), &status);
  EXPECT_EQ(status, 0);

  const auto efi = volumeAt(*m, 0, 1);
  ASSERT_TRUE(sim::copyFileToVolume(sim::imageExtents(*m, *efi), "EFI\\Boot\\note.txt", host, &error)) << error;
  const std::string image = m->drive(0)->image().path().string() + "@@" + std::to_string(efi->extents[0].offset);
  EXPECT_EQ(testsupport::runCommand("mtype -i " + image + " ::/EFI/Boot/note.txt"), "written by the program\n");
  const auto fat = testsupport::extractVolume(*m, *efi, m.dir() / "efi.img");
  testsupport::runCommand("fsck.fat -n " + fat.string(), &status);
  EXPECT_EQ(status, 0);

  // Volumes without a writable file system refuse, with a reason.
  EXPECT_FALSE(sim::copyFileToVolume(sim::imageExtents(*m, *sim::findVolumeByLetter(*m, 'R')), "x", host, &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(sim::copyFileToVolume(sim::imageExtents(*m, *sim::findVolumeByLetter(*m, 'M')), "x", host, &error));
  EXPECT_NE(error.find("exFAT"), std::string::npos) << error;
}

TEST(SimVolume, DefaultMachineHasAFormattedWindowsSystemDrive) {
  testsupport::TempDir dir;
  std::string error;
  auto m = sim::createDefaultMachine(dir.path() / "machine", &error);
  ASSERT_TRUE(m) << error;

  const auto c = sim::findVolumeByLetter(*m, 'C');
  ASSERT_TRUE(c);
  sim::FileSystemInfo fs;
  ASSERT_TRUE(sim::readFileSystem(*m, *c, fs));
  EXPECT_EQ(fs.type, "NTFS");
  // What the Windows check of a clone looks for is in the image and in the letter folder.
  const auto ntfs = testsupport::extractVolume(*m, *c, dir.path() / "c.img");
  const std::string system32 = testsupport::runCommand("ntfsls -p /Windows/System32 " + ntfs.string());
  const std::string config = testsupport::runCommand("ntfsls -p /Windows/System32/config " + ntfs.string());
  const std::string root = testsupport::runCommand("ntfsls " + ntfs.string());
  for (const char* name : {"ntoskrnl.exe", "smss.exe", "winload.exe", "winload.efi"}) {
    EXPECT_NE(system32.find(name), std::string::npos) << name << "\n" << system32;
    EXPECT_TRUE(std::filesystem::exists(m->letterFolder('C') / "Windows" / "System32" / name)) << name;
  }
  for (const char* hive : {"SYSTEM", "SOFTWARE", "SAM", "SECURITY", "DEFAULT"})
    EXPECT_NE(config.find(hive), std::string::npos) << hive;
  for (const char* folder : {"Windows", "Program Files", "Users", "ProgramData"}) {
    EXPECT_NE(root.find(folder), std::string::npos) << folder;
    EXPECT_TRUE(std::filesystem::is_directory(m->letterFolder('C') / folder)) << folder;
  }

  // The EFI partition is FAT32 without a letter; the recovery partition is NTFS without a letter,
  // holding the recovery image.
  const auto efi = volumeAt(*m, 0, 1);
  ASSERT_TRUE(efi && efi->mountPoints.empty());
  ASSERT_TRUE(sim::readFileSystem(*m, *efi, fs));
  EXPECT_EQ(fs.type, "FAT32");
  const std::string image = m->drive(0)->image().path().string() + "@@" + std::to_string(efi->extents[0].offset);
  EXPECT_NE(testsupport::runCommand("mdir -b -i " + image + " ::/EFI/Boot").find("bootx64.efi"), std::string::npos);
  const auto recovery = volumeAt(*m, 0, 4);
  ASSERT_TRUE(recovery && recovery->mountPoints.empty());
  ASSERT_TRUE(sim::readFileSystem(*m, *recovery, fs));
  EXPECT_EQ(fs.type, "NTFS");
  const auto winre = testsupport::extractVolume(*m, *recovery, dir.path() / "recovery.img");
  const std::string reFolder = testsupport::runCommand("ntfsls -p /Recovery/WindowsRE " + winre.string());
  for (const char* name : {"Winre.wim", "ReAgent.xml"}) EXPECT_NE(reFolder.find(name), std::string::npos) << name;
  EXPECT_FALSE(volumeAt(*m, 0, 2));  // the reserved partition
}

// A table read once is not taken for the next read after an independent tool changed it: a
// partition renamed, moved or added by sgdisk, the image replaced by a changed copy under its
// name, and the table wiped, are each seen at the very next read, and so are the volumes over it.
TEST(SimVolume, TablesChangedByOtherToolsAreSeenAtTheNextRead) {
  ScopedMachine m(testsupport::volumeMachine);
  const std::string image = m->drive(2)->image().path().string();
  sim::PartitionTable t;
  const struct {
    const char* what;
    const char* change;  // sgdisk options, or empty to wipe both ends of the image
    size_t partitions;
    const char* secondName;
  } cases[] = {
      {"rename", "-c 2:Renamed", 2, "Renamed"},
      {"move", "-d 2 -n 2:81920:+8M -c 2:Moved", 2, "Moved"},
      {"add", "-n 3:0:+4M -c 3:Third", 3, "Moved"},
      {"replace", "", 3, "Replaced"},
      {"wipe", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sim::readPartitionTable(image, t));  // the table as it stands, read and kept
    int status = -1;
    if (*c.change) {
      testsupport::runCommand("sgdisk " + std::string(c.change) + " '" + image + "'", &status);
    } else if (c.partitions) {
      // A changed copy put in the image's place: the same name, another file. One command a
      // call: only the first of a list gets the host's PATH.
      const std::string copy = "'" + image + ".new'";
      testsupport::runCommand("cp --sparse=always '" + image + "' " + copy, &status);
      if (status == 0) testsupport::runCommand("sgdisk -c 2:Replaced " + copy, &status);
      if (status == 0) testsupport::runCommand("mv " + copy + " '" + image + "'", &status);
    } else {
      status = wipeTableEnds(image);
    }
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(sim::readPartitionTable(image, t));
    ASSERT_EQ(t.partitions.size(), c.partitions);
    if (c.partitions >= 2) {
      EXPECT_EQ(t.style, sim::PartitionTable::Style::Gpt);
      EXPECT_EQ(t.partitions[1].name, c.secondName);
    } else {
      EXPECT_EQ(t.style, sim::PartitionTable::Style::Raw);
      for (const auto& v : sim::listVolumes(*m)) EXPECT_NE(v.extents.front().drive, 2u) << v.name();
    }
  }
}

// A kept copy is trusted from the file's stamp alone only when nothing of the stamp moved and the
// file's last change lies more than a margin before the look that compared the bytes: 100 ms for
// times with nanoseconds, 2 s for times kept in whole seconds.
TEST(SimFileStamp, TrustedOnlyWhenUnchangedAndChangedWellBeforeTheLook) {
  constexpr int64_t kMs = 1'000'000, kS = 1'000'000'000;
  sim::FileStamp fine;
  fine.device = 1;
  fine.inode = 2;
  fine.size = 10;
  fine.modified = fine.changed = 1000 * kS + 123 * kMs;
  sim::FileStamp whole = fine;
  whole.modified = whole.changed = 1000 * kS;
  const auto with = [](sim::FileStamp s, int64_t sim::FileStamp::*field, int64_t by) {
    s.*field += by;
    return s;
  };
  sim::FileStamp otherInode = fine;
  otherInode.inode = 3;
  const struct {
    const char* what;
    sim::FileStamp kept;
    int64_t lookAfterChange;  // ns from the kept stamp's change to the look that compared
    sim::FileStamp now;
    bool trusted;
  } cases[] = {
      {"unchanged, looked at a second after the change", fine, kS, fine, true},
      {"unchanged, looked at just past the margin", fine, 100 * kMs + 1, fine, true},
      {"unchanged, looked at the margin's end", fine, 100 * kMs, fine, false},
      {"unchanged, looked at within a tick", fine, 5 * kMs, fine, false},
      {"unchanged, looked at before the change", fine, -kS, fine, false},
      {"whole seconds, looked at 1.5 s after", whole, kS + kS / 2, whole, false},
      {"whole seconds, looked at 2.5 s after", whole, 2 * kS + kS / 2, whole, true},
      {"changed since", fine, kS, with(fine, &sim::FileStamp::changed, 1), false},
      {"modified since", fine, kS, with(fine, &sim::FileStamp::modified, 1), false},
      {"another length", fine, kS, with(fine, &sim::FileStamp::size, -1), false},
      {"another file", fine, kS, otherInode, false},
      {"never looked at", sim::FileStamp{}, kS, sim::FileStamp{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sim::settledSince(c.kept, c.kept.changed + c.lookAfterChange, c.now), c.trusted) << c.what;
}

// Once the configuration and an image have stood unchanged for a while, their look-ups trust the
// files' stamps without reading them; a change made after that, in place and to the same length,
// is still seen at the very next look-up: a letter in the configuration, a partition's name, and
// both ends of the image wiped.
TEST(SimVolume, ChangesAfterAQuietSpellAreSeenAtTheNextLookUp) {
  enum class Change { Letter, Name, Wipe };
  for (const Change change : {Change::Letter, Change::Name, Change::Wipe}) {
    SCOPED_TRACE(static_cast<int>(change));
    ScopedMachine m(testsupport::volumeMachine);
    const std::string image = m->drive(2)->image().path().string();
    const auto config = m->stateDir() / "volumes.json";
    // Longer than a file must stand unchanged before its stamp is trusted.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sim::PartitionTable t;
    for (int look = 0; look < 2; ++look) {  // the bytes compared, then the stamps trusted
      ASSERT_TRUE(sim::findVolumeByLetter(*m, 'P'));
      ASSERT_TRUE(sim::readPartitionTable(image, t));
      ASSERT_EQ(t.partitions.size(), 2u);
    }
    int status = 0;
    if (change == Change::Letter) {
      std::string text = textOf(config);
      const auto at = text.find("\"P:");
      ASSERT_NE(at, std::string::npos);
      text[at + 1] = 'Q';
      std::fstream(config, std::ios::in | std::ios::out) << text;  // in place, not truncated
    } else if (change == Change::Name) {
      testsupport::runCommand("sgdisk -c 2:Renamed '" + image + "'", &status);
    } else {
      status = wipeTableEnds(image);
    }
    ASSERT_EQ(status, 0);
    // The volume list first: it asks for the table as kept before the table is read on its own.
    EXPECT_EQ(static_cast<bool>(sim::findVolumeByLetter(*m, 'P')), change == Change::Name);
    EXPECT_EQ(static_cast<bool>(sim::findVolumeByLetter(*m, 'Q')), change == Change::Letter);
    ASSERT_TRUE(sim::readPartitionTable(image, t));
    if (change == Change::Wipe) {
      EXPECT_TRUE(t.partitions.empty());
    } else {
      ASSERT_EQ(t.partitions.size(), 2u);
      EXPECT_EQ(t.partitions[1].name, change == Change::Name ? "Renamed" : "Pinned");
    }
  }
}

// The volume configuration is read again whenever its text changed, however the other process
// wrote it: in place with the same length (as a letter change leaves it), in place longer or
// shorter, or as a new file renamed over it (the file read before keeps the old text); and bytes
// added after the text that was read are read too.
TEST(SimVolume, ConfigurationChangedByAnotherProcessIsSeenAtTheNextLookUp) {
  enum class How { InPlace, Longer, Shorter, Renamed };
  const std::pair<const char*, How> cases[] = {{"in place", How::InPlace},
                                               {"longer", How::Longer},
                                               {"shorter", How::Shorter},
                                               {"renamed over it", How::Renamed}};
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    ScopedMachine m(testsupport::volumeMachine);
    ASSERT_TRUE(sim::findVolumeByLetter(*m, 'P'));
    const auto file = m->stateDir() / "volumes.json";
    std::string text = textOf(file);
    const auto at = text.find("\"P:");
    ASSERT_NE(at, std::string::npos);
    text[at + 1] = 'Q';
    ASSERT_EQ(text.back(), '\n');
    if (how == How::Longer) text += "\n";
    if (how == How::Shorter) text.pop_back();
    if (how == How::Renamed) {
      const auto beside = m->stateDir() / "volumes.json.new";
      std::ofstream(beside, std::ios::trunc) << text;
      std::filesystem::rename(beside, file);
    } else {
      std::ofstream(file, std::ios::trunc) << text;
    }
    EXPECT_FALSE(sim::findVolumeByLetter(*m, 'P'));
    const auto moved = sim::findVolumeByLetter(*m, 'Q');
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->extents.front().drive, 2u);
    // Bytes added after the text that was read make it unreadable.
    std::ofstream(file, std::ios::app) << "x";
    std::string error;
    EXPECT_TRUE(sim::loadVolumeConfig(m->stateDir(), &error).empty());
    EXPECT_NE(error.find("unreadable"), std::string::npos) << error;
  }
}

// A watch over a few files notes every change to them, by any path and of any kind, and the
// creation of a watched name that was missing; other files of the folder and reads are no change.
// A file watched through its descriptor is followed whatever its name comes to stand for. Once
// noted, a change stays noted; a change to the bytes or attributes of the same files can be taken
// as seen and the watch goes on, one that gave a name to another file cannot.
TEST(SimFileWatch, NotesEveryChangeOfAWatchedFileAndNoneOfItsNeighbours) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("qsten2-filewatch-" + std::to_string(::getpid()));
  const fs::path dir = root / "state", elsewhere = root / "elsewhere";
  const auto write = [](const fs::path& p, const char* text, std::ios::openmode mode) {
    std::ofstream(p, std::ios::out | mode) << text;
  };
  int held = -1;  // open at "held.img", watched through its descriptor only
  enum Noted { None, Same, Moved };  // no change; a change to the same files; a name moved
  const struct {
    const char* what;
    std::function<void()> change;
    Noted noted;
  } cases[] = {
      {"nothing", [] {}, None},
      {"a watched file read", [&] { (void)textOf(dir / "a.json"); }, None},
      {"a neighbour created, written and deleted",
       [&] {
         write(dir / "other.txt", "x", std::ios::trunc);
         fs::remove(dir / "other.txt");
       },
       None},
      {"written in place, same length",
       [&] { std::fstream(dir / "a.json", std::ios::in | std::ios::out) << "{\"a\":2}"; }, Same},
      {"appended to", [&] { write(dir / "b.img", "more", std::ios::app); }, Same},
      {"truncated", [&] { fs::resize_file(dir / "b.img", 2); }, Same},
      {"its mode changed", [&] { fs::permissions(dir / "a.json", fs::perms::owner_exec, fs::perm_options::add); },
       Same},
      {"its modified time set", [&] { fs::last_write_time(dir / "a.json", fs::file_time_type{}); }, Same},
      {"written through a link in another folder",
       [&] { std::fstream(elsewhere / "link.json", std::ios::in | std::ios::out) << "{\"a\":3}"; }, Same},
      {"written through the watched descriptor", [&] { ASSERT_EQ(::pwrite(held, "x", 1, 0), 1); }, Same},
      {"the descriptor's name given to another file (its links change)",
       [&] {
         write(dir / "held.new", "new", std::ios::trunc);
         fs::rename(dir / "held.new", dir / "held.img");
       },
       Same},
      {"a new file renamed over it",
       [&] {
         write(dir / "a.json.new", "{\"a\":1}", std::ios::trunc);
         fs::rename(dir / "a.json.new", dir / "a.json");
       },
       Moved},
      {"deleted", [&] { fs::remove(dir / "b.img"); }, Moved},
      {"a missing one created", [&] { write(dir / "missing.json", "{}", std::ios::trunc); }, Moved},
      {"its folder renamed", [&] { fs::rename(dir, root / "moved"); }, Moved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root);
    fs::create_directories(dir);
    fs::create_directories(elsewhere);
    write(dir / "a.json", "{\"a\":1}", std::ios::trunc);
    write(dir / "b.img", "image", std::ios::trunc);
    write(dir / "held.img", "held", std::ios::trunc);
    fs::create_hard_link(dir / "a.json", elsewhere / "link.json");
    held = ::open((dir / "held.img").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    sim::FileWatch watch;
    ASSERT_TRUE(watch.set({(dir / "a.json").native(), (dir / "b.img").native(), (dir / "missing.json").native()},
                          {held}));
    ASSERT_TRUE(watch.unchanged());
    c.change();
    EXPECT_EQ(watch.unchanged(), c.noted == None);
    EXPECT_EQ(watch.unchanged(), c.noted == None);  // a noted change stays noted
    EXPECT_EQ(watch.renew(), c.noted != Moved);
    if (c.noted == Same) {
      EXPECT_TRUE(watch.unchanged());  // taken as seen
    }
    ::close(held);
  }
  fs::remove_all(root);
}

// The kept volume list follows what this process sees of its drives (a drive gone, or set offline
// or back online here) and the description as another process writes it, also when a second
// write leaves the file's modified time as the first one left it.
TEST(SimVolume, DriveStatesOfEitherProcessAreSeenAtTheNextLookUp) {
  enum class Change { Gone, OfflineHere, OfflineInFile };
  for (const Change change : {Change::Gone, Change::OfflineHere, Change::OfflineInFile}) {
    SCOPED_TRACE(static_cast<int>(change));
    ScopedMachine m(testsupport::volumeMachine);
    sim::Drive& d = *m->drive(2);
    for (int look = 0; look < 2; ++look) ASSERT_TRUE(sim::findVolumeByLetter(*m, 'P'));  // built, then kept
    const auto file = m->stateDir() / "machine.json";
    switch (change) {
      case Change::Gone:
        d.setPresent(false);
        break;
      case Change::OfflineHere:
        d.setDiskStates(true, false);
        break;
      case Change::OfflineInFile: {
        // Another writer sets the drive offline and puts the modified time back, as a second
        // write within the clock's tick leaves it.
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);
        nlohmann::json j = nlohmann::json::parse(textOf(file));
        for (auto& e : j["drives"])
          if (e["number"] == 2) e["offline"] = true;
        std::ofstream(file, std::ios::trunc) << j.dump(2) << "\n";
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        break;
      }
    }
    EXPECT_FALSE(sim::findVolumeByLetter(*m, 'P'));
    EXPECT_TRUE(sim::findVolumeByLetter(*m, 'C'));  // the other drives' volumes stay
    if (change == Change::Gone) d.setPresent(true);
    if (change == Change::OfflineHere) d.setDiskStates(false, false);
    if (change != Change::OfflineInFile) {
      EXPECT_TRUE(sim::findVolumeByLetter(*m, 'P'));
    }
  }
}

namespace {

// The files among `paths` that a descriptor of this process is open on, deleted ones included.
std::vector<std::string> openAmong(const std::vector<std::string>& paths) {
  std::vector<std::string> open;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).native();
    for (const std::string& p : paths)
      if (!ec && (target == p || target == p + " (deleted)")) open.push_back(target);
  }
  return open;
}

}  // namespace

// The tables kept of a machine's images go with its drives: once the machine is gone, no
// descriptor of the process holds an image, so deleting the machine's folder gives the host the
// images' blocks back then, and no later look-up pays for freeing their pages.
TEST(SimVolume, AMachineThatGoesHoldsNoneOfItsImagesOpen) {
  std::vector<std::string> images;
  {
    ScopedMachine m(testsupport::volumeMachine);
    for (int look = 0; look < 2; ++look) ASSERT_TRUE(sim::findVolumeByLetter(*m, 'P'));  // read, then kept
    for (sim::Drive* d : m->drives()) images.push_back(d->image().path().native());
    sim::PartitionTable t;
    ASSERT_TRUE(sim::keptPartitionTable(m->drive(2)->image().path(), t, nullptr));
  }
  EXPECT_EQ(openAmong(images), std::vector<std::string>{});
}
