// The self-test and secure erase screens running their tools on a simulated machine in virtual
// time, started and stopped through their dialogs: the self-test's result, log row and waiting
// time, the erase's end with the drive's data gone, the erase's stop, the start dialog's help link
// and the Disk Management icon, as the stand-in programs' journal records them.
#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "AppSettings.h"
#include "DataStorage.h"
#include "DiskManager.h"
#include "DriveListModel.h"
#include "DriveModel.h"
#include "FakeToolOperations.h"
#include "FwController.h"
#include "NotificationsController.h"
#include "QuillstoneController.h"
#include "RegistryText.h"
#include "RunProgram.h"
#include "SelfTestModel.h"
#include "ShellTestSupport.h"
#include "SupportedDevices.h"
#include "ToolProgress.h"
#include "ToolScreenHost.h"
#include "UiHarness.h"
#include "platform/Platform.h"
#include "sim/Clock.h"
#include "sim/Lanebridge.h"
#include "sim/MachineBuilder.h"
#include "sim/StandIns.h"
#include "TestMachine.h"
#include "api/DriveScan.h"

namespace {

const char kProgramFolder[] = "C:\\Program Files\\Velmora\\Velmora SSD Quillstone 2.0";
constexpr uint64_t kSector = 512;

// Two NVMe drives of the maker, neither holding the system; the program installed with the
// controller maker's library that the erase formats through.
class ToolScreenRuns : public ::testing::Test {
 protected:
  ToolScreenRuns()
      : machine_([](sim::MachineBuilder& b) {
          b.addDrive(testsupport::small(sim::presets::nvmeSsd(0)));
          b.addDrive(testsupport::small(sim::presets::nvmeSsd(1)));
        }) {}
  void SetUp() override {
    shelltest::keepDownloadsLocal();
    platform::setProgramPath(std::string(kProgramFolder) + "\\Qsten2.exe");
    sim::resetLanebridge();
    ASSERT_TRUE(sim::installLanebridge(*machine_, kProgramFolder));
    setSupportedDevices({QStringLiteral("Velmora VN780")});
    DiskManager* dm = DiskManager::instance();
    ASSERT_TRUE(dm->scanAllDisks());
    ASSERT_TRUE(shelltest::waitFor([dm] { return dm->scanningCount() == 0; }));
    ASSERT_EQ(c_->drivesModel()->rowCount(), 2);
    c_->setIsEnableToRunFunction(true);
    NotificationsController::instance()->history().removeAll();
    sim::StandInJournal::clear(machine_->stateDir());
  }
  void TearDown() override {
    view_.reset();
    DiskManager* dm = DiskManager::instance();
    for (int slot : {0, 1}) dm->stopSlot(slot);
    shelltest::waitFor([dm] { return dm->isSlotAvailable(0) && dm->isSlotAvailable(1); });
    for (int row = 0; row < c_->drivesModel()->rowCount(); ++row) {
      c_->drivesModel()->at(row)->selfTestProgress()->setCooldown(0);
      c_->drivesModel()->at(row)->selfTestProgress()->setCooldownTickMs(1000);
    }
    c_->setDriveSelection(-1);
    platform::setProgramPath({});
    NotificationsController::instance()->history().removeAll();
  }

  void show(int row, const QString& screen) {
    c_->setDriveSelection(row);
    tooltest::showToolScreen(view_, c_, screen);
  }
  QQuickItem* item(const QString& name) { return view_->shownItem(name); }
  QString text(const QString& name) { return view_->shownText(name); }
  void click(const QString& name) {
    QQuickItem* i = item(name);
    ASSERT_NE(i, nullptr) << name.toStdString();
    view_->click(i);
  }
  bool popupOpen() { return view_->object("appPopup")->property("visible").toBool(); }
  // Start, then Confirm in the start dialog.
  void startConfirmed(const QString& startButton) {
    click(startButton);
    UI_WAIT_TRUE(item("startConfirmation") && item("confirmButton"), 5000);
    click("confirmButton");
    UI_WAIT_TRUE(!popupOpen(), 5000);
  }
  std::vector<sim::StandInRun> runs(const std::string& tool) {
    return sim::StandInJournal::runs(machine_->stateDir(), tool);
  }
  // Sectors of the drive's image that read back zero.
  uint64_t zeroSectors(int drive) {
    sim::Drive& d = *machine_->drive(drive);
    const uint64_t sectors = d.image().size() / kSector;
    std::vector<char> sector(kSector);
    uint64_t zero = 0;
    for (uint64_t s = 0; s < sectors; ++s) {
      EXPECT_TRUE(d.image().read(s * kSector, sector.data(), kSector));
      zero += std::all_of(sector.begin(), sector.end(), [](char c) { return c == 0; });
    }
    return zero;
  }

