// The disk-clone command around the clone engine: the boot data saved before the clone and
// removed afterwards (also from the copy of C:), the rescan of the target by its device path, the
// failure texts by step code, and the boot-data question when the source system lost its boot
// manager. The clone itself is the test's; bcdedit, bcdboot and the folders are the simulated
// machine's.
#include <gtest/gtest.h>

#include "RunProgram.h"
#include "TestMachine.h"
#include "sim/Bcd.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "sim/Volume.h"

#include <QObject>
#include <QPointer>
#include <QThread>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "DataStorage.h"
#include "DiskCloneCmd.h"
#include "DiskManager.h"
#include "DriveManagerTestSupport.h"
#include "FakeToolOperations.h"
#include "api/DriveScan.h"
#include "cmn/DiskCloneLayout.h"

namespace {

using dmtest::FakeToolOperations;
using dmtest::waitFor;

constexpr uint64_t kBytes = 2048ull << 20;
const char kAppData[] = "C:\\Users\\User\\AppData\\Roaming";
const char kProgramFolder[] = "Users\\User\\AppData\\Roaming\\Velmora\\Velmora SSD Quillstone 2.0\\";

// APPDATA in the "C:\..." form (or the one given) for the object's life. A machine puts its own
// default in place when the layer first touches it: make the object after the machine.
class AppDataOnC {
 public:
  explicit AppDataOnC(const char* value = kAppData) {
    GetEnvironmentVariableA("APPDATA", nullptr, 0);  // the machine's defaults first
    const char* saved = std::getenv("APPDATA");
    if (saved) saved_ = saved;
    ::setenv("APPDATA", value, 1);
  }
  ~AppDataOnC() {
    if (saved_)
      ::setenv("APPDATA", saved_->c_str(), 1);
    else
      ::unsetenv("APPDATA");
  }

 private:
  std::optional<std::string> saved_;
};

// Drive 0: the running Windows (EFI system partition, C:), with the program's folder under
// APPDATA. Drive 1: the target, one NTFS volume at F: that stands in for the copy of C:.
// Drives 3 (and 4 with `gap`): more data drives, so that drive numbers and list positions part.
void machine(sim::MachineBuilder& b, bool gap = false, const char* programFolder = kProgramFolder) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kBytes));
  b.withLayout(0, sim::presets::windowsGptLayout(kBytes / 512));
  for (auto& v : sim::presets::windowsVolumes(0)) {
    if (!v.mountPoints.empty() && v.mountPoints[0] == "C:\\") v.files.push_back({programFolder, ""});
    b.withVolume(std::move(v));
  }
  b.addDrive(testsupport::small(sim::presets::sataDataSsd(1), 256ull << 20));
  b.withLayout(1, {{"Data", "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", 0, 0}});
  sim::VolumeSpec copy;
  copy.partitions = {{1, 1}};
  copy.fileSystem = "NTFS";
  copy.mountPoints = {"F:\\"};
  copy.files = {{kProgramFolder, ""}};
  b.withVolume(copy);
  if (gap) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(3)));
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(4)));
  }
}

// The store as the drive manager's full scan leaves it: every present drive, by number.
void storeScanned(std::initializer_list<int> numbers) {
  DataStorage::instance()->clearDrives();
  for (int n : numbers) {
    StorageApi::sDriveInfo r;
    ASSERT_EQ(StorageApi::ScanDrive(n, r, true, true, nullptr), StorageApi::OK) << n;
    DataStorage::instance()->updateFromScan(r);
  }
}

std::string folderOf(char letter, const std::string& stamp, const char* suffix) {
  return std::string(1, letter) + ":\\" + kProgramFolder + "BDF_" + stamp + suffix;
}

