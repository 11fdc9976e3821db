// A disk clone from the controller to the end on a simulated machine, with the storage layer's own
// clone: the system disk (EFI, MSR, C: and recovery) onto an empty maker drive. Progress and
// phase texts, the result, the boot-data question and its two answers, and Stop.
#include <gtest/gtest.h>

#include <QDir>
#include <QSignalSpy>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DataStorage.h"
#include "FakeToolOperations.h"
#include "api/DriveScan.h"
#include "DiskManager.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "RunProgram.h"
#include "ShellTestSupport.h"
#include "TestMachine.h"
#include "platform/PowerRequests.h"
#include "platform/win32.h"
#include "sim/Clock.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"

using shelltest::noticeText;
using shelltest::noticeWithId;
using shelltest::waitFor;

namespace {

// C: keeps more than the 20 GiB the clone asks to be free; the images are sparse.
constexpr uint64_t kSystemBytes = 22ull << 30;
constexpr uint64_t kTargetBytes = 24ull << 30;
// A whole clone of those disks takes minutes under the sanitizers on a loaded machine.
constexpr int kCloneWaitMs = 30 * 60 * 1000;

const char kProgramFolder[] = "Users\\User\\AppData\\Roaming\\Velmora\\Velmora SSD Quillstone 2.0\\";

void systemDiskAndMakerTarget(sim::MachineBuilder& b) {
  b.addDrive(testsupport::small(sim::presets::sataSystemSsd(0), kSystemBytes));
  b.withLayout(0, sim::presets::windowsGptLayout(kSystemBytes / 512));
  for (auto& v : sim::presets::windowsVolumesWithRecovery(0)) {
    if (!v.mountPoints.empty() && v.mountPoints[0] == "C:\\") v.files.push_back({kProgramFolder, ""});
    b.withVolume(std::move(v));
  }
  b.addDrive(testsupport::small(sim::presets::nvmeSsd(1), kTargetBytes));
}

bool bootManagerListed() {
  return testsupport::runProgram("cmd /c bcdedit").output.find("Windows Boot Manager") != std::string::npos;
}

class DiskCloneRun : public ::testing::Test {
 protected:
  DiskCloneRun()
      : machine_(systemDiskAndMakerTarget), saved_(QDir::currentPath()), c_(QuillstoneController::instance()) {
    QDir::setCurrent(QString::fromStdString(folder_.path().string()));
    // The profile on this machine's C:, where the command keeps its copies of the boot data.
    GetEnvironmentVariableA("APPDATA", nullptr, 0);  // the machine's defaults first
    if (const char* appData = std::getenv("APPDATA")) savedAppData_ = appData;
    ::setenv("APPDATA", "C:\\Users\\User\\AppData\\Roaming", 1);
    DiskManager* dm = DiskManager::instance();
    EXPECT_TRUE(dm->scanAllDisks());
    EXPECT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
    EXPECT_EQ(c_->drivesModel()->rowCount(), 2);
    NotificationsController::instance()->history().removeAll();
  }
  ~DiskCloneRun() override {
    DiskManager* dm = DiskManager::instance();
    waitFor([dm] { return dm->isSlotAvailable(0) && dm->isSlotAvailable(1); }, kCloneWaitMs);
    c_->setTargetDriveSelection(-1);
    c_->setDriveSelection(-1);
    c_->drivesModel()->resetDrives();
    DataStorage::instance()->clearDrives();
    c_->drivesModel()->resetDrives();
    QDir::setCurrent(saved_);
    if (savedAppData_.empty())
      ::unsetenv("APPDATA");
    else
      ::setenv("APPDATA", savedAppData_.c_str(), 1);
  }
  // Source row 0 with every partition selected, target row 1: what the screen sets up.
  void selectWholeSystemDisk() {
    c_->setDriveSelection(0);
    c_->setTargetDriveSelection(1);
    for (ClonePartitionInfo* p : c_->drivesModel()->at(0)->partitionsModel()->partitions())
      p->setIsSelectedToClone(true);
    c_->calculateTotalClonedVolume();
  }
  DiskCloneProgress* progressOf(int row) { return c_->drivesModel()->at(row)->diskCloneProgress(); }

