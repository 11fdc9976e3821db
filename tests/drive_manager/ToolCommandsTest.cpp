// The tool commands through DiskManager: what each hands to the storage layer, what it writes
// back into the drive record, and what it reports. The firmware helper of the older USB models
// runs as the stand-in program on a simulated machine.
#include <gtest/gtest.h>

// Before Qt: its keyword macros ("slots") would break the simulator's header.
#include "sim/Clock.h"
#include "sim/NvmeController.h"

#include <QDir>
#include <QFile>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "DataStorage.h"
#include "DiskManager.h"
#include "DriveManagerTestSupport.h"
#include "FakeToolOperations.h"
#include "FirmwareUpdateCmd.h"
#include "HoistlibHelper.h"
#include "Intervals.h"
#include "SelfTestCmd.h"
#include "platform/win32.h"
#include "TestMachine.h"
#include "sim/Fault.h"
#include "sim/StandIns.h"
#include "sim/UsbBridge.h"

namespace {

using dmtest::fakeRecord;
using dmtest::FakeToolOperations;
using dmtest::waitFor;

// What one command reported, in order of arrival. The QPointer becomes null once the command is
// deleted, which is how the tests notice that its slot has been let go. Codes in finished are
// those of the storage layer; slotFinished holds them after mapResultCode.
struct ToolRun {
  QPointer<AbstractCommand> command;
  std::vector<qlonglong> finished;
  std::vector<QString> failureTexts;
  std::vector<qlonglong> slotFinished;
};

// Creates the command as the window does and starts it; its signals are recorded on this thread.
AbstractCommand* startTool(int kind, quint64 slot, QObject* context, ToolRun* run,
                           const std::function<void(AbstractCommand*)>& prepare = {}) {
  AbstractCommand* command = DiskManager::instance()->createCommand(kind, slot);
  // No command was created, so there is nothing to connect or start; callers assert on the null.
  if (!command) return nullptr;
  run->command = command;
  // With context as the receiver, the handlers run on its thread and the connections end with it.
  // They write through the raw run pointer, so run has to stay alive for as long as signals are
  // being delivered.
  QObject::connect(command, &AbstractCommand::finished, context,
                   [run](qlonglong code, const QString& text, const QString&) {
                     run->finished.push_back(code);
                     run->failureTexts.push_back(text);
                   });
  QObject::connect(command, &AbstractCommand::slotFinished, context,
                   [run](qlonglong code, qlonglong) { run->slotFinished.push_back(code); });
  // Runs after the recording connections and before start, so a mode or firmware path is in place
  // before the command works, and a handler connected here cannot miss a signal.
  if (prepare) prepare(command);
  command->start();
  return command;
}

// A store holding one drive per record, in this order.
void storeHolds(const std::vector<StorageApi::sDriveInfo>& records) {
  // Clearing first makes the position in the list follow the order of the records, and the tests
  // use that position as the slot: the second record is drives()[1] and slot 1.
  DataStorage::instance()->clearDrives();
  for (const auto& r : records) DataStorage::instance()->updateFromScan(r);
}

// Works on its own copy of the record. Partition n starts at n MiB and is 1 MiB long, so two
// partitions start at 1 MiB and 2 MiB and do not overlap.
StorageApi::sDriveInfo withPartitions(StorageApi::sDriveInfo r, int count) {
  for (int i = 0; i < count; ++i) {
    StorageApi::sPartEntry p;
    p.number = static_cast<uint32_t>(i + 1);
    p.offset = (1ull << 20) * static_cast<uint64_t>(i + 1);
    p.length = 1ull << 20;
    r.partitions.push_back(p);
  }
  return r;
}

}  // namespace