bool exists(const std::string& windowsPath) {
  return GetFileAttributesA(windowsPath.c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct CloneRun {
  QPointer<AbstractCommand> command;
  std::vector<qlonglong> finished;
  QString failMessage;
  QString failStep;
  std::vector<qlonglong> slotFinished;
  int corrupted = 0;
};

DiskCloneCmd* startClone(quint64 targetSlot, quint64 sourceSlot, QObject* context, CloneRun* run,
                         const std::function<void(DiskCloneCmd*)>& beforeStart = {}) {
  auto* command =
      static_cast<DiskCloneCmd*>(DiskManager::instance()->createCommand(DiskManager::DiskClone, targetSlot));
  if (!command) return nullptr;
  run->command = command;
  QObject::connect(command, &AbstractCommand::finished, context,
                   [run](qlonglong code, const QString& message, const QString& step) {
                     run->finished.push_back(code);
                     run->failMessage = message;
                     run->failStep = step;
                   });
  QObject::connect(command, &AbstractCommand::slotFinished, context,
                   [run](qlonglong code, qlonglong) { run->slotFinished.push_back(code); });
  command->prepare(sourceSlot, {{1048576, 104857600}, {105906176, 0}});
  if (beforeStart) beforeStart(command);
  command->start();
  return command;
}

bool ended(const CloneRun& run) {
  return !run.slotFinished.empty() && run.command.isNull();
}

}  // namespace

TEST(DiskCloneCmd, FailStepTextFollowsTheEngineStepCode) {
  const struct {
    uint64_t step;
    const char* text;
  } cases[] = {
      {0, "CURRENT_STEP: 0"},
      {10, "The clone process failed to read info of drives."},
      {11, "The clone process failed to check cloned partitions."},
      {12, "The clone process failed to calculate target partitions."},
      {14, "CURRENT_STEP: 14"},
      {20, "The clone process failed to create shadow copy."},
      {29, "The clone process failed to create shadow copy."},
      {30, "The clone process failed to create mount point for target volumes."},
      {39, "The clone process failed to create mount point for target volumes."},
      {40, "The clone process failed to create partitions on target drive."},
      {46, "The clone process failed to create partitions on target drive."},
      {49, "The clone process failed to create partitions on target drive."},
      {50, "The clone process failed to create shadows objects."},
      {59, "The clone process failed to create shadows objects."},
      {60, "CURRENT_STEP: 60"},
      {69, "CURRENT_STEP: 69"},
      {70, "The clone process failed to clone data of partitions 1"},
      {72, "The clone process failed to clone data of partitions 3"},
      {78, "The clone process failed to clone data of partitions 9"},
      {79, "CURRENT_STEP: 79"},
      {80, "The clone process failed to cleanup temporary files."},
      {89, "The clone process failed to cleanup temporary files."},
      {90, "CURRENT_STEP: 90"},
      {99, "CURRENT_STEP: 99"},
  };
  for (const auto& c : cases) EXPECT_EQ(DiskCloneCmd::failStepText(c.step), QString::fromUtf8(c.text)) << c.step;
}

TEST(DiskCloneCmd, ResultAndTextsFollowTheCloneTheRescanAndTheCancel) {
  const struct {
    const char* name;
    StorageApi::eRetCode clone;
    uint64_t step;
    bool cancel;
    bool rescanFails;
    StorageApi::eRetCode result;
    const char* failStep;
    bool anotherDriveAnswers = false;  // the rescan at the target's path reads another serial
    bool smartUnreadable = false;      // the rescan reads the target's identity, then fails
  } cases[] = {
      {"complete, the target's S.M.A.R.T. unreadable", StorageApi::OK, 99, false, false, StorageApi::OK, "", false,
       true},
      {"complete", StorageApi::OK, 99, false, false, StorageApi::OK, ""},
      {"copy of the third partition failed", StorageApi::FAIL, 72, false, false, StorageApi::FAIL,
       "The clone process failed to clone data of partitions 3"},
      {"partition tables not wiped", StorageApi::FAIL, 14, false, false, StorageApi::FAIL, "CURRENT_STEP: 14"},
      {"complete, target gone afterwards", StorageApi::OK, 99, false, true, StorageApi::NOT_FOUND, "CURRENT_STEP: 99"},
      {"failed, target gone afterwards", static_cast<StorageApi::eRetCode>(8), 46, false, true, StorageApi::NOT_FOUND,
       "The clone process failed to create partitions on target drive."},
      {"cancelled during the copy", StorageApi::ABORTED, 0, true, false, StorageApi::ABORTED, "CURRENT_STEP: 0"},
      // A cancel seen only after the engine's last step still makes the run a cancelled one.
      {"cancel asked after the last step", StorageApi::OK, 99, true, false, StorageApi::ABORTED, "CURRENT_STEP: 99"},
      {"complete, another drive at the target's path", StorageApi::OK, 99, false, false, StorageApi::NOT_FOUND,
       "CURRENT_STEP: 99", true},
  };
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { machine(b); });
  AppDataOnC appData;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeScanned({0, 1});
    FakeToolOperations ops;
    ops.scanPath = [&](const std::string& path, StorageApi::sDriveInfo& info) {
      if (c.rescanFails) return StorageApi::NO_PERMISSION;
      const StorageApi::eRetCode scanned = StorageApi::ScanDrive(path, info, true, true, nullptr);
      if (c.anotherDriveAnswers) info.identify.serial = "ANOTHER DRIVE";
      if (c.smartUnreadable) return StorageApi::FAIL;
      return scanned;
    };
    struct {
      std::string target, source;
      std::vector<std::pair<uint64_t, uint64_t>> ranges;
      bool notNvme = false;
      bool backupThere = false;
    } seen;
    std::string stamp;
    DiskCloneCmd* command = nullptr;
    ops.clone = [&](const std::string& target, const std::string& source,
                    const std::vector<std::pair<uint64_t, uint64_t>>& ranges, bool notNvme, char& letter,
                    StorageApi::sProgress* p) {
      seen = {target, source, ranges, notNvme, false};
      stamp = command->beforeStamp();
      seen.backupThere = exists(folderOf('C', stamp, "_before") + "\\bcdbackup");
      EXPECT_EQ(letter, '?');
      p->step = c.step;
      if (c.cancel) p->cancel = 1;
      if (c.clone != StorageApi::OK) p->setFailureText("engine text");
      return c.clone;
    };
    QObject context;
    CloneRun run;
    // Drive 1 is the target, the system drive 0 the source: its boot manager is still there.
    // The clone reads `command` on the worker thread: it is set before the start.
    ASSERT_NE(startClone(1, 0, &context, &run,
                         [&](DiskCloneCmd* c) {
                           command = c;
                           QObject::connect(c, &AbstractCommand::sourceBootDataCorrupted, &context,
                                            [&] { ++run.corrupted; });
                         }),
              nullptr);
    ASSERT_TRUE(waitFor([&] { return ended(run); }));
    EXPECT_EQ(seen.target, "\\\\.\\PhysicalDrive1");
    EXPECT_EQ(seen.source, "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(seen.ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{1048576, 104857600}, {105906176, 0}}));
    EXPECT_TRUE(seen.notNvme);  // a SATA source
    EXPECT_TRUE(seen.backupThere);
    EXPECT_EQ(stamp.size(), 15u);
    EXPECT_EQ(run.finished, std::vector<qlonglong>{c.result});
    EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{AbstractCommand::mapResultCode(c.result)});
    EXPECT_EQ(run.failStep, QString::fromUtf8(c.failStep));
    EXPECT_EQ(run.failMessage, c.clone == StorageApi::OK ? QString() : QStringLiteral("engine text"));
    EXPECT_EQ(run.corrupted, 0);
    // The backup goes once the source shows its boot manager.
    EXPECT_FALSE(exists(folderOf('C', stamp, "_before")));
    EXPECT_TRUE(exists(std::string("C:\\") + kProgramFolder));
    EXPECT_TRUE(DiskManager::instance()->isSlotAvailable(1));
    // Another drive's record never takes the target's place in the list.
    ASSERT_EQ(DataStorage::instance()->drives().size(), 2);
    EXPECT_NE(DataStorage::instance()->drives()[1]->serialNumber(), QStringLiteral("ANOTHER DRIVE"));
  }
}