  sim::VirtualTimeScope time_;
  testsupport::ScopedMachine machine_;
  testsupport::TempDir folder_;
  QString saved_;
  std::string savedAppData_;
  QuillstoneController* c_;
};

}  // namespace

// The source's boot data loses its boot manager during the clone (the engine's bcdboot of the copy
// harms the system store): the question is asked while the command waits, and the answer decides
// whether the saved boot data comes back; the clone ends successfully either way.
TEST_F(DiskCloneRun, ProgressReachesTheTargetRowAndTheBootDataQuestionIsAnswered) {
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "Restore" : "Keep Current Boot Record");
    ASSERT_TRUE(waitFor([] { return DiskManager::instance()->isSlotAvailable(1); }));
    ASSERT_TRUE(bootManagerListed());
    NotificationsController::instance()->history().removeAll();
    ASSERT_EQ(c_->drivesModel()->rowCount(), 2);
    selectWholeSystemDisk();
    ASSERT_GT(c_->totalClonedVolume(), 0.0);
    // The storage layer's clone runs once; for the second answer a clone of the test's own does
    // only what harms the boot data (bcdboot of the copy) and reports the engine's last step.
    std::optional<dmtest::FakeToolOperations> ops;
    if (restore) {
      ops.emplace();
      ops->scanPath = [](const std::string& path, StorageApi::sDriveInfo& info) {
        return StorageApi::ScanDrive(path, info, true, true, nullptr);
      };
      ops->clone = [](const std::string&, const std::string&, const std::vector<std::pair<uint64_t, uint64_t>>&, bool,
                      char&, StorageApi::sProgress* p) {
        p->total = 100;
        p->current = 50;
        const auto r = testsupport::runProgram("bcdboot C:\\Windows /f UEFI");
        p->step = 99;
        return r.exitCode == 0 ? StorageApi::OK : StorageApi::FAIL;
      };
    }
    sim::addStandInFault(machine_->stateDir(), {"bcdboot", sim::StandInFault::Kind::Damage, 0, 0, 1});
    QObject context;
    QStringList targetTexts, sourceTexts;
    QObject::connect(progressOf(1), &ProgressModel::infoModelChanged, &context,
                     [&] { targetTexts << progressOf(1)->info(); });
    QObject::connect(progressOf(0), &ProgressModel::infoModelChanged, &context,
                     [&] { sourceTexts << progressOf(0)->info(); });
    double highest = 0;
    QObject::connect(progressOf(1), &ProgressModel::progressChanged, &context,
                     [&](double p) { highest = std::max(highest, p); });
    int asked = 0;
    QObject::connect(c_, &QuillstoneController::bootDataRestoreRequest, &context, [&] {
      ++asked;
      EXPECT_FALSE(progressOf(1)->isFinished());  // the command waits for the answer
      c_->wakeUpCommand(restore);
    });

    progressOf(1)->start();
    ASSERT_TRUE(progressOf(1)->isRunning());
    EXPECT_TRUE(platform::systemKeptAwake());
    ASSERT_TRUE(waitFor([&] { return progressOf(1)->isFinished(); }, kCloneWaitMs));
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(progressOf(1)->isSuccess()) << progressOf(1)->resultMessage().toStdString();
    EXPECT_EQ(progressOf(1)->resultMessage(), "Process successfully completed.");
    Notification* n = noticeWithId(NotificationsController::hashId("Disk clone on Disk 1"));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(noticeText(n), "Disk clone on Disk 1 successfully completed.");
    EXPECT_EQ(bootManagerListed(), restore);
    // Phase texts and progress went to the target row only (the engine's own run reports them).
    if (!restore) {
      EXPECT_TRUE(targetTexts.contains("Cloning...")) << targetTexts.join('|').toStdString();
      EXPECT_GT(highest, 0.01);
    }
    EXPECT_TRUE(sourceTexts.isEmpty()) << sourceTexts.join('|').toStdString();
    EXPECT_FALSE(progressOf(0)->isRunning());
    EXPECT_FALSE(platform::systemKeptAwake());
    ASSERT_TRUE(waitFor([] { return DiskManager::instance()->isSlotAvailable(1); }));
    // An answer after the end reaches no command.
    c_->wakeUpCommand(true);
    EXPECT_EQ(bootManagerListed(), restore);
    // The target now holds the source's four partitions.
    EXPECT_EQ(DataStorage::instance()->drives().at(1)->partitions().size(), 4);
    sim::clearStandInFaults(machine_->stateDir());
    if (!restore) {
      const auto r = testsupport::runProgram("bcdboot C:\\Windows /f UEFI");
      ASSERT_EQ(r.exitCode, 0u) << r.output;
    }
  }
}