// The fake test fails on purpose, yet leaves one log entry. The command must report the failure
// with its text and still store the entry in the drive of its own slot, leaving the other drive's
// log empty.
TEST(ToolCommands, SelfTestHandsItsLogToTheDriveAndKeepsItsSlotUntilStopped) {
  FakeToolOperations ops;
  storeHolds({fakeRecord(0, "S0"), fakeRecord(1, "S1")});
  std::string device;
  StorageApi::sSelfTestMode mode{};
  ops.test = [&](const std::string& path, std::vector<StorageApi::sSelfTestLog>* logs, StorageApi::sSelfTestMode m,
                 StorageApi::sProgress* p) {
    device = path;
    mode = m;
    // A failed test still leaves the drive's log.
    logs->push_back({2, 7, 1234, 3, 0x5000});
    p->setFailureText("Self-test failed");
    p->finish(StorageApi::FAIL);
    return StorageApi::FAIL;
  };
  QObject context;
  ToolRun run;
  ASSERT_NE(
      startTool(DiskManager::SelfTest, 1, &context, &run,
                [](AbstractCommand* c) { static_cast<SelfTestCmd*>(c)->setMode(StorageApi::SELF_TEST_EXTENDED); }),
      nullptr);
  // Waits for the report alone: this command stays alive until stopSlot, so waiting for its
  // deletion here would never succeed.
  ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty(); }));
  EXPECT_EQ(device, "\\\\.\\PhysicalDrive1");
  EXPECT_EQ(mode, StorageApi::SELF_TEST_EXTENDED);
  EXPECT_EQ(run.finished, std::vector<qlonglong>{StorageApi::FAIL});
  EXPECT_EQ(run.failureTexts[0], QStringLiteral("Self-test failed"));
  // FAIL reaches slotFinished as the mapped code 1.
  EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{1});
  DriveInfo* drive = DataStorage::instance()->drives()[1];
  ASSERT_EQ(drive->selfTestLogs().size(), 1);
  EXPECT_EQ(drive->selfTestLogs()[0].powerOnHours, 1234u);
  EXPECT_EQ(drive->selfTestLogs()[0].firstErrLBA, 0x5000u);
  EXPECT_TRUE(DataStorage::instance()->drives()[0]->selfTestLogs().isEmpty());
  // The window releases the self-test's slot itself.
  EXPECT_FALSE(DiskManager::instance()->isSlotAvailable(1));
  // Stopping the slot is what deletes the command; the null pointer below confirms it.
  DiskManager::instance()->stopSlot(1);
  EXPECT_TRUE(waitFor([&] { return run.command.isNull(); }));
}

// The drive that answers after the erase decides the result. If its serial number matches, the
// erase's own code is passed on, OK or ABORTED alike, and the stored partitions are replaced by
// the rescan's empty list. If it differs, or no drive answers, the result is NOT_FOUND and the two
// stored partitions stay; this outranks even a failed erase. The scan's return code alone does not
// decide: FAIL with the serial "S1" still counts as the same drive.
TEST(ToolCommands, SecureEraseResultFollowsTheEraseTheRescanAndTheSerialCheck) {
  const struct {
    const char* name;
    StorageApi::eRetCode erase;
    StorageApi::eRetCode scan;
    std::optional<std::string> serialAfter;  // nullopt: no drive answers
    StorageApi::eRetCode result;
    int partitionsAfter;
  } cases[] = {
      {"erased, same drive", StorageApi::OK, StorageApi::OK, "S1", StorageApi::OK, 0},
      // A drive with S.M.A.R.T. off: the rescan reads its identity and fails; the erase did its work.
      {"erased, rescan of the same drive without S.M.A.R.T.", StorageApi::OK, StorageApi::FAIL, "S1", StorageApi::OK,
       0},
      {"erased, another drive answers", StorageApi::OK, StorageApi::OK, "OTHER", StorageApi::NOT_FOUND, 2},
      {"erased, serial number differs in case", StorageApi::OK, StorageApi::OK, "s1", StorageApi::NOT_FOUND, 2},
      {"erased, no drive answers", StorageApi::OK, StorageApi::NO_PERMISSION, std::nullopt, StorageApi::NOT_FOUND, 2},
      {"erase cancelled", StorageApi::ABORTED, StorageApi::OK, "S1", StorageApi::ABORTED, 0},
      {"erase failed, another drive answers", StorageApi::FAIL, StorageApi::OK, "OTHER", StorageApi::NOT_FOUND, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolOperations ops;
    storeHolds({fakeRecord(0, "S0"), withPartitions(fakeRecord(1, "S1"), 2)});
    // Starts at a value that is not the slot, so finding 1 afterwards proves that the erase was
    // called and which id it was given.
    uint64_t erasedId = 99;
    unsigned count = 0;
    ops.erase = [&](uint64_t& id, const std::string&, StorageApi::sProgress* p, unsigned n) {
      erasedId = id;
      count = n;
      if (c.erase != StorageApi::OK) p->setFailureText("erase stopped");
      return c.erase;
    };
    int scans = 0;
    ops.scanPath = [&](const std::string& path, StorageApi::sDriveInfo& info) {
      // The first look, before the erase, finds the drive that was confirmed.
      if (scans++ == 0) {
        info = fakeRecord(1, "S1");
        info.name = path;
        return StorageApi::OK;
      }
      // Without a serial number info stays as it was passed in, and only the return code tells
      // that no drive was read.
      if (c.serialAfter) {
        info = fakeRecord(1, *c.serialAfter);
        info.name = path;
      }
      return c.scan;
    };
    QObject context;
    ToolRun run;
    AbstractCommand* command = startTool(DiskManager::SecureErase, 1, &context, &run);
    ASSERT_NE(command, nullptr);
    StorageApi::sProgress* progress = command->progress();
    // The report and the deletion can arrive in either order, and the slot is checked for being
    // free below, so both are awaited.
    ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty() && run.command.isNull(); }));
    EXPECT_EQ(erasedId, 1u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(run.finished, std::vector<qlonglong>{c.result});
    EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{AbstractCommand::mapResultCode(c.result)});
    EXPECT_EQ(DataStorage::instance()->drives()[1]->partitions().size(), c.partitionsAfter);
    EXPECT_TRUE(DiskManager::instance()->isSlotAvailable(1));  // released by the manager
    (void)progress;
  }
}