TEST(DiskCloneCmd, TheCopyOfTheBackupFolderGoesFromTheClonedSystemVolumeOnlyForAProfileOnC) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { machine(b); });
  const struct {
    const char* name;
    const char* appData;  // null: the host folder the tests run with
    char reported;
    bool copyRemoved;
  } cases[] = {
      {"profile on C:, copy at F:", kAppData, 'F', true},
      {"profile on C:, no copy of C:", kAppData, '?', false},
      {"profile in a host folder, copy at F:", nullptr, 'F', false},
      {"profile in a host folder, no copy of C:", nullptr, '?', false},
      // Only C: was carried: a profile on another letter says nothing of the copy's folder.
      {"profile on E:, copy at F:", "E:\\Users\\User\\AppData\\Roaming", 'F', false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeScanned({0, 1});
    std::optional<AppDataOnC> appData;
    if (c.appData) appData.emplace(c.appData);
    FakeToolOperations ops;
    ops.scanPath = [](const std::string& path, StorageApi::sDriveInfo& info) {
      return StorageApi::ScanDrive(path, info, true, true, nullptr);
    };
    std::string stamp;
    DiskCloneCmd* command = nullptr;
    ops.clone = [&](const std::string&, const std::string&, const std::vector<std::pair<uint64_t, uint64_t>>&, bool,
                    char& letter, StorageApi::sProgress* p) {
      stamp = command->beforeStamp();
      // What the clone carried to the copy of C:, here F:.
      EXPECT_TRUE(CreateDirectoryA(folderOf('F', stamp, "_before").c_str(), nullptr));
      letter = c.reported;
      p->step = 99;
      return StorageApi::OK;
    };
    QObject context;
    CloneRun run;
    ASSERT_NE(startClone(1, 0, &context, &run, [&](DiskCloneCmd* cmd) { command = cmd; }), nullptr);
    ASSERT_TRUE(waitFor([&] { return ended(run); }));
    EXPECT_EQ(run.finished, std::vector<qlonglong>{0});
    EXPECT_EQ(exists(folderOf('F', stamp, "_before")), !c.copyRemoved);
    // Each case its own folder: two cases within one second share a stamp.
    RemoveDirectoryA(folderOf('F', stamp, "_before").c_str());
  }
}