TEST_F(DiskCloneRun, StopCleansUpAndEndsCanceled) {
  ASSERT_EQ(c_->drivesModel()->rowCount(), 2);
  selectWholeSystemDisk();
  DiskCloneProgress* p = progressOf(1);
  QObject context;
  bool stopped = false;
  // Stopped at the first phase text: the clone is under way by then.
  QObject::connect(p, &ProgressModel::infoModelChanged, &context, [&] {
    if (stopped || p->info().isEmpty()) return;
    stopped = true;
    p->stop();
    EXPECT_TRUE(p->isCanceling());
    EXPECT_EQ(p->resultMessage(), "Please wait while we clean up temporary files.");
  });
  p->start();
  ASSERT_TRUE(waitFor([&] { return p->isFinished(); }, kCloneWaitMs));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(p->isCanceling());
  EXPECT_EQ(p->resultMessage(), "Process was canceled.");
  EXPECT_EQ(noticeText(noticeWithId(NotificationsController::hashId("Disk clone on Disk 1"))),
            "Disk clone on Disk 1 was canceled.");
  EXPECT_FALSE(platform::systemKeptAwake());
}

// A clone that ends canceled or failed after part of its copy shows no share done beside its
// result: the bar goes back, as its time left does.
TEST_F(DiskCloneRun, ABarOfACanceledOrFailedCloneGoesBack) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "canceled" : "failed");
    ASSERT_TRUE(waitFor([] { return DiskManager::instance()->isSlotAvailable(1); }));
    selectWholeSystemDisk();
    DiskCloneProgress* p = progressOf(1);
    std::atomic_bool seen{false};
    dmtest::FakeToolOperations ops;
    ops.clone = [&seen, cancel](const std::string&, const std::string&,
                                const std::vector<std::pair<uint64_t, uint64_t>>&, bool, char&,
                                StorageApi::sProgress* progress) {
      progress->phase = 1;
      progress->total = 100;
      progress->current = 57;
      // Until the bar has shown the share (and, to cancel, the stop has come); bounded, so that a
      // fault ends the case rather than hangs it.
      for (int i = 0; i < 60000 && !(seen && (!cancel || progress->cancel)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return cancel ? StorageApi::ABORTED : StorageApi::FAIL;
    };
    QObject context;
    QObject::connect(p, &ProgressModel::progressChanged, &context, [&](double value) {
      if (value < 0.5 || seen) return;
      seen = true;
      if (cancel) p->stop();
    });
    p->start();
    ASSERT_TRUE(p->isRunning());
    ASSERT_TRUE(waitFor([&] { return p->isFinished(); }, kCloneWaitMs));
    EXPECT_TRUE(seen);
    EXPECT_FALSE(p->isSuccess());
    EXPECT_TRUE(p->resultMessage().startsWith(cancel ? "Process was canceled." : "Process failed."))
        << p->resultMessage().toStdString();
    EXPECT_EQ(p->progress(), 0.0);
    EXPECT_EQ(p->etaSeconds(), 0u);
  }
}