// Covers the look the command takes before the erase. Serial number, model and capacity must each
// match the stored record; one difference is enough to stop with NOT_FOUND and a failure text,
// without a single call to erase. Unreadable S.M.A.R.T. data is no difference: the scan returns
// FAIL there, but the identity matches and the erase goes ahead.
TEST(ToolCommands, SecureEraseWritesNothingToADriveOtherThanTheOneConfirmed) {
  // Serves both as the stored record and as the basis of each answer, so a case differs from the
  // confirmed drive only by what its present function changes.
  const auto confirmed = [] {
    StorageApi::sDriveInfo r = withPartitions(fakeRecord(1, "S1", "Velmora X1"), 2);
    r.identify.capacity = 1000204886016ull;
    return r;
  };
  const struct {
    const char* name;
    std::function<void(StorageApi::sDriveInfo&)> present;  // the drive answering before the erase
    StorageApi::eRetCode scan;
    bool erased;
  } cases[] = {
      {"the same drive", [](StorageApi::sDriveInfo&) {}, StorageApi::OK, true},
      {"the same drive, its S.M.A.R.T. data unreadable", [](StorageApi::sDriveInfo&) {}, StorageApi::FAIL, true},
      {"another serial number", [](StorageApi::sDriveInfo& r) { r.identify.serial = "S2"; }, StorageApi::OK, false},
      {"another model", [](StorageApi::sDriveInfo& r) { r.identify.model = "Velmora X2"; }, StorageApi::OK, false},
      {"another size", [](StorageApi::sDriveInfo& r) { r.identify.capacity /= 2; }, StorageApi::OK, false},
      {"no drive answers", [](StorageApi::sDriveInfo& r) { r = StorageApi::sDriveInfo(); }, StorageApi::NO_PERMISSION,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolOperations ops;
    storeHolds({fakeRecord(0, "S0"), confirmed()});
    int erases = 0;
    ops.erase = [&](uint64_t&, const std::string&, StorageApi::sProgress*, unsigned) {
      ++erases;
      return StorageApi::OK;
    };
    int scans = 0;
    ops.scanPath = [&](const std::string&, StorageApi::sDriveInfo& info) {
      info = confirmed();
      // The scanned drive carries no partitions, unlike the stored record with its two. The count
      // at the end thus tells whether the rescan was taken over: 0 after an erase, 2 after a
      // refusal.
      info.partitions.clear();
      // Only the look before the erase sees the case's change. Later scans find the confirmed
      // drive, so a refusal can come from the first look alone.
      if (scans++ == 0) {
        c.present(info);
        return c.scan;
      }
      return StorageApi::OK;
    };
    QObject context;
    ToolRun run;
    ASSERT_NE(startTool(DiskManager::SecureErase, 1, &context, &run), nullptr);
    ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty() && run.command.isNull(); }));
    EXPECT_EQ(erases, c.erased ? 1 : 0);
    EXPECT_EQ(run.finished, std::vector<qlonglong>{c.erased ? StorageApi::OK : StorageApi::NOT_FOUND});
    // The text is empty exactly when the drive was erased; a refusal has to say why.
    EXPECT_EQ(run.failureTexts[0].isEmpty(), c.erased) << run.failureTexts[0].toStdString();
    EXPECT_EQ(DataStorage::instance()->drives()[1]->partitions().size(), c.erased ? 0 : 2);
    EXPECT_TRUE(DiskManager::instance()->isSlotAvailable(1));
  }
}