TEST(DiskCloneCmd, WithoutABackupBeforeTheCloneNoRestoreIsOfferedAndTheResultSaysWhy) {
  const struct {
    const char* name;
    const char* appData;
    const char* why;
  } cases[] = {
      {"profile path naming no folder", "C:\\Users\\?ser\\AppData\\Roaming", "could not export"},
      {"profile on a volume that is not there", "Q:\\Users\\User\\AppData\\Roaming", "could not export"},
  };
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { machine(b); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeScanned({0, 1});
    AppDataOnC appData(c.appData);
    FakeToolOperations ops;
    ops.scanPath = [](const std::string& path, StorageApi::sDriveInfo& info) {
      return StorageApi::ScanDrive(path, info, true, true, nullptr);
    };
    ops.clone = [&](const std::string&, const std::string&, const std::vector<std::pair<uint64_t, uint64_t>>&, bool,
                    char&, StorageApi::sProgress* p) {
      // The test keeps the system store for itself, then bcdboot of the copy harms it.
      const auto kept = testsupport::runProgram("bcdedit /export \"C:\\kept.bcd\"");
      EXPECT_EQ(kept.exitCode, 0u) << kept.output;
      sim::addStandInFault(m->stateDir(), {"bcdboot", sim::StandInFault::Kind::Damage, 0, 0, 1});
      EXPECT_EQ(testsupport::runProgram("bcdboot C:\\Windows /f UEFI").exitCode, 0u);
      p->step = 99;
      return StorageApi::OK;
    };
    QObject context;
    CloneRun run;
    DiskCloneCmd* command = startClone(1, 0, &context, &run, [&](DiskCloneCmd* cmd) {
      QObject::connect(cmd, &AbstractCommand::sourceBootDataCorrupted, &context, [&run] { ++run.corrupted; });
    });
    ASSERT_NE(command, nullptr);
    // Never waits for an answer: nobody gives one here.
    const bool done = waitFor([&] { return ended(run); }, 300000);
    if (!done) command->resume();  // let the worker go before the case fails
    ASSERT_TRUE(done) << "the worker waits for a restore it cannot do";
    EXPECT_EQ(run.corrupted, 0);
    EXPECT_EQ(run.finished, std::vector<qlonglong>{0});
    EXPECT_TRUE(run.failMessage.contains(QStringLiteral("boot manager is missing"))) << run.failMessage.toStdString();
    EXPECT_TRUE(run.failMessage.contains(QLatin1String(c.why))) << run.failMessage.toStdString();
    // Put the system store back for the next case.
    sim::clearStandInFaults(m->stateDir());
    const auto restored = testsupport::runProgram("bcdedit /import \"C:\\kept.bcd\" /clean");
    ASSERT_EQ(restored.exitCode, 0u) << restored.output;
    ASSERT_NE(testsupport::runProgram("cmd /c bcdedit").output.find("Windows Boot Manager"), std::string::npos);
  }
}