namespace {

// The machine a new user starts on, built as the program builds it on its first start.
class DefaultMachineClone : public ::testing::Test {
 protected:
  DefaultMachineClone() : c_(QuillstoneController::instance()) {
    std::string error;
    machine_ = sim::createDefaultMachine(folder_.path() / "machine", &error);
    EXPECT_TRUE(machine_) << error;
    sim::Machine::setCurrent(machine_);
    DiskManager* dm = DiskManager::instance();
    EXPECT_TRUE(dm->scanAllDisks());
    EXPECT_TRUE(waitFor([dm] { return dm->scanningCount() == 0; }));
    NotificationsController::instance()->history().removeAll();
  }
  ~DefaultMachineClone() override {
    DiskManager* dm = DiskManager::instance();
    waitFor([dm] { return dm->isSlotAvailable(0) && dm->isSlotAvailable(4); }, kCloneWaitMs);
    c_->setTargetDriveSelection(-1);
    c_->setDriveSelection(-1);
    c_->drivesModel()->resetDrives();
    // The SMART refresh the scan started walks the store's drives on its own thread: it is paused,
    // as a rescan pauses it, before the drives go.
    SmartAutoScan* refresh = dm->autoScan();
    if (refresh) refresh->pauseAndWait();
    DataStorage::instance()->clearDrives();
    if (refresh) refresh->resumeTriggers();
    c_->drivesModel()->resetDrives();
    sim::Machine::setCurrent(nullptr);
  }
  int rowOfDisk(qint64 disk) const {
    for (int row = 0; row < c_->drivesModel()->rowCount(); ++row)
      if (c_->drivesModel()->at(row)->driveIndex() == disk) return row;
    return -1;
  }

  sim::VirtualTimeScope time_;
  testsupport::TempDir folder_;
  std::shared_ptr<sim::Machine> machine_;
  QuillstoneController* c_;
};

}  // namespace

// The first clone a new user tries: the system disk with its four partitions (the recovery
// partition among them) onto the enclosure's empty drive, whatever the boot-data answer.
TEST_F(DefaultMachineClone, TheSystemDiskClonesWholeOntoTheEnclosure) {
  const int source = rowOfDisk(0);
  const int target = rowOfDisk(4);
  ASSERT_GE(source, 0);
  ASSERT_GE(target, 0);
  ASSERT_EQ(DataStorage::instance()->drives().at(0)->partitions().size(), 4);
  c_->setDriveSelection(source);
  c_->setTargetDriveSelection(target);
  for (ClonePartitionInfo* p : c_->drivesModel()->at(source)->partitionsModel()->partitions())
    p->setIsSelectedToClone(true);
  c_->calculateTotalClonedVolume();
  ASSERT_GT(c_->totalClonedVolume(), 0.0);
  QObject context;
  QObject::connect(c_, &QuillstoneController::bootDataRestoreRequest, &context, [this] { c_->wakeUpCommand(false); });
  DiskCloneProgress* progress = c_->drivesModel()->at(target)->diskCloneProgress();
  progress->start();
  ASSERT_TRUE(progress->isRunning());
  ASSERT_TRUE(waitFor([&] { return progress->isFinished(); }, kCloneWaitMs));
  EXPECT_TRUE(progress->isSuccess()) << progress->resultMessage().toStdString();
  EXPECT_EQ(progress->resultMessage(), "Process successfully completed.");
  EXPECT_EQ(noticeText(noticeWithId(NotificationsController::hashId("Disk clone on Disk 4"))),
            "Disk clone on Disk 4 successfully completed.");
  ASSERT_TRUE(waitFor([] { return DiskManager::instance()->isSlotAvailable(4); }));
  EXPECT_EQ(DataStorage::instance()->drives().at(4)->partitions().size(), 4);
}