  shelltest::StoreFixture fixture_;
  testsupport::ScopedMachine machine_;
  sim::VirtualTimeScope time_;
  QuillstoneController* c_ = QuillstoneController::instance();
  std::unique_ptr<uitest::QmlView> view_;
};

}  // namespace

TEST_F(ToolScreenRuns, AShortSelfTestEndsWithItsResultALogRowAndTheWaitingTime) {
  show(1, "SelfTestView.qml");
  SelfTestProgress* model = c_->drivesModel()->at(1)->selfTestProgress();
  model->setCooldownTickMs(30);
  const int logsBefore = c_->selfTestModel()->numberLog();
  QQuickItem* table = item("selfTestTable");
  ASSERT_TRUE(table);
  QQuickItem* subtitle = table->findChild<QQuickItem*>("panelSubtitle");
  ASSERT_TRUE(subtitle);
  EXPECT_TRUE(subtitle->property("text").toString().contains(QString(">%1</font>").arg(logsBefore)));

  // The waiting time as the screen shows it at each step of the count.
  QStringList waits;
  const QObject watching;  // the recording ends with the test
  QObject::connect(model, &ProgressModel::cooldownChanged, &watching, [&] {
    if (waits.size() < 4) waits << view_->item("cooldownText")->property("text").toString();
  });
  // The button's visibility at each change, with the model's state then: in virtual time the
  // test can end before this thread looks at the screen again.
  QQuickItem* startButton = item("selfTestStart");
  ASSERT_TRUE(startButton);
  std::vector<std::pair<bool, bool>> shownWhileRunning;
  QObject::connect(startButton, &QQuickItem::visibleChanged, &watching, [&] {
    shownWhileRunning.emplace_back(startButton->isVisible(), model->isRunning());
  });
  startConfirmed("selfTestStart");
  UI_WAIT_TRUE(model->isFinished(), 60000);
  EXPECT_EQ(shownWhileRunning, (std::vector<std::pair<bool, bool>>{{false, true}, {true, false}}))
      << "the button is hidden while the test runs, and only then";
  UI_WAIT_TRUE(item("selfTestResult"), 5000);
  EXPECT_TRUE(model->isSuccess());
  EXPECT_EQ(item("selfTestResult")->property("resultMessage").toString(), "Process successfully completed.");
  UI_WAIT_EQ(c_->selfTestModel()->numberLog(), logsBefore + 1, 5000);
  EXPECT_TRUE(subtitle->property("text").toString().contains(QString(">%1</font>").arg(logsBefore + 1)));
  EXPECT_EQ(text("logCell1"), "Short Test");

  UI_WAIT_TRUE(waits.size() >= 3, 10000);
  EXPECT_EQ(waits.mid(0, 3), (QStringList{"Start after 10:00", "Start after 09:59", "Start after 09:58"}));
  EXPECT_EQ(text("selfTestStart"), "In progress");
  EXPECT_FALSE(item("selfTestStart")->isEnabled());
  view_->save("self-test-finished");
}

TEST_F(ToolScreenRuns, AConfirmedSecureEraseEndsWithItsMarkAndTheDataGone) {
  // Data all over the drive, each sector marked with its number.
  sim::Drive& d = *machine_->drive(1);
  const uint64_t sectors = d.image().size() / kSector;
  for (uint64_t s = 0; s < sectors; s += 97) {
    std::vector<char> sector(kSector, static_cast<char>(0x5A));
    std::memcpy(sector.data(), &s, sizeof s);
    ASSERT_TRUE(d.image().write(s * kSector, sector.data(), kSector));
  }
  ASSERT_LT(zeroSectors(1), sectors);
  show(1, "SecureEraseView.qml");
  SecureEraseProgress* model = c_->drivesModel()->at(1)->secureEraseProgress();

  // Cancel and the close icon start nothing.
  for (const char* dismiss : {"cancelButton", "popupClose"}) {
    click("startButton");
    UI_WAIT_TRUE(item(dismiss), 5000);
    click(dismiss);
    UI_WAIT_TRUE(!popupOpen(), 5000);
    EXPECT_TRUE(sim::lanebridgeCalls().empty()) << dismiss;
  }
  startConfirmed("startButton");
  UI_WAIT_TRUE(model->isFinished(), 60000);
  EXPECT_TRUE(model->isSuccess()) << model->resultMessage().toStdString();
  UI_WAIT_TRUE(item("toolStatus"), 5000);
  EXPECT_EQ(item("toolStatus")->property("resultMessage").toString(), "Process successfully completed.");
  EXPECT_TRUE(item("toolStatus")->property("isSuccessful").toBool());
  EXPECT_TRUE(item("startButton"));
  const auto calls = sim::lanebridgeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].drive, 1);
  // Read through the image, not the program: nothing of the data is left.
  EXPECT_EQ(zeroSectors(1), sectors);
  view_->save("secure-erase-finished");
}