// A profile whose name the system code page cannot hold (Greek on a Western code page): the
// backups go to its folder all the same, and the restore is offered.
TEST(DiskCloneCmd, AProfilePathOutsideTheCodePageStillGetsItsBackups) {
  const char kGreekProfile[] = "C:\\Users\\\u0396\u03c9\u03ae\\AppData\\Roaming";
  const char kGreekFolder[] = "Users\\\u0396\u03c9\u03ae\\AppData\\Roaming\\Velmora\\Velmora SSD Quillstone 2.0\\";
  testsupport::ScopedMachine m([&](sim::MachineBuilder& b) { machine(b, false, kGreekFolder); });
  storeScanned({0, 1});
  AppDataOnC appData(kGreekProfile);
  FakeToolOperations ops;
  ops.scanPath = [](const std::string& path, StorageApi::sDriveInfo& info) {
    return StorageApi::ScanDrive(path, info, true, true, nullptr);
  };
  ops.clone = [&](const std::string&, const std::string&, const std::vector<std::pair<uint64_t, uint64_t>>&, bool,
                  char&, StorageApi::sProgress* p) {
    sim::addStandInFault(m->stateDir(), {"bcdboot", sim::StandInFault::Kind::Damage, 0, 0, 1});
    EXPECT_EQ(testsupport::runProgram("bcdboot C:\\Windows /f UEFI").exitCode, 0u);
    p->step = 99;
    return StorageApi::OK;
  };
  QObject context;
  CloneRun run;
  std::string before;
  DiskCloneCmd* command = startClone(1, 0, &context, &run, [&](DiskCloneCmd* c) {
    QObject::connect(c, &AbstractCommand::sourceBootDataCorrupted, &context, [&, c] {
      ++run.corrupted;
      before = c->beforeStamp();
    });
  });
  ASSERT_NE(command, nullptr);
  const bool asked = waitFor([&] { return run.corrupted == 1 || ended(run); }, 60000);
  ASSERT_TRUE(asked);
  EXPECT_EQ(run.corrupted, 1) << run.failMessage.toStdString();
  if (run.corrupted == 1) {
    const QString backup = QString::fromUtf8(kGreekProfile) +
                           QStringLiteral("\\Velmora\\Velmora SSD Quillstone 2.0\\BDF_") +
                           QString::fromStdString(before) + QStringLiteral("_before\\bcdbackup");
    EXPECT_NE(GetFileAttributesW(backup.toStdWString().c_str()), INVALID_FILE_ATTRIBUTES) << backup.toStdString();
    command->doBackUp();
    command->resume();
  }
  ASSERT_TRUE(waitFor([&] { return ended(run); }));
  EXPECT_EQ(run.finished, std::vector<qlonglong>{0});
  // The restore put the boot manager back.
  EXPECT_NE(testsupport::runProgram("cmd /c bcdedit").output.find("Windows Boot Manager"), std::string::npos);
}