// After a successful update the command scans once more and takes over the version only if the
// serial number is still the same. With another drive answering, the result remains OK and the
// record keeps FW1. A failed update passes on its code and text and does not scan at all.
TEST(ToolCommands, FirmwareUpdateThroughTheStorageLayerShowsTheNewVersionOfTheSameDrive) {
  const struct {
    const char* name;
    StorageApi::eRetCode update;
    std::string serialAfter;
    QString versionAfter;
  } cases[] = {
      {"updated", StorageApi::OK, "S0", QStringLiteral("FW2")},
      {"updated, another drive answers", StorageApi::OK, "OTHER", QStringLiteral("FW1")},
      {"update failed", StorageApi::FAIL, "S0", QStringLiteral("FW1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolOperations ops;
    storeHolds({fakeRecord(0, "S0", "Velmora P5 KLU")});
    std::string device, file;
    ops.firmware = [&](const std::string& path, const std::string& firmware, StorageApi::sProgress* p) {
      device = path;
      file = firmware;
      if (c.update != StorageApi::OK) p->setFailureText("Download failed");
      return c.update;
    };
    int rescans = 0;
    ops.scanPath = [&](const std::string&, StorageApi::sDriveInfo& info) {
      ++rescans;
      info = fakeRecord(0, c.serialAfter);
      // The scan always answers FW2, so a record still showing FW1 means that the answer was left
      // unused, not that it held the old version.
      info.identify.firmware = "FW2";
      return StorageApi::OK;
    };
    QObject context;
    ToolRun run;
    // The umlaut and the space check the conversion of the path: "ü" has to reach the storage
    // layer as its two UTF-8 bytes, with the rest unchanged.
    const QString path = QStringLiteral("/tmp/fw/Fürmware 2.bin");
    ASSERT_NE(startTool(DiskManager::FirmwareUpdate, 0, &context, &run,
                        [&](AbstractCommand* cmd) { static_cast<FirmwareUpdateCmd*>(cmd)->setFirmwarePath(path); }),
              nullptr);
    // Its deletion can come before its queued report: wait for both.
    ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty() && run.command.isNull(); }));
    EXPECT_EQ(device, "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(file, path.toUtf8().toStdString());
    EXPECT_EQ(run.finished, std::vector<qlonglong>{c.update});
    EXPECT_EQ(rescans, c.update == StorageApi::OK ? 1 : 0);
    EXPECT_EQ(DataStorage::instance()->drives()[0]->currentFwVersion(), c.versionAfter);
    if (c.update != StorageApi::OK) {
      EXPECT_EQ(run.failureTexts[0], QStringLiteral("Download failed"));
    }
  }
}