TEST_F(ToolScreenRuns, TheErasesStopDialogStopsItThroughTheModel) {
  // An erase that runs until it is cancelled, in real time: in virtual time the command's progress
  // polling would spin while the erase waits for its stop.
  sim::Clock::instance().setVirtual(false);
  dmtest::FakeToolOperations ops;
  ops.erase = [](uint64_t&, const std::string&, StorageApi::sProgress* progress, unsigned) {
    progress->total = 100;
    progress->current = 40;
    for (int i = 0; i < 60000 && !progress->cancel; ++i) QThread::msleep(5);
    return progress->cancel ? StorageApi::ABORTED : StorageApi::OK;
  };
  ops.scanPath = [](const std::string& path, StorageApi::sDriveInfo& info) {
    return StorageApi::ScanDrive(path, info, true, true, nullptr);
  };
  show(0, "SecureEraseView.qml");
  SecureEraseProgress* model = c_->drivesModel()->at(0)->secureEraseProgress();
  startConfirmed("startButton");
  UI_WAIT_TRUE(item("stopButton"), 10000);
  EXPECT_FALSE(item("startButton"));

  UI_WAIT_TRUE(item("toolProgress")->property("description").toString().endsWith("ETC: 2 Minute(s)"), 5000);
  click("stopButton");
  UI_WAIT_TRUE(item("cancelConfirmation"), 5000);
  EXPECT_EQ(text("popupTitle"), "Secure Erase");
  EXPECT_EQ(view_->object("appPopup")->findChild<QObject*>("cancelConfirmation")->property("notificationString"),
            "Secure Erase process will be cancelled.\n\nData may have been deleted already.\n\nPlease reformat "
            "drive.\n\nDo you want to stop the Secure Erase process?");
  view_->save("secure-erase-stop-dialog");
  click("cancelButton");
  UI_WAIT_TRUE(!popupOpen(), 5000);
  QTest::qWait(100);
  EXPECT_TRUE(model->isRunning()) << "Cancel leaves the erase running";

  click("stopButton");
  UI_WAIT_TRUE(item("confirmButton"), 5000);
  click("confirmButton");
  UI_WAIT_TRUE(model->isFinished(), 30000);
  EXPECT_FALSE(model->isSuccess());
  EXPECT_EQ(model->resultMessage(), "Process was canceled.");
  UI_WAIT_TRUE(item("startButton"), 5000);
  // The estimate went with the run.
  EXPECT_TRUE(item("toolProgress")->property("description").toString().endsWith("ETC: 0 Minute(s)"))
      << item("toolProgress")->property("description").toString().toStdString();
  view_->save("secure-erase-canceled");
}