TEST(DiskCloneCmd, ASourceThatLostItsBootManagerWaitsForTheAnswerAndKeepsBothBackups) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { machine(b); });
  AppDataOnC appData;
  // The answer given on the worker thread the moment the question is asked, before the worker
  // waits, and given on this thread afterwards: neither may be lost.
  for (const bool answerAtOnce : {true, false}) {
    for (const bool restore : {true, false}) {
      SCOPED_TRACE(std::string(answerAtOnce ? "at once, " : "later, ") + (restore ? "restore" : "keep"));
      storeScanned({0, 1});
      FakeToolOperations ops;
      ops.scanPath = [](const std::string& path, StorageApi::sDriveInfo& info) {
        return StorageApi::ScanDrive(path, info, true, true, nullptr);
      };
      ops.clone = [&](const std::string&, const std::string&, const std::vector<std::pair<uint64_t, uint64_t>>&, bool,
                      char&, StorageApi::sProgress* p) {
        // bcdboot of the copy harms the system store: its boot manager is gone.
        sim::addStandInFault(m->stateDir(), {"bcdboot", sim::StandInFault::Kind::Damage, 0, 0, 1});
        EXPECT_EQ(testsupport::runProgram("bcdboot C:\\Windows /f UEFI").exitCode, 0u);
        p->step = 99;
        return StorageApi::OK;
      };
      QObject context;
      CloneRun run;
      std::string before, after;
      DiskCloneCmd* command = startClone(1, 0, &context, &run, [&](DiskCloneCmd* c) {
        // Queued to this thread ahead of the command's end and release.
        QObject::connect(c, &AbstractCommand::sourceBootDataCorrupted, &context, [&, c] {
          ++run.corrupted;
          before = c->beforeStamp();
          after = c->afterStamp();
        });
        if (answerAtOnce) {
          QObject::connect(
              c, &AbstractCommand::sourceBootDataCorrupted, c,
              [c, restore] {
                if (restore) c->doBackUp();
                c->resume();
              },
              Qt::DirectConnection);
        }
      });
      ASSERT_NE(command, nullptr);
      if (!answerAtOnce) {
        ASSERT_TRUE(waitFor([&] { return run.corrupted == 1; }));
        // The worker waits: nothing is reported until the answer.
        EXPECT_TRUE(run.finished.empty());
        EXPECT_TRUE(exists(folderOf('C', after, "_after") + "\\bcdbackup"));
        if (restore) command->doBackUp();
        command->resume();
      }
      ASSERT_TRUE(waitFor([&] { return ended(run); })) << "the worker never woke";
      EXPECT_EQ(run.finished, std::vector<qlonglong>{0});
      EXPECT_EQ(run.corrupted, 1);
      EXPECT_TRUE(exists(folderOf('C', before, "_before") + "\\bcdbackup"));
      EXPECT_TRUE(exists(folderOf('C', after, "_after") + "\\bcdbackup"));
      const auto listing = testsupport::runProgram("cmd /c bcdedit").output;
      EXPECT_EQ(listing.find("Windows Boot Manager") != std::string::npos, restore) << listing;
      // Put the system store back for the next case.
      if (!restore) {
        const auto r =
            testsupport::runProgram("bcdedit /import \"" + folderOf('C', before, "_before") + "\\bcdbackup\" /clean");
        ASSERT_EQ(r.exitCode, 0u) << r.output;
      }
    }
  }
}