// Runs the update through the external helper and checks which of its endings count as failures.
// Exit code 58, a hang and a crash give FAIL with a text of their own. Another exit code, such as
// 7, is reported as OK, so a result of OK does not prove new firmware; only the version read
// afterwards does, which is why each case states it separately.
TEST(ToolCommands, OlderUsbModelsAreUpdatedByTheHelperProgramWhoseFailuresAreFailures) {
  dmtest::installHoistlibHelper();
  using Kind = sim::StandInFault::Kind;
  const struct {
    const char* name;
    const char* product;
    std::optional<sim::StandInFault> fault;
    qlonglong result;
    // Compared with startsWith, so the message may go on with further detail.
    QString failureText;  // start of it
    bool updated;
    // Cases that leave this out get a valid image whose first line is the new version. Only its
    // first eight characters, NEWFW000, are shown after the update.
    const char* file = "NEWFW00042\r\nrest of the image";
  } cases[] = {
      {"KNU updated", "KNU", std::nullopt, StorageApi::OK, QString(), true},
      {"KMU updated", "KMU", std::nullopt, StorageApi::OK, QString(), true},
      // The helper refuses what is no image with a code of its own; the drive keeps its firmware.
      {"a web page instead of the image", "KNU", std::nullopt, StorageApi::OK, QString(), false,
       "<html><body>Moved</body></html>\r\n"},
      {"library not loaded", "KNU", sim::StandInFault{"hoistlib", Kind::ExitCode, 58, 2, -1}, StorageApi::FAIL,
       QStringLiteral("Failed to load library"), false},
      {"another exit code is the helper's own business", "KNU", sim::StandInFault{"hoistlib", Kind::ExitCode, 7, 2, -1},
       StorageApi::OK, QString(), false},
      {"helper hangs", "KNU", sim::StandInFault{"hoistlib", Kind::Hang, 0, 2, -1}, StorageApi::FAIL,
       QStringLiteral("The firmware update program did not finish"), false},
      {"helper crashes", "KMU", sim::StandInFault{"hoistlib", Kind::Crash, 0, 2, -1}, StorageApi::FAIL,
       QStringLiteral("The firmware update program ended abnormally"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The maker's drive sits after a gap in the drive numbers: its slot is its list position.
    testsupport::ScopedMachine m([&](sim::MachineBuilder& b) {
      // This drive has number 0 and the maker's has number 2, so the maker's drive becomes entry 1
      // of the list, and slot 1 is the one updated below.
      b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
      sim::DriveSpec maker = testsupport::small(sim::presets::makerNvmeBridge(2, c.product));
      maker.sections["sdk"]["firmware"] = "OLDFW00001";
      b.addDrive(maker);
      // The controller SDK finds the maker's drives by their drive letters.
      b.withLayout(2, {{"", "0x07", 2048, 0}}, false);
      sim::VolumeSpec v;
      // Partition 1 on drive 2, which gives the maker's drive its letter G:.
      v.partitions = {{2, 1}};
      v.mountPoints = {"G:\\"};
      b.withVolume(v);
    });
    // Only the hanging helper is meant to reach the limit; the others get room to finish on a
    // loaded machine. Even the hanging one must have started and logged its run by then, which
    // under the sanitizers on a busy machine can take seconds.
    Intervals::Override limit(Intervals::ToolTimeout, c.fault && c.fault->kind == Kind::Hang ? 8000 : 30000);
    DiskManager* dm = DiskManager::instance();
    ASSERT_TRUE(dm->scanAllDisks());
    // The scan goes on after scanAllDisks returns; the list is complete only when no drive is
    // being scanned any more.
    ASSERT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
    const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
    ASSERT_EQ(drives.size(), 2);
    // Makes sure that the case runs against the product it names before its results are judged.
    ASSERT_TRUE(drives[1]->modelNumber().contains(QLatin1String(c.product))) << drives[1]->modelNumber().toStdString();
    const QString before = drives[1]->currentFwVersion();
    // The controller SDK reads the version text from the W62 bridge, cut to its eight characters.
    ASSERT_EQ(before, QStringLiteral("OLDFW000"));

    testsupport::TempDir files;
    const QString firmware = QString::fromStdString((files.path() / "KX2FW9").string());
    QFile f(firmware);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.file);
    // Closed before the command starts, so the helper finds the whole image on disk.
    f.close();
    // Set only after the scan, with the journal cleared last, so that the run counted below is the
    // update's own.
    if (c.fault) sim::addStandInFault(m->stateDir(), *c.fault);
    sim::StandInJournal::clear(m->stateDir());

    QObject context;
    ToolRun run;
    ASSERT_NE(startTool(DiskManager::FirmwareUpdate, 1, &context, &run,
                        [&](AbstractCommand* cmd) { static_cast<FirmwareUpdateCmd*>(cmd)->setFirmwarePath(firmware); }),
              nullptr);
    // Its deletion can come before its queued report: wait for both.
    ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty() && run.command.isNull(); }));
    const auto runs = sim::StandInJournal::runs(m->stateDir(), "hoistlib");
    ASSERT_EQ(runs.size(), 1u);
    // The last argument tells the models apart: "1" for KNU and "2" for KMU. The path must arrive
    // as one argument.
    EXPECT_EQ(runs[0].args,
              (std::vector<std::string>{"1", firmware.toStdString(), std::string(c.product) == "KNU" ? "1" : "2"}));
    ASSERT_EQ(run.finished.size(), 1u);
    EXPECT_EQ(run.finished[0], c.result);
    EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{AbstractCommand::mapResultCode(static_cast<int>(c.result))});
    EXPECT_TRUE(run.failureTexts[0].startsWith(c.failureText)) << run.failureTexts[0].toStdString();
    // The same DriveInfo pointer is read as before the update, so the record has to be changed in
    // place. Without an update it must still show the version noted earlier.
    EXPECT_EQ(drives[1]->currentFwVersion(), c.updated ? QStringLiteral("NEWFW000") : before);
    sim::clearStandInFaults(m->stateDir());
  }
}

