// The disk clone screen with the program's controller and drive models: which destinations block
// the cards and why, which partitions the clicks select, the sizes a data partition may take,
// the start and stop confirmations, and the screen lock while a clone runs.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QQuickItem>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AppSettings.h"
#include "DataStorage.h"
#include "DiskManager.h"
#include "DriveInfo.h"
#include "DriveListModel.h"
#include "DriveModel.h"
#include "FakeToolOperations.h"
#include "FwController.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "ShellTestSupport.h"
#include "SupportedDevices.h"
#include "TestMachine.h"
#include "ToolScreenHost.h"
#include "UiHarness.h"
#include "sim/MachineBuilder.h"

using shelltest::partition;
using shelltest::record;

namespace {

// A sector is 512 bytes, so 2048 of them make 1048576 bytes. Capacities and lengths below are in
// sectors; a factor of 512 marks a value in bytes.
constexpr quint64 kMB = 2048;  // sectors
constexpr quint64 kGB = 1024 * kMB;
// The notices are compared word for word, so a change of wording on the screen has to be made here
// too.
const char kSystemNotice[] = "Notice: The destination disk must not be a system disk.";
const char kMakerNotice[] =
    "Notice: Function is only available when at least one Velmora drive is present on source or destination drive.";
const char kCapacityNotice[] =
    "Notice: The total capacity of the selected source partitions are greater than destination disk capacity. Please "
    "change your selection to proceed.";

// Sizes as the screen writes them: two decimals in the locale and the drive-size unit.
QString sizeText(double sectors) {
  // The comparisons are strict, so a size exactly on a limit keeps the smaller unit: 2097152
  // sectors read "1,024.00 MB", not "1.00 GB". The system drive's partitions add up to 103016 MB
  // and read "100.60 GB".
  const double tb = 2147483648.0, gb = 2097152.0, mb = 2048.0;
  const double divisor = sectors > tb ? tb : sectors > gb ? gb : mb;
  const char* unit = sectors > tb ? "TB" : sectors > gb ? "GB" : "MB";
  return QLocale().toString(sectors / divisor, 'f', 2) + " " + unit;
}

// Receives the dialog's help link.
class LinkSpy : public QObject {
  Q_OBJECT
 public:
  // Tags in the order they came in. The dialog calls openURL() by name through its controller
  // property, so the method must stay invokable under that name.
  QStringList tags;
  Q_INVOKABLE void openURL(const QString& tag) { tags << tag; }
};

// The fixture works on process-wide singletons (controller, disk manager, data storage,
// notifications), so whatever a test selects or starts outlives it unless TearDown() takes it
// back. A test first fills the store with drives(), then opens the screen with show(), then acts
// through the helpers, which look items up anew at each step.
class DiskCloneScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    shelltest::keepDownloadsLocal();
    clearSupportedDevices();
    // The clone writes its request file "CloneInfo" to the working directory; a folder per test
    // keeps it out of the source tree and away from other tests.
    QDir::setCurrent(QString::fromStdString(folder_.path().string()));
    // Start needs both flags, so every test begins with them on.
    c_->setIsEnableToRunFunction(true);
    c_->setAutomountEnable(true);
  }
  void TearDown() override {
    // The screen goes first, so that no binding reacts while the models below are emptied.
    view_.reset();
    DiskManager* dm = DiskManager::instance();
    // Commands are cancelled and their slots awaited before the drives are cleared, because a
    // clone left running by a failed test could still be using them.
    for (int i = 0; i < 4; ++i)
      if (AbstractCommand* command = dm->getSlot(i)) command->cancel();
    shelltest::waitFor([dm] {
      for (int i = 0; i < 4; ++i)
        if (!dm->isSlotAvailable(i)) return false;
      return true;
    });
    c_->setTargetDriveSelection(-1);
    c_->setDriveSelection(-1);
    c_->setTotalClonedVolume(0);
    c_->drivesModel()->resetDrives();
    DataStorage::instance()->clearDrives();
    c_->drivesModel()->resetDrives();
    clearSupportedDevices();
    NotificationsController::instance()->history().removeAll();
    // Leaves the temporary folder before its owner, a member of the fixture, is destroyed.
    QDir::setCurrent(saved_);
  }

  // Row 0: the maker's system drive (EFI, MSR, C:, recovery); row 1 the maker's second drive (D:,
  // 100 GB); rows 2 and 3 other makers' drives, row 3 with an unsupported partition.
  void drives(quint64 capacity2 = 500 * kGB, quint64 capacity3 = 50 * kGB) {
    // Order matters here: the device list and the records come first, the features and the OS flag
    // are then set on the stored objects, and the model is reset last so that the screen sees the
    // finished drives.
    setSupportedDevices({"Velmora KNU 1TB", "Velmora KNU 2TB"});
    StorageApi::sDriveInfo system = record(0, "Velmora KNU 1TB");
    system.identify.capacity = 1000 * kGB;
    system.partitions = {partition(0, L"EFI system partition", 100 * kMB),
                         partition(0, L"Microsoft reserved partition", 16 * kMB),
                         partition('C', L"Basic data partition", 100 * kGB, L"Windows", 30 * kGB * 512),
                         partition(0, L"Recovery partition", 500 * kMB)};
    StorageApi::sDriveInfo second = record(1, "Velmora KNU 2TB");
    second.identify.capacity = 256 * kGB;
    second.partitions = {partition('D', L"Basic data partition", 100 * kGB, L"Data", 40 * kGB * 512)};
    StorageApi::sDriveInfo other = record(2, "Generic SSD A");
    other.identify.capacity = capacity2;
    other.partitions = {partition('E', L"Basic data partition", 20 * kGB, L"Old", 10 * kGB * 512)};
    StorageApi::sDriveInfo small = record(3, "Generic SSD B");
    small.identify.capacity = capacity3;
    small.partitions = {partition('F', L"Basic data partition", 10 * kGB, L"Stuff", kGB * 512),
                        partition(0, L"Linux swap", 1 * kGB)};
    // The offset runs on across the four drives, so no two partitions share a start and a request
    // naming the wrong one would show.
    uint64_t offset = 1048576;
    for (auto* r : {&system, &second, &other, &small})
      for (auto& p : r->partitions) {
        p.offset = offset;
        offset += p.length;
      }
    shelltest::storeHolds({system, second, other, small});
    const QVector<DriveInfo*> stored = DataStorage::instance()->drives();
    // Rows 2 and 3 are left without features; the case where neither drive supports cloning uses
    // exactly that pair.
    stored.at(0)->setSupportedFeatures(0xF);
    stored.at(1)->setSupportedFeatures(0xF);
    // Index 2 is C:, the partition whose card brings the other three along.
    stored.at(0)->partitions().at(2)->setIsOSPartition(true);
    c_->drivesModel()->resetDrives();
  }
  // The source is selected before the screen loads, so the screen opens on it. The waits in these
  // helpers are fatal assertions, but they leave just the helper: after a failure the calling test
  // goes on.
  void show(int source) {
    c_->setDriveSelection(source);
    tooltest::showToolScreen(view_, c_, "DiskCloneView.qml");
    UI_WAIT_TRUE(item("partitionCard0"), 5000);
  }
  // The first shown item of that name.
  QQuickItem* item(const QString& name) { return view_->shownItem(name); }
  // The first shown item of that name in the item tree below the first shown `parent`.
  QQuickItem* within(const QString& parent, const QString& name) {
    // Searches under the first shown parent alone; when that one lacks the name, later parents of
    // the same name are not tried.
    QQuickItem* p = item(parent);
    return p ? below(p, name) : nullptr;
  }
  static QQuickItem* below(QQuickItem* from, const QString& name) {
    // Depth first, without testing the starting item itself. A hidden child is skipped with
    // everything in it.
    for (QQuickItem* child : from->childItems()) {
      if (!child->isVisible()) continue;
      if (child->objectName() == name) return child;
      if (QQuickItem* found = below(child, name)) return found;
    }
    return nullptr;
  }
  QString text(const QString& name) { return view_->shownText(name); }
  void click(QQuickItem* i) {
    // Stops before the harness is given a null item; the short wait after the click lets its
    // handlers and bindings settle before the test looks.
    ASSERT_NE(i, nullptr);
    view_->click(i);
    QTest::qWait(30);
  }
  // The number in a row's name is the drive's index, not its place in the list: with drive 0 as
  // the source the list begins at comboRow1. The last wait makes sure that the controller has
  // taken the choice over, not just the box.
  void chooseDestination(int row) {
    click(item("destinationBox"));
    UI_WAIT_TRUE(item("comboRow" + QString::number(row)), 3000);
    click(item("comboRow" + QString::number(row)));
    UI_WAIT_EQ(c_->targetDriveSelectionIndex(), row, 3000);
  }
  QQuickItem* card(int row) { return within("partitionCard" + QString::number(row), "cloneCardFace"); }
  // The card's check state as its check box holds it.
  bool checked(int row) {
    // Also false while the card is not shown, so a test that expects false should know that the
    // card is there.
    QQuickItem* p = item("partitionCard" + QString::number(row));
    QQuickItem* c = p ? p->property("card").value<QQuickItem*>() : nullptr;
    return c && c->property("checked").toBool();
  }
  bool startEnabled() {
    // Also false while no Start button is shown, as during a clone, when Stop is there instead.
    QQuickItem* s = item("startButton");
    return s && s->isEnabled();
  }
  // The selection as the model holds it, to set against what checked() reads from the card.
  ClonePartitionInfo* part(int drive, int row) {
    return c_->drivesModel()->at(drive)->partitionsModel()->partitions().at(row);
  }
  QQuickItem* sizeField() { return within("cloneSize", "spinField"); }
  void typeSize(const QString& text) {
    // The click gives the field the focus, selecting everything makes the typed text replace the
    // old value, and Return commits it.
    click(sizeField());
    QTest::keyClick(&view_->view(), Qt::Key_A, Qt::ControlModifier);  // the whole field
    view_->type(text);
    view_->key(Qt::Key_Return);
    QTest::qWait(30);
  }
  // In megabytes, although the field shows and takes gigabytes.
  int sizeValue() { return item("cloneSize")->property("value").toInt(); }

  QuillstoneController* c_ = QuillstoneController::instance();
  // Windows always has volumes: the running system's C: lies on a drive of its own, which the
  // clone's destination check reads.
  testsupport::ScopedMachine machine_{[](sim::MachineBuilder& b) { testsupport::ssdWithVolumesAt(b, "C"); }};
  testsupport::TempDir folder_;
  // Read when the fixture is constructed, before SetUp() changes the directory.
  QString saved_ = QDir::currentPath();
  std::unique_ptr<uitest::QmlView> view_;
};

}  // namespace