TEST_F(ToolScreenRuns, TheStartDialogsHelpLinkAndTheDiskManagementIcon) {
  // The default browser, as the help pages are opened in it.
  registerDefaultBrowser(machine_->letterFolder('C') / "Program Files" / "Browser" / "browser.exe",
                         L"C:\\Program Files\\Browser\\browser.exe");

  for (const char* screen : {"SelfTestView.qml", "SecureEraseView.qml"}) {
    SCOPED_TRACE(screen);
    sim::StandInJournal::clear(machine_->stateDir());
    show(0, screen);
    click(QString(screen).startsWith("SelfTest") ? "selfTestStart" : "startButton");
    UI_WAIT_TRUE(item("confirmationText"), 5000);
    // A link of the dialog's text that is not a web address opens the disk clone's help page.
    QObject* dialog = view_->object("appPopup")->findChild<QObject*>("startConfirmation");
    dialog->setProperty("notificationString", "See <a href=\"clone\">the help</a>.");
    QMetaObject::invokeMethod(item("confirmationText"), "linkActivated", Q_ARG(QString, "clone"));
    ASSERT_TRUE(testsupport::eventually([&] { return !runs("browser").empty(); }, 60000));
    const auto opened = runs("browser");
    ASSERT_EQ(opened.size(), 1u);
    ASSERT_EQ(opened[0].args.size(), 1u);
    EXPECT_TRUE(QString::fromStdString(opened[0].args[0]).endsWith("/Fenmark.html#diskClone")) << opened[0].args[0];
    click("cancelButton");
    UI_WAIT_TRUE(!popupOpen(), 5000);
  }

  // The erase panel's icon starts Disk Management through cmd.exe.
  sim::StandInJournal::clear(machine_->stateDir());
  click("diskManagementButton");
  ASSERT_TRUE(testsupport::eventually([&] { return !runs("start").empty(); }, 60000));
  const auto cmd = runs("cmd");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(cmd[0].program, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(cmd[0].args, (std::vector<std::string>{"/c", "start", "diskmgmt.msc"}));
  EXPECT_EQ(runs("start").at(0).args, std::vector<std::string>{"diskmgmt.msc"});
}

namespace {

// The default machine as a new user meets it: built as the program builds it on a first start,
// the maker's catalogue naming its drives, and the program in its build folder with the helper
// library that the build lays beside it.
class DefaultMachineErase : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    machine_ = sim::createDefaultMachine(dir_.path() / "machine", &error);
    ASSERT_TRUE(machine_) << error;
    sim::Machine::setCurrent(machine_);
    platform::setProgramPath(QSTEN2_PROGRAM_FOLDER "/Qsten2");
    sim::resetLanebridge();
    clearSupportedDevices();
    setSupportedDevices({"Velmora VN780 2TB", "Velmora VS560 1TB", "Velmora VS560 500GB"});
    DiskManager* dm = DiskManager::instance();
    ASSERT_TRUE(dm->scanAllDisks());
    ASSERT_TRUE(shelltest::waitFor([dm] { return dm->scanningCount() == 0; }, 120000));
    c_->drivesModel()->resetDrives();
    ASSERT_EQ(c_->drivesModel()->rowCount(), 5);
    c_->setIsEnableToRunFunction(true);
    NotificationsController::instance()->history().removeAll();
  }
  void TearDown() override {
    view_.reset();
    DiskManager* dm = DiskManager::instance();
    for (int slot = 0; slot < c_->drivesModel()->rowCount(); ++slot) dm->stopSlot(slot);
    c_->setDriveSelection(-1);
    clearSupportedDevices();
    platform::setProgramPath({});
    sim::Machine::setCurrent(nullptr);
    NotificationsController::instance()->history().removeAll();
  }
  // The row of the drive whose model and bus are these, or -1.
  int rowOf(const QString& model, uint32_t bus) const {
    const QVector<DriveInfo*> drives = DataStorage::instance()->drives();
    for (int i = 0; i < drives.size(); ++i)
      if (drives[i] && drives[i]->modelNumber() == model && drives[i]->bustype() == bus) return i;
    return -1;
  }
  QQuickItem* item(const QString& name) { return view_->shownItem(name); }
  void click(const QString& name) {
    QQuickItem* i = item(name);
    ASSERT_NE(i, nullptr) << name.toStdString();
    view_->click(i);
  }

  testsupport::TempDir dir_;
  std::shared_ptr<sim::Machine> machine_;
  shelltest::StoreFixture fixture_;
  QuillstoneController* c_ = QuillstoneController::instance();
  std::unique_ptr<uitest::QmlView> view_;
};

}  // namespace

TEST_F(DefaultMachineErase, TheVs560sAndTheVn780sAsTheReadmeTellsThem) {
  // What the erase screen offers for each drive of the catalogue on the machine.
  const struct {
    const char* model;
    uint32_t bus;
    const char* notice;  // null: the erase is offered
    bool run;            // run to its end (the zero pass of the drive on USB takes minutes)
  } drives[] = {
      {"Velmora VS560 1TB", 11, "Notice: Function not available for system device.", false},
      {"Velmora VN780 2TB", 17, nullptr, true},
      {"Velmora VS560 500GB", 7, nullptr, false},
      {"Velmora VN780 2TB", 7,
       "This function is not available for M.2 drives connected via USB. Please connect directly to an M.2 or "
       "PCIe-mode connection to enable this function.",
       false},
  };
  for (const auto& d : drives) {
    SCOPED_TRACE(d.model);
    const int row = rowOf(d.model, d.bus);
    ASSERT_GE(row, 0);
    c_->setDriveSelection(row);
    tooltest::showToolScreen(view_, c_, "SecureEraseView.qml");
    if (d.notice) {
      ASSERT_TRUE(item("eraseNotice"));
      EXPECT_EQ(item("eraseNotice")->property("notice").toString(), d.notice);
      EXPECT_FALSE(item("erasePanel"));
      continue;
    }
    ASSERT_TRUE(item("erasePanel"));
    click("startButton");
    UI_WAIT_TRUE(item("confirmButton") && item("cancelButton"), 5000);
    if (!d.run) {
      click("cancelButton");
      continue;
    }
    SecureEraseProgress* model = c_->drivesModel()->at(row)->secureEraseProgress();
    click("confirmButton");
    UI_WAIT_TRUE(model->isFinished(), 120000);
    EXPECT_TRUE(model->isSuccess()) << model->resultMessage().toStdString();
    // Formatted through the helper library beside the program.
    const auto calls = sim::lanebridgeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].drive, 1);
  }
}