// Takes the whole path with no fake operations: scan, firmware download to the simulated drive,
// rescan and the record's new version. The empty helper journal at the end shows that an NVMe
// drive is updated without the external program.
TEST(ToolCommands, FirmwareUpdateOfASimulatedNvmeDriveShowsItsNewVersion) {
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    sim::DriveSpec nvme = testsupport::small(sim::presets::nvmeSsd(1));
    // The drive runs the new firmware at once, so the command's rescan reads it.
    nvme.sections["nvme"]["activationWithoutReset"] = true;
    b.addDrive(nvme);
  });
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
  const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
  ASSERT_EQ(drives.size(), 1);
  // Were the drive already running the image's version, the final comparison would pass without
  // any update.
  ASSERT_NE(drives[0]->currentFwVersion(), QStringLiteral("VN7R3C01"));

  testsupport::TempDir files;
  const std::filesystem::path image = files.path() / "fw.bin";
  {
    const std::vector<uint8_t> bytes = sim::makeFirmwareImage("VN7R3C01", 20000);
    // The enclosing braces end the file's life here, which flushes and closes it before the
    // command opens the path.
    QFile f(QString::fromStdString(image.string()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
  }
  QObject context;
  ToolRun run;
  ASSERT_NE(startTool(DiskManager::FirmwareUpdate, 0, &context, &run,
                      [&](AbstractCommand* cmd) {
                        static_cast<FirmwareUpdateCmd*>(cmd)->setFirmwarePath(QString::fromStdString(image.string()));
                      }),
            nullptr);
  // Its deletion can come before its queued report: wait for both.
  ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty() && run.command.isNull(); }));
  EXPECT_EQ(run.finished, std::vector<qlonglong>{StorageApi::OK});
  EXPECT_EQ(run.slotFinished, std::vector<qlonglong>{0});
  EXPECT_EQ(drives[0]->currentFwVersion(), QStringLiteral("VN7R3C01"));
  EXPECT_TRUE(sim::StandInJournal::runs(m->stateDir(), "hoistlib").empty());
}

// Runs a real short self-test against the simulated drive and checks that its whole log, not just
// the new entry, ends up in the drive record.
TEST(ToolCommands, ShortSelfTestOfASimulatedNvmeDriveStoresItsLogInTheDriveRecord) {
  sim::VirtualTimeScope virtualTime;  // the test's minute passes on the simulated clock
  testsupport::ScopedMachine m([](sim::MachineBuilder& b) {
    sim::DriveSpec nvme = testsupport::small(sim::presets::nvmeSsd(0));
    nvme.sections["nvme"]["shortSelfTestSeconds"] = 60;
    // An older entry that is already in the drive's log. It must turn up behind the new one, with
    // its 100 hours intact.
    nvme.sections["nvme"]["selfTestLog"] = {{{"code", 2}, {"result", 0}, {"powerOnHours", 100}}};
    b.addDrive(nvme);
  });
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
  ASSERT_EQ(DataStorage::instance()->drives().size(), 1);
  DriveInfo* drive = DataStorage::instance()->drives()[0];

  QObject context;
  ToolRun run;
  ASSERT_NE(startTool(DiskManager::SelfTest, 0, &context, &run,
                      [](AbstractCommand* c) { static_cast<SelfTestCmd*>(c)->setMode(StorageApi::SELF_TEST_SHORT); }),
            nullptr);
  ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty(); }));
  EXPECT_EQ(run.finished, std::vector<qlonglong>{StorageApi::OK});
  const QVector<SelfTestResult> logs = drive->selfTestLogs();
  // At least two entries are needed before indexing: the new test and the one seeded above.
  ASSERT_GE(logs.size(), 2);
  EXPECT_EQ(logs[0].type, 1u);  // the new short test, newest first
  EXPECT_EQ(logs[0].statusCode, 0u);
  EXPECT_EQ(logs[1].type, 2u);
  EXPECT_EQ(logs[1].powerOnHours, 100u);
  dm->stopSlot(0);
  EXPECT_TRUE(waitFor([&] { return run.command.isNull(); }));
}