TEST(DiskCloneCmd, RescansTheTargetByItsDevicePathWhenDriveNumbersHaveGaps) {
  // Drives 0, 1, 3 and 4: list positions and drive numbers part from position 2 on, and the
  // entry at the target's drive number (position 3) is another drive.
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) { machine(b, true); });
  AppDataOnC appData;
  storeScanned({0, 1, 3, 4});
  const QVector<DriveInfo*> before = DataStorage::instance()->drives();
  ASSERT_EQ(before.size(), 4);
  FakeToolOperations ops;
  std::vector<std::string> rescanned;
  ops.scanPath = [&](const std::string& path, StorageApi::sDriveInfo& info) {
    rescanned.push_back(path);
    const StorageApi::eRetCode scanned = StorageApi::ScanDrive(path, info, true, true, nullptr);
    // What the clone left on the target: a new partition table.
    info.partitions.resize(1);
    info.partitions[0].number = 7;
    return scanned;
  };
  std::string target, source;
  ops.clone = [&](const std::string& t, const std::string& s, const std::vector<std::pair<uint64_t, uint64_t>>&, bool,
                  char&, StorageApi::sProgress* p) {
    target = t;
    source = s;
    p->step = 99;
    return StorageApi::OK;
  };
  QObject context;
  CloneRun run;
  // Source at position 1 (drive 1), target at position 2 (drive 3).
  DiskCloneCmd* command = startClone(2, 1, &context, &run);
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->targetNumber(), 3u);
  EXPECT_EQ(command->sourceNumber(), 1u);
  ASSERT_TRUE(waitFor([&] { return ended(run); }));
  EXPECT_EQ(target, "\\\\.\\PhysicalDrive3");
  EXPECT_EQ(source, "\\\\.\\PhysicalDrive1");
  EXPECT_EQ(rescanned, std::vector<std::string>{"\\\\.\\PhysicalDrive3"});
  EXPECT_EQ(run.finished, std::vector<qlonglong>{0});
  EXPECT_EQ(run.failStep, QString());
  EXPECT_EQ(ops.scans.load(), 0);  // never by number
  const QVector<DriveInfo*> after = DataStorage::instance()->drives();
  ASSERT_EQ(after.size(), 4);
  const uint32_t numbers[] = {0, 1, 3, 4};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i]->index(), numbers[i]);
    EXPECT_EQ(after[i]->serialNumber(), before[i]->serialNumber());
    // Only the target's entry was replaced, by a drive the window can read on its thread.
    EXPECT_EQ(after[i] == before[i], i != 2);
    EXPECT_EQ(after[i]->thread(), QThread::currentThread());
    for (PartitionInfo* p : after[i]->partitions()) EXPECT_EQ(p->thread(), QThread::currentThread());
    for (const SmartInfo& a : after[i]->smartAttributes()) EXPECT_EQ(a.thread(), QThread::currentThread());
  }
  ASSERT_EQ(after[2]->partitions().size(), 1);
  EXPECT_EQ(after[3]->partitions().size(), before[3]->partitions().size());
  EXPECT_FALSE(after[2]->smartAttributes().isEmpty());
}

