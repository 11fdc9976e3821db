// The clone's selection side of the controller: the clone sizes of the selected partitions, the
// total they take on the target, the routing of progress and phase texts, and Stop.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "DataStorage.h"
#include "DiskManager.h"
#include "QuillstoneController.h"
#include "ShellTestSupport.h"

using shelltest::partition;
using shelltest::record;
using shelltest::storeHolds;

namespace {

// The controller is a process-wide singleton, so the constructor loads known rows (a source with
// three partitions in row 0, two other drives in rows 1 and 2) and the destructor takes back the
// selection and total that a test leaves.
class CloneSelection : public ::testing::Test {
 protected:
  CloneSelection() : c_(QuillstoneController::instance()) {
    StorageApi::sDriveInfo source = record(0, "Source");
    source.partitions = {partition(0, L"EFI system partition", 2048, L"", 512 * 2048),
                         partition('C', L"Basic data partition", 100000, L"Windows", 512 * 60000),
                         partition(0, L"Recovery partition", 4096, L"", 512 * 1000)};
    // Offsets of 1, 2 and 3 MiB tell the partitions apart in the results, which name a partition
    // by its offset: index 1 comes back as 2 << 20.
    for (size_t i = 0; i < source.partitions.size(); ++i) source.partitions[i].offset = (i + 1) << 20;
    storeHolds({source, record(1, "Target"), record(2, "Other")});
    c_->drivesModel()->resetDrives();
    c_->setDriveSelection(0);
  }
  ~CloneSelection() override {
    c_->setDriveSelection(-1);
    c_->setTotalClonedVolume(0);
  }
  ClonePartitionInfo* part(int i) { return c_->drivesModel()->at(0)->partitionsModel()->partitions().at(i); }

  // Declared before the pointer so that the store is in place when instance() is called, and still
  // there while the destructor body uses the controller.
  shelltest::StoreFixture fixture_;
  QuillstoneController* c_;
};

}  // namespace

TEST_F(CloneSelection, SizesAndTotal) {
  // Starting from 7 makes the fall to 0 a real change, so exactly one signal is due.
  c_->setTotalClonedVolume(7);
  QSignalSpy total(c_, &QuillstoneController::totalClonedVolumeChanged);
  std::vector<std::pair<quint64, quint64>> sizes;
  EXPECT_FALSE(c_->calculateCloneSizes(&sizes));
  c_->calculateTotalClonedVolume();
  EXPECT_EQ(c_->totalClonedVolume(), 0.0);  // nothing selected
  EXPECT_EQ(total.count(), 1);

  part(1)->setIsSelectedToClone(true);
  part(2)->setIsSelectedToClone(true);
  part(1)->resize(150000);  // 150000 sectors: N = 150000 x 512 bytes
  ASSERT_TRUE(c_->calculateCloneSizes(&sizes));
  EXPECT_EQ(sizes, (std::vector<std::pair<quint64, quint64>>{{2u << 20, 150000ull * 512}, {3u << 20, 4096ull * 512}}));
  // Used sectors ignore the resize: 60000 + 1000 of the two selected partitions, without the 512
  // of the unselected EFI one.
  EXPECT_EQ(c_->clonedUsedSectors(), 61000u);
  c_->calculateTotalClonedVolume();
  // Counted in sectors: 150000 after the resize plus 4096 untouched.
  EXPECT_EQ(c_->totalClonedVolume(), 154096.0);
  EXPECT_EQ(total.count(), 2);
  c_->calculateTotalClonedVolume();  // the same value: no signal
  EXPECT_EQ(total.count(), 2);

  // A source row outside the drive list: false and a total of 0.
  c_->setDriveSelection(3);
  EXPECT_FALSE(c_->calculateCloneSizes(&sizes));
  // The two pairs of the earlier call must be gone, not left in the caller's vector.
  EXPECT_TRUE(sizes.empty());
  c_->calculateTotalClonedVolume();
  EXPECT_EQ(c_->totalClonedVolume(), 0.0);
}

TEST_F(CloneSelection, ProgressAndPhaseReachTheTargetRowOnly) {
  DiskCloneProgress* target = c_->drivesModel()->at(1)->diskCloneProgress();
  target->ProgressModel::start(false);
  // The slots are called by name, so the argument types must match their signatures; the last
  // argument is the target's row.
  QMetaObject::invokeMethod(c_, "onDiskCloneProgressChanged", Q_ARG(double, 0.5), Q_ARG(qulonglong, 1));
  QMetaObject::invokeMethod(c_, "onDiskCloneInfoChanged", Q_ARG(QString, "Cloning..."), Q_ARG(qulonglong, 1));
  EXPECT_EQ(target->progress(), 0.5);
  EXPECT_EQ(target->info(), "Cloning...");
  EXPECT_EQ(c_->drivesModel()->at(2)->diskCloneProgress()->info(), "");
  QMetaObject::invokeMethod(c_, "onDiskCloneInfoChanged", Q_ARG(QString, "x"), Q_ARG(qulonglong, 9));  // no row
  target->onFinished(0);
}

TEST_F(CloneSelection, StopCancelsOnlyTheSelectedTargetsCommand) {
  DiskManager* dm = DiskManager::instance();
  AbstractCommand* running = dm->createCommand(DiskManager::DiskClone, 2);
  ASSERT_NE(running, nullptr);
  c_->setTargetDriveSelection(1);  // the selection moved away from the running clone
  // Row 1 has no command here, so the flag of row 2 must stay 0.
  c_->stopDiskClone();
  EXPECT_EQ(running->progress()->cancel, 0);
  c_->setTargetDriveSelection(2);
  c_->stopDiskClone();
  EXPECT_NE(running->progress()->cancel, 0);
  dm->stopSlot(2);
}