// A SATA drive and a USB-bridged one with a FAT volume at U:, the erase's target; the bridged
// drive's serial number is `serial` where one is given.
static std::function<void(sim::MachineBuilder&)> usbEraseMachine(const char* serial) {
  // The returned function keeps the pointer and not a copy of the text, so the string must outlive
  // the building of the machine; the callers pass literals or null.
  return [serial](sim::MachineBuilder& b) {
    b.addDrive(testsupport::small(sim::presets::sataDataSsd(0)));
    sim::DriveSpec usb = testsupport::small(sim::presets::usbBridgedSsd(1));
    if (serial) {
      // Set on the drive and in its ATA section, so both sources give the same serial number.
      usb.serial = serial;
      usb.sections["ata"]["serial"] = serial;
    }
    b.addDrive(usb);
    b.withLayout(1, {{"", "0x06", 2048, 0}}, false);
    sim::VolumeSpec v;
    v.partitions = {{1, 1}};
    v.fileSystem = "FAT";
    v.mountPoints = {"U:\\"};
    b.withVolume(v);
  };
}

// Runs the erase against a simulated drive and judges it by the bytes on the image. Either the
// whole drive reads as zero, or the lock is refused and the volume is still there. In both cases
// the slot is freed, and the partitions in the drive record agree with what the drive holds.
TEST(ToolCommands, SecureEraseOfASimulatedUsbDriveZeroesItOrLeavesItWhole) {
  const struct {
    const char* name;
    bool lockDenied;
    StorageApi::eRetCode result;
    const char* failureText;
  } cases[] = {
      {"erased", false, StorageApi::OK, ""},
      {"the drive cannot be locked", true, StorageApi::NO_PERMISSION, "Failed to lock device 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::VirtualTimeScope virtualTime;  // the erase's waits between attempts
    testsupport::ScopedMachine m(usbEraseMachine(nullptr));
    DiskManager* dm = DiskManager::instance();
    ASSERT_TRUE(dm->scanAllDisks());
    ASSERT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
    const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
    ASSERT_EQ(drives.size(), 2);
    ASSERT_EQ(drives[1]->partitions().size(), 1);
    // The first MiB before the erase, kept for comparison when the lock is denied.
    std::vector<uint8_t> before(1 << 20);
    ASSERT_TRUE(m->drive(1)->image().read(0, before.data(), before.size()));
    if (c.lockDenied) {
      // Added after the scan, so the scan itself is undisturbed. The refused FSCTL_LOCK_VOLUME has
      // to come out as NO_PERMISSION with the lock message, before anything is written.
      sim::Fault denied{sim::Fault::Kind::FailRequest, FSCTL_LOCK_VOLUME};
      denied.win32Error = ERROR_ACCESS_DENIED;
      m->drive(1)->faults().add(denied);
    }

    QObject context;
    ToolRun run;
    // What the watcher reads when the command reports: a finished record with the result.
    std::atomic<int> finishedFlag{-1};
    // Both start at -1, which neither a finished flag nor an expected result equals, so a handler
    // that never ran is noticed. They are atomic because the handler may run on another thread
    // than the checks.
    std::atomic<int> recordResult{-1};
    ASSERT_NE(startTool(DiskManager::SecureErase, 1, &context, &run,
                        [&](AbstractCommand* cmd) {
                          // The direct connection runs the handler inside the emit, while the
                          // command and its progress record still exist. A queued one could come
                          // after the deletion, and would show the record's later state instead of
                          // the one at the moment of reporting.
                          QObject::connect(
                              cmd, &AbstractCommand::finished, cmd,
                              [&, cmd] {
                                finishedFlag = cmd->progress()->finished.load();
                                recordResult = cmd->progress()->result.load();
                              },
                              Qt::DirectConnection);
                        }),
              nullptr);
    ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty() && run.command.isNull(); }));
    EXPECT_EQ(run.finished, std::vector<qlonglong>{c.result});
    EXPECT_EQ(run.failureTexts, std::vector<QString>{QString::fromLatin1(c.failureText)});
    EXPECT_EQ(finishedFlag.load(), 1);
    EXPECT_EQ(recordResult.load(), static_cast<int>(c.result));
    EXPECT_TRUE(dm->isSlotAvailable(1));

    // What the drive holds: all zeros after an erase, the volume untouched otherwise.
    const uint64_t size = m->drive(1)->image().size();
    std::vector<uint8_t> chunk(1 << 20);
    // Stays true only if no byte on the entire drive differs from zero; one other byte turns it
    // false for good.
    bool allZero = true;
    for (uint64_t at = 0; at < size; at += chunk.size()) {
      ASSERT_TRUE(m->drive(1)->image().read(at, chunk.data(), chunk.size()));
      for (uint8_t b : chunk) allZero = allZero && b == 0;
    }
    std::vector<uint8_t> after(1 << 20);
    ASSERT_TRUE(m->drive(1)->image().read(0, after.data(), after.size()));
    // Works both ways: an erase must leave nothing but zeros, and a refused one must leave some
    // data behind. The comparison with the earlier copy then covers the first MiB byte by byte.
    EXPECT_EQ(allZero, c.result == StorageApi::OK);
    if (c.result != StorageApi::OK) {
      EXPECT_EQ(after, before);
    }
    // The command rescanned the same drive: an erased drive shows no partitions any more.
    EXPECT_EQ(DataStorage::instance()->drives()[1]->partitions().size(), c.result == StorageApi::OK ? 0 : 1);
  }
}