TEST(DiskCloneCmd, ACloneOfTheSystemDiskCarriesTheBackupFolderWhichGoesFromBothSides) {
  constexpr uint64_t kSystem = 2048ull << 20;
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kSystem));
    b.withLayout(0, sim::presets::windowsGptLayout(kSystem / 512));
    for (auto& v : sim::presets::windowsVolumesWithRecovery(0)) {
      if (!v.mountPoints.empty() && v.mountPoints[0] == "C:\\") v.files.push_back({kProgramFolder, ""});
      b.withVolume(std::move(v));
    }
    b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), kSystem));
  });
  AppDataOnC appData;
  storeScanned({0, 1});
  DiskCloneUtil::sDcDriveInfo source;
  ASSERT_EQ(DiskCloneUtil::GetDriveInfo(0, source), StorageApi::OK);
  DiskCloneCmd::Ranges ranges;
  for (const auto& p : source.partitions) ranges.push_back({p.start, p.psize});

  QObject context;
  CloneRun run;
  testing::internal::CaptureStderr();
  DiskCloneCmd* command = static_cast<DiskCloneCmd*>(DiskManager::instance()->createCommand(DiskManager::DiskClone, 1));
  ASSERT_NE(command, nullptr);
  run.command = command;
  QObject::connect(command, &AbstractCommand::finished, &context,
                   [&run](qlonglong code, const QString& message, const QString& step) {
                     run.finished.push_back(code);
                     run.failMessage = message;
                     run.failStep = step;
                   });
  QObject::connect(command, &AbstractCommand::slotFinished, &context,
                   [&run](qlonglong code, qlonglong) { run.slotFinished.push_back(code); });
  QObject::connect(command, &AbstractCommand::sourceBootDataCorrupted, &context, [&run] { ++run.corrupted; });
  command->prepare(0, ranges);
  command->start();
  const bool done = waitFor([&] { return ended(run); }, 600000);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  EXPECT_EQ(run.finished, std::vector<qlonglong>{0}) << run.failMessage.toStdString() << log;
  EXPECT_EQ(run.failStep, QString());
  EXPECT_EQ(run.corrupted, 0);

  // The backup folder went from C: and, as the clone had carried it, from the copy of C:.
  const std::regex removed(
      R"(Folder deleted successfully: ([A-Z]):\\Users\\User\\AppData\\Roaming\\Velmora\\Velmora SSD Quillstone 2\.0\\BDF_\d{8}_\d{6}_before)");
  std::set<char> letters;
  for (std::sregex_iterator it(log.begin(), log.end(), removed), end; it != end; ++it)
    letters.insert((*it)[1].str()[0]);
  ASSERT_EQ(letters.size(), 2u) << log;
  EXPECT_TRUE(letters.count('C'));
  const char copyLetter = *letters.rbegin() == 'C' ? *letters.begin() : *letters.rbegin();
  for (const char letter : {'C', copyLetter}) {
    WIN32_FIND_DATAA entry;
    const std::string pattern = std::string(1, letter) + ":\\" + kProgramFolder + "BDF_*";
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    EXPECT_EQ(find, INVALID_HANDLE_VALUE) << letter << " " << entry.cFileName;
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
  // The target was read again: the store holds the drive with its new partitions.
  ASSERT_EQ(DataStorage::instance()->drives().size(), 2);
  EXPECT_EQ(DataStorage::instance()->drives()[1]->partitions().size(), 4);
}

TEST(DiskCloneCmd, ACloneOntoItsSourceOrTheRunningSystemsDiskIsRefusedBeforeItStarts) {
  const struct {
    const char* name;
    quint64 target, source;
    const char* reason;
  } cases[] = {
      {"target is the source", 1, 1, "The target drive is the source drive"},
      {"target holds the running Windows", 0, 1, "The target drive holds the running Windows volume"},
      {"a data drive onto another", 1, 2, nullptr},
  };
  AppDataOnC appData;
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    machine(b);
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(2), 256ull << 20));
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storeScanned({0, 1, 2});
    FakeToolOperations ops;
    int cloned = 0;
    ops.clone = [&](const std::string&, const std::string&, const std::vector<std::pair<uint64_t, uint64_t>>&, bool,
                    char&, StorageApi::sProgress*) {
      ++cloned;
      return StorageApi::OK;
    };
    auto* command =
        static_cast<DiskCloneCmd*>(DiskManager::instance()->createCommand(DiskManager::DiskClone, c.target));
    ASSERT_NE(command, nullptr);
    CloneRun run;
    run.command = command;
    QObject context;
    QObject::connect(command, &AbstractCommand::finished, &context,
                     [&run](qlonglong code, const QString& message, const QString&) {
                       run.finished.push_back(code);
                       run.failMessage = message;
                     });
    QObject::connect(command, &AbstractCommand::slotFinished, &context,
                     [&run](qlonglong code, qlonglong) { run.slotFinished.push_back(code); });
    EXPECT_EQ(command->prepare(c.source, {{1048576, 104857600}}), c.reason == nullptr);
    // A front end that starts it all the same gets the refusal, and neither drive is touched.
    command->start();
    ASSERT_TRUE(waitFor([&] { return ended(run); }));
    if (c.reason) {
      EXPECT_EQ(cloned, 0);
      EXPECT_EQ(run.finished, std::vector<qlonglong>{StorageApi::CONFLICT});
      EXPECT_EQ(run.failMessage, QString::fromUtf8(c.reason));
    } else {
      EXPECT_EQ(cloned, 1);
    }
  }
}