TEST_F(DiskCloneScreen, DestinationsDecideTheNoticeTheCardsAndStart) {
  // 103016 MB in sectors: more than the 50 GB of drive 3 and well within the 500 GB of drive 2,
  // which is what separates the last two cases.
  const double systemTotal = double(100 * kMB + 16 * kMB + 100 * kGB + 500 * kMB);
  const struct {
    const char* name;
    // Drive rows; a target of -1 leaves the destination unchosen.
    int source, target;
    const char* notice;  // null: the capacity bar
    // Blocked means that the cards offer no check box. A selection that is too large disables
    // Start but leaves the cards usable, since changing the selection is the way out.
    bool blocked, start;
  } cases[] = {
      {"none", 0, -1, nullptr, true, false},
      {"a system drive", 1, 0, kSystemNotice, true, false},
      {"neither drive supports clone", 2, 3, kMakerNotice, true, false},
      {"a selection above the capacity", 0, 3, kCapacityNotice, false, false},
      {"a fitting one", 0, 2, nullptr, false, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets new drives and a new screen, so no selection carries over from the one
    // before.
    drives();
    show(k.source);
    EXPECT_EQ(within("destinationBox", "comboText")->property("text").toString(), "Select a device");
    if (k.target >= 0) chooseDestination(k.target);
    // The notice and the capacity bar exclude each other, so both directions are checked.
    if (k.notice) {
      UI_WAIT_TRUE(item("cloneNotice"), 3000);
      EXPECT_EQ(within("cloneNotice", "statusMessage")->property("text").toString(), k.notice);
      EXPECT_FALSE(item("capacityTrack"));
    } else {
      EXPECT_FALSE(item("cloneNotice"));
      ASSERT_TRUE(item("capacityTrack"));
    }
    // The check box is present exactly when the card is not blocked.
    EXPECT_EQ(!within("partitionCard0", "cloneCheck0"), k.blocked);
    if (k.blocked && k.target >= 0) {
      // A blocked card takes no click.
      const bool before = part(k.source, 0)->isSelectedToClone();
      click(card(0));
      EXPECT_EQ(part(k.source, 0)->isSelectedToClone(), before);
    }
    UI_WAIT_EQ(startEnabled(), k.start, 3000);
    if (k.target < 0) {
      EXPECT_FALSE(item("capacityText"));
      EXPECT_FALSE(item("cloneSelectAll"));
    }
    if (k.start) {
      const double capacity = double(500 * kGB);
      // Exact comparison is fine: the volume is a double, but whole sector counts of this size are
      // held without rounding.
      EXPECT_EQ(c_->totalClonedVolume(), systemTotal);
      EXPECT_EQ(text("capacityText"), sizeText(systemTotal) + " / " + sizeText(capacity));
      const double track = item("capacityTrack")->width();
      // The bar takes the selection's share of the track: 103016 of 512000 MB, about a fifth.
      EXPECT_NEAR(item("capacityBar")->width(), systemTotal * track / capacity, 0.5);
      EXPECT_TRUE(item("selectionBar"));
      // Nothing selected: the destination's used space, without the selection bar.
      click(item("cloneSelectAll"));
      UI_WAIT_EQ(c_->totalClonedVolume(), 0.0, 3000);
      EXPECT_EQ(text("capacityText"), sizeText(double(10 * kGB)) + " / " + sizeText(capacity));
      // Now 10 of 500 GB, a fiftieth of the track.
      EXPECT_NEAR(item("capacityBar")->width(), double(10 * kGB) * track / capacity, 0.5);
      EXPECT_FALSE(item("selectionBar"));
      EXPECT_FALSE(startEnabled());
      click(item("cloneSelectAll"));
      UI_WAIT_TRUE(startEnabled(), 3000);
      view_->save("disk-clone-destination");
      // Automount off or another tool running keeps Start disabled.
      c_->setAutomountEnable(false);
      UI_WAIT_TRUE(!startEnabled(), 3000);
      c_->setAutomountEnable(true);
      UI_WAIT_TRUE(startEnabled(), 3000);
      c_->setIsEnableToRunFunction(false);
      UI_WAIT_TRUE(!startEnabled(), 3000);
      c_->setIsEnableToRunFunction(true);
      UI_WAIT_TRUE(startEnabled(), 3000);
    }
    // The screen is closed before the selection is cleared and the next round replaces the drives
    // it shows.
    view_.reset();
    c_->setDriveSelection(-1);
  }
}

TEST_F(DiskCloneScreen, DestinationsAreNamedByTheirDiskAsTheSourceIs) {
  // Two drives of one model: only their disk numbers tell the one that is wiped.
  setSupportedDevices({"Velmora VN780 2TB"});
  StorageApi::sDriveInfo source = record(0, "Velmora VN780 2TB");
  source.identify.capacity = 100 * kGB;
  source.partitions = {partition('D', L"Basic data partition", 10 * kGB, L"Data", kGB * 512)};
  source.partitions[0].offset = 1048576;
  // The angle brackets and the ampersand would be taken for markup wherever a name reaches rich
  // text unescaped.
  StorageApi::sDriveInfo other = record(1, "Generic SSD <A&B>");
  other.identify.capacity = 100 * kGB;
  StorageApi::sDriveInfo twin = record(2, "Velmora VN780 2TB");
  twin.identify.capacity = 100 * kGB;
  shelltest::storeHolds({source, other, twin});
  // All three drives get the features, so support does not decide whether Start is enabled in this
  // test.
  for (DriveInfo* d : DataStorage::instance()->drives()) d->setSupportedFeatures(0xF);
  c_->drivesModel()->resetDrives();
  show(0);
  EXPECT_EQ(text("cloneSourceName"), "Disk 0 - Velmora VN780 2TB");
  click(item("destinationBox"));
  UI_WAIT_TRUE(item("comboRow2"), 3000);
  EXPECT_FALSE(item("comboRow0")) << "the source is not offered";
  EXPECT_EQ(within("comboRow1", "comboRowText")->property("text").toString(), "Disk 1 - Generic SSD <A&B>");
  EXPECT_EQ(within("comboRow2", "comboRowText")->property("text").toString(), "Disk 2 - Velmora VN780 2TB");
  view_->save("disk-clone-destinations-named");
  click(item("comboRow2"));
  UI_WAIT_EQ(c_->targetDriveSelectionIndex(), 2, 3000);
  EXPECT_EQ(within("destinationBox", "comboText")->property("text").toString(), "Disk 2 - Velmora VN780 2TB");

  // The confirmation names the drive that is wiped; a model's own characters stay text.
  chooseDestination(1);
  EXPECT_EQ(within("destinationBox", "comboText")->property("text").toString(), "Disk 1 - Generic SSD <A&B>");
  UI_WAIT_TRUE(startEnabled(), 3000);
  click(item("startButton"));
  UI_WAIT_TRUE(item("startConfirmation"), 5000);
  // item() finds the visible dialog in the visual tree; its notification text is read from the
  // object of that name below the popup.
  QObject* dialog = view_->object("appPopup")->findChild<QObject*>("startConfirmation");
  // The confirmation is rich text, so the name is escaped here, while the destination box above
  // holds the same characters as they are.
  EXPECT_TRUE(dialog->property("notificationString")
                  .toString()
                  .startsWith("Destination: <b>Disk 1 - Generic SSD &lt;A&amp;B&gt;</b><br><br>"
                              "The destination drive will be formatted"));
  view_->save("disk-clone-confirmation-names-the-destination");
  click(item("cancelButton"));
}

TEST_F(DiskCloneScreen, TheWindowsPartitionCarriesTheSystemPartitionsAndAdvancedMode) {
  drives();
  show(0);
  chooseDestination(2);
  // Choosing a destination leaves the source's partitions selected, so the steps below start from
  // a full selection.
  for (int row = 0; row < 4; ++row) EXPECT_TRUE(checked(row)) << row;
  // Nothing selected, then the Windows partition: EFI, MSR and recovery come with it.
  click(item("cloneSelectAll"));
  for (int row = 0; row < 4; ++row) EXPECT_FALSE(checked(row)) << row;
  click(card(2));
  for (int row = 0; row < 4; ++row) EXPECT_TRUE(checked(row)) << row;
  EXPECT_TRUE(item("cloneSelectAll")->property("checkState").toInt() == Qt::Checked);
  click(card(2));
  for (int row = 0; row < 4; ++row) EXPECT_FALSE(checked(row)) << row;
  // Selects all four again, so that the next click has a checked system partition to leave alone.
  click(card(2));
  // Outside advanced mode a system partition's card does not change.
  click(card(0));
  EXPECT_TRUE(checked(0));
  EXPECT_TRUE(part(0, 0)->isSelectedToClone());
  click(item("advancedSwitch"));
  ASSERT_TRUE(item("advancedSwitch")->property("checked").toBool());
  // The same click as before the switch: now EFI can be dropped by itself, in the card and in the
  // model.
  click(card(0));
  EXPECT_FALSE(checked(0));
  EXPECT_FALSE(part(0, 0)->isSelectedToClone());
  EXPECT_EQ(item("cloneSelectAll")->property("checkState").toInt(), int(Qt::PartiallyChecked));
  // A partly checked select-all box becomes checked on a click.
  click(item("cloneSelectAll"));
  EXPECT_TRUE(checked(0));
  // Leaves one partition off, so that switching advanced mode off has something to restore.
  click(card(1));
  EXPECT_FALSE(checked(1));
  // Advanced mode off checks every card again.
  click(item("advancedSwitch"));
  for (int row = 0; row < 4; ++row) EXPECT_TRUE(checked(row)) << row;
  EXPECT_TRUE(startEnabled());

  // A new source starts with every partition selected, no destination and Start disabled.
  click(item("advancedSwitch"));
  // Advanced mode is on at this point, so the check below shows that a new source turns it off.
  click(within("cloneDriveStrip", "driveTag3"));
  UI_WAIT_EQ(c_->driveSelectionIndex(), 3, 3000);
  UI_WAIT_TRUE(item("partitionCard1"), 3000);
  EXPECT_FALSE(item("advancedSwitch")->property("checked").toBool());
  EXPECT_FALSE(startEnabled());
  EXPECT_EQ(within("destinationBox", "comboText")->property("text").toString(), "Select a device");
  // Onto the maker's second drive: the unsupported partition is selected too, and keeps Start
  // disabled until its card is clicked off.
  chooseDestination(1);
  // The source here is a drive without features; a destination that has them is enough to unblock
  // the cards.
  EXPECT_TRUE(checked(0));
  EXPECT_TRUE(checked(1));
  EXPECT_FALSE(startEnabled());
  EXPECT_EQ(within("partitionCard1", "cloneExplanation")->property("text").toString(),
            "This partition is an unsupported format. It can not be cloned.");
  EXPECT_EQ(within("partitionCard0", "cloneExplanation")->property("text").toString(),
            "This partition can be cloned and resized.");
  click(card(1));
  EXPECT_FALSE(checked(1));
  UI_WAIT_TRUE(startEnabled(), 3000);
  // Selecting the unsupported partition again has to disable Start again: the check follows the
  // selection both ways.
  click(card(1));
  UI_WAIT_TRUE(!startEnabled(), 3000);
}

TEST_F(DiskCloneScreen, DataPartitionSizesFollowTheRoomOnTheDestination) {
  const int hundredGB = 100 * 1024;  // megabytes
  const struct {
    const char* name;
    quint64 capacity;  // of the destination, sectors
    // The cases expect 5 MB to be held back and growth to be offered only when more than 100 MB
    // remain. With 105 MB of room, 100 are left and the size stays at 102400; with 106 MB, 101 are
    // left and the maximum becomes 102501.
    int maximum;       // megabytes
  } cases[] = {
      {"150 GB of room", 250 * kGB, 250 * 1024 - 5},
      {"105 MB of room", 100 * kGB + 105 * kMB, hundredGB},
      {"106 MB of room", 100 * kGB + 106 * kMB, hundredGB + 101},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    drives(k.capacity);
    show(1);
    chooseDestination(2);
    UI_WAIT_TRUE(item("cloneSize"), 3000);
    EXPECT_EQ(item("cloneSize")->property("from").toInt(), hundredGB);
    EXPECT_EQ(item("cloneSize")->property("to").toInt(), k.maximum);
    EXPECT_EQ(sizeValue(), hundredGB);
    // Without room to grow, minimum and maximum are the same and the button has nothing to do.
    EXPECT_EQ(item("cloneSizeMax")->isEnabled(), k.maximum > hundredGB);
    view_.reset();
    c_->setDriveSelection(-1);
  }

  drives(250 * kGB);
  show(1);
  chooseDestination(2);
  UI_WAIT_TRUE(item("cloneSize"), 3000);
  const int maximum = 250 * 1024 - 5;
  // The value counts megabytes and the field shows gigabytes: 102400 reads "100.00".
  EXPECT_EQ(sizeField()->property("text").toString(), QLocale().toString(100.0, 'f', 2));
  EXPECT_FALSE(item("cloneSizeMin")->isEnabled());
  click(item("cloneSizeMax"));
  EXPECT_EQ(sizeValue(), maximum);
  // One size in three units: 255995 on the spin box in megabytes, the partition's clone size in
  // bytes, and the controller's total in sectors.
  EXPECT_EQ(part(1, 0)->parrCapacityClone(), quint64(maximum) * 2048 * 512);
  EXPECT_EQ(c_->totalClonedVolume(), double(maximum) * 2048);
  EXPECT_FALSE(item("cloneSizeMax")->isEnabled());
  click(item("cloneSizeMin"));
  EXPECT_EQ(sizeValue(), hundredGB);
  EXPECT_EQ(part(1, 0)->parrCapacityClone(), 100 * kGB * 512);
  // Typed sizes: "0" and "." give the minimum, a value within 1 GB of the maximum the maximum.
  const struct {
    // The order makes every entry change the value left by the one before, so input that was
    // ignored cannot pass. "249.5" is 255488 MB, 507 short of the maximum of 255995 and thus
    // within 1 GB of it.
    QString typed;
    int value;
  } typed[] = {
      {"150", 150 * 1024}, {"0", hundredGB},   {"200", 200 * 1024},
      {".", hundredGB},    {"249.5", maximum}, {"180", 180 * 1024},
  };
  for (const auto& t : typed) {
    SCOPED_TRACE(t.typed.toStdString());
    typeSize(t.typed);
    EXPECT_EQ(sizeValue(), t.value);
    EXPECT_EQ(part(1, 0)->parrCapacityClone(), quint64(t.value) * 2048 * 512);
    // Formatted from the value taken, not from the text typed: after "249.5" the field reads
    // "250.00", since 255995 / 1024 is 249.995.
    EXPECT_EQ(sizeField()->property("text").toString(), QLocale().toString(t.value / 1024.0, 'f', 2));
  }
  // The last typed size, 180 GB, is still in force.
  EXPECT_EQ(text("capacityText"), sizeText(180.0 * kGB) + " / " + sizeText(250.0 * kGB));
}

TEST_F(DiskCloneScreen, StartSendsTheRequestTheCardsShowAndLocksTheScreenUntilItEnds) {
  drives(250 * kGB);
  dmtest::FakeToolOperations ops;
  // The fake clone runs on another thread while the test drives the screen, so the ranges it
  // records are guarded and its progress towards running is signalled by an atomic.
  std::mutex lock;
  std::vector<std::pair<uint64_t, uint64_t>> sent;
  std::atomic<bool> cloning{false};
  ops.clone = [&](const std::string&, const std::string&, const std::vector<std::pair<uint64_t, uint64_t>>& ranges,
                  bool, char&, StorageApi::sProgress* p) {
    {
      std::lock_guard<std::mutex> guard(lock);
      sent = ranges;
    }
    p->total = 100;
    p->current = 10;
    // Set after the ranges are stored, so a test that sees the flag finds them complete. The loop
    // below then holds the clone open until Stop sets the cancel mark, which gives the test a
    // lasting locked screen.
    cloning = true;
    while (!p->cancel) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return StorageApi::ABORTED;
  };
  // The same model and capacity as row 2 in the store, so a scan of the destination agrees with
  // what the screen was given.
  const StorageApi::sDriveInfo targetRecord = [] {
    StorageApi::sDriveInfo r = record(2, "Generic SSD A");
    r.identify.capacity = 250 * kGB;
    return r;
  }();
  ops.scanPath = [&](const std::string&, StorageApi::sDriveInfo& info) {
    info = targetRecord;
    return StorageApi::OK;
  };
  show(1);
  chooseDestination(2);
  UI_WAIT_TRUE(item("cloneSizeMax"), 3000);
  // The maximum first, then 200: the request has to carry the last size, not the one the button
  // set.
  click(item("cloneSizeMax"));
  typeSize("200");
  ASSERT_EQ(sizeValue(), 200 * 1024);
  view_->save("disk-clone-resized");

  // The start confirmation: its title, the warning row and the text with its help link.
  click(item("startButton"));
  UI_WAIT_TRUE(item("startConfirmation"), 5000);
  EXPECT_EQ(text("popupTitle"), "Disk Clone");
  EXPECT_TRUE(item("warningRow"));
  QObject* dialog = view_->object("appPopup")->findChild<QObject*>("startConfirmation");
  EXPECT_EQ(dialog->property("notificationString").toString(),
            "Destination: <b>Disk 2 - Generic SSD A</b><br><br>"
            "The destination drive will be formatted and all data will be erased. Click <a href=\"diskClone\" "
            "style=\"text-decoration:none;color:#00AAFF\">here</a> for more detail.<br><br>Please confirm to proceed?");
  // Stands in for the controller so that the help link is recorded instead of opened. The real
  // controller is put back before Confirm, which needs it to start the clone.
  LinkSpy spy;
  dialog->setProperty("controller", QVariant::fromValue<QObject*>(&spy));
  QMetaObject::invokeMethod(item("confirmationText"), "linkActivated", Q_ARG(QString, "diskClone"));
  EXPECT_EQ(spy.tags, QStringList{"diskClone"});
  dialog->setProperty("controller", QVariant::fromValue<QObject*>(c_));
  click(item("confirmButton"));

  // The request the cards show: D: at 200 GB, in bytes.
  ASSERT_TRUE(shelltest::waitFor([&] { return cloning.load(); }, 60000));
  // The relative name resolves to the test's temporary folder, which SetUp() made the working
  // directory.
  QFile request("CloneInfo");
  ASSERT_TRUE(request.open(QIODevice::ReadOnly));
  const quint64 offset = DataStorage::instance()->drives().at(1)->partitions().at(0)->startSector();
  // Source and destination disk on the first line, then the partition's start and its new size:
  // 200 GB is 214748364800 bytes. The ranges handed to the clone must be the same pair.
  EXPECT_EQ(QString::fromUtf8(request.readAll()),
            QString("disk 1 2\r\npar %1 %2\r\n").arg(offset).arg(200ull * kGB * 512));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(sent, (std::vector<std::pair<uint64_t, uint64_t>>{{offset, 200ull * kGB * 512}}));
  }

  // Locked: the drive strip, the destination box, the advanced switch, the select-all box and the
  // partitions take no clicks; Stop does.
  QObject* locker = view_->object("screenLocker");
  UI_WAIT_TRUE(locker->property("enabled").toBool(), 5000);
  UI_WAIT_TRUE(item("stopButton"), 5000);
  UI_WAIT_TRUE(view_->object("lockToolTip")->property("visible").toBool(), 3000);
  EXPECT_EQ(view_->object("lockToolTip")->property("text").toString(),
            "Screen is locked while Disk Clone process is running");
  for (const char* name : {"cloneDriveStrip", "destinationBox", "advancedSwitch", "clonePartitionList"})
    EXPECT_FALSE(item(name)->isEnabled()) << name;
  EXPECT_FALSE(item("cloneSelectAll"));
  // Clicked although they are disabled: the selections, the closed list and the checked card below
  // show that the clicks had no effect.
  click(within("cloneDriveStrip", "driveTag0"));
  click(item("destinationBox"));
  click(card(0));
  EXPECT_EQ(c_->driveSelectionIndex(), 1);
  EXPECT_EQ(c_->targetDriveSelectionIndex(), 2);
  EXPECT_FALSE(item("comboRow3"));
  EXPECT_TRUE(checked(0));
  view_->save("disk-clone-running");
  // The partition being cloned shows its tick on the locked screen: in the grab, the tick stands
  // out from its box by at least a quarter of the grey scale.
  QQuickItem* tick = within("partitionCard0", "tick");
  ASSERT_TRUE(tick);
  // Two parents up from the tick, so this depends on how the check box nests its parts.
  QQuickItem* box = tick->parentItem()->parentItem();  // the indicator
  const QImage shot = view_->grab();
  // Taken just inside the left edge at half height, as a sample of the box's own fill.
  const int boxGrey = qGray(uitest::pixelAt(shot, box->mapToScene(QPointF(1.5, box->height() / 2))).rgb());
  int contrast = 0;
  // Half-unit steps, so that at a pixel ratio of 2 neighbouring device pixels are still visited.
  // The strongest difference found counts.
  for (qreal y = 0; y < tick->height(); y += 0.5)
    for (qreal x = 0; x < tick->width(); x += 0.5)
      contrast = std::max(contrast,
                          std::abs(qGray(uitest::pixelAt(shot, tick->mapToScene(QPointF(x, y))).rgb()) - boxGrey));
  EXPECT_GE(contrast, 64) << "the tick is drawn in its box's own grey";

  click(item("stopButton"));
  UI_WAIT_TRUE(item("cancelConfirmation"), 5000);
  EXPECT_EQ(text("popupTitle"), "Disk Clone");
  EXPECT_EQ(view_->object("appPopup")->findChild<QObject*>("cancelConfirmation")->property("notificationString"),
            "The cloning process will be cancelled and the destination drive will not be usable until "
            "reformatted.\n\nDo you want to stop the cloning process?");
  click(item("confirmButton"));
  // Start comes back once the fake has seen the cancel mark and returned, so this wait also covers
  // the end of the clone.
  UI_WAIT_TRUE(item("startButton"), 60000);
  UI_WAIT_TRUE(!locker->property("enabled").toBool(), 3000);
  EXPECT_TRUE(item("destinationBox")->isEnabled());
  EXPECT_FALSE(view_->object("lockToolTip")->property("visible").toBool());
  // The result is kept with the destination drive, row 2, not with the source.
  EXPECT_EQ(c_->drivesModel()->at(2)->diskCloneProgress()->resultMessage(), "Process was canceled.");
}

#include "DiskCloneScreenTest.moc"