// Plays the exchange of drives on simulated hardware. The store still describes the first
// machine's drive, while slot 1 now leads to a drive with another serial number. The command must
// notice this in its look before the erase and leave the new drive's bytes alone.
TEST(ToolCommands, SecureEraseWritesNothingToAUsbDriveThatTookTheConfirmedOnesNumber) {
  sim::VirtualTimeScope virtualTime;
  testsupport::ScopedMachine confirmedMachine(usbEraseMachine("VM2209C0004711"));
  DiskManager* dm = DiskManager::instance();
  ASSERT_TRUE(dm->scanAllDisks());
  ASSERT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
  ASSERT_EQ(DataStorage::instance()->drives().size(), 2);
  ASSERT_EQ(DataStorage::instance()->drives()[1]->serialNumber(), QStringLiteral("VM2209C0004711"));

  // While the confirmation is open the drive is unplugged and another one takes its number.
  testsupport::ScopedMachine other(usbEraseMachine("VM2209C0009999"));
  // Reads the complete image, so a write at any position would show up in the comparison.
  const auto whole = [&] {
    std::vector<uint8_t> bytes(other->drive(1)->image().size());
    EXPECT_TRUE(other->drive(1)->image().read(0, bytes.data(), bytes.size()));
    return bytes;
  };
  const std::vector<uint8_t> before = whole();

  QObject context;
  ToolRun run;
  ASSERT_NE(startTool(DiskManager::SecureErase, 1, &context, &run), nullptr);
  ASSERT_TRUE(waitFor([&] { return !run.slotFinished.empty() && run.command.isNull(); }));
  EXPECT_EQ(run.finished, std::vector<qlonglong>{StorageApi::NOT_FOUND});
  ASSERT_EQ(run.failureTexts.size(), 1u);
  // The user has to be told why nothing was erased; the code alone is not enough.
  EXPECT_FALSE(run.failureTexts[0].isEmpty());
  EXPECT_TRUE(whole() == before);
  EXPECT_TRUE(dm->isSlotAvailable(1));
  // The confirmed drive's record is as it was.
  EXPECT_EQ(DataStorage::instance()->drives()[1]->partitions().size(), 1);
}
